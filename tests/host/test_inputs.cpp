// The host's inputs beyond one image a file: PNM streams of several images, standard input from
// a pipe, the widest rows the filter takes and headers far wider refused before they cost memory,
// the PNM header and sample rules, and error diffusion, against a reference of its own here. Every
// page is decoded again with libtiff.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/tooltest.h"

namespace {

std::vector<uint8_t> Concatenated(const std::vector<const Fixture *> &parts, const char *between) {
    std::vector<uint8_t> bytes;
    for (const Fixture *f : parts) {
        bytes.insert(bytes.end(), f->bytes.begin(), f->bytes.end());
        bytes.insert(bytes.end(), between, between + std::strlen(between));
    }
    return bytes;
}

// Every image of a PNM stream is a page, from a file and from a pipe, whatever blanks lie
// between the images (netpbm's own streams have none).
TEST_F(ToolTest, EveryImageOfAPnmStreamIsAPage) {
    const Fixture grey = MakePnm({"p5", 5, 255}, 17, 9);
    const Fixture colour = MakePnm({"p6", 6, 65535}, 5, 12);
    const Fixture bits = MakePnm({"p4", 4, 1}, 30, 3);
    const Fixture plain = MakePnm({"p3", 3, 1000}, 4, 4);
    const std::vector<const Fixture *> parts = {&grey, &colour, &bits, &plain};
    for (const char *between : {"", "\n", " \n\t"}) {
        std::string what = "blanks '" + std::string(between) + "'";
        std::string in = Path("stream.pnm");
        WriteFile(in, Concatenated(parts, between));
        std::string file = Path("file" + std::to_string(std::strlen(between)) + ".tif");
        std::string piped = Path("pipe" + std::to_string(std::strlen(between)) + ".tif");
        ToolRun run = RunTool({"-q", "-c", "lzw", in, "-o", file});
        ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
        ExpectPages(file, parts, what + " from a file");
        run = RunToolPiped({"-q", "-c", "lzw", "-", "-o", piped}, ReadFile(in));
        ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
        ExpectPages(piped, parts, what + " from a pipe");
    }
}

// A pipe is never sought in: a BMP (whose rows the reader seeks) is held in a temporary file,
// a PNM read as it comes; either way the pages are those of the files.
TEST_F(ToolTest, StandardInputFromAPipe) {
    const Fixture cases[] = {
        MakeBmp({"bottom_up.bmp", 24, 40, 0, {}, false, 0, false}, 203, 157),
        MakeBmp({"top_down.bmp", 8, 40, 0, {}, true, 0, false}),
        MakePnm({"raw.pgm", 5, 255}, 300, 200),
        MakePnm({"plain.pbm", 1, 1}),
    };
    for (const Fixture &f : cases) {
        ToolRun run = RunToolPiped({"-q", "-c", "lzw", "-", "-o", Path(f.name + ".tif")}, f.bytes);
        ASSERT_EQ(run.status, 0) << f.name << ": " << run.errors;
        ExpectPages(Path(f.name + ".tif"), {&f}, f.name);
    }
    ToolRun run = RunToolPiped({"-q", "-", "-o", Path("empty.tif")}, {});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.errors.find("-: the input is too short to be an image"), std::string::npos)
        << run.errors;
}

// Rows of 65535 pixels reach the filter one a block, at every depth; a wider image is refused
// with its size.
TEST_F(ToolTest, RowsOfEveryWidthTheFilterTakes) {
    const Fixture cases[] = {
        MakePnm({"wide.pgm", 5, 255}, 65535, 3),
        MakePnm({"wide.ppm", 6, 255}, 65535, 2),
        MakePnm({"wide.pbm", 4, 1}, 65535, 2),
        MakeBmp({"wide.bmp", 24, 40, 0, {}, false, 0, false}, 40000, 2),
    };
    for (const Fixture &f : cases) {
        for (const char *scheme : {"none", "lzw"}) {
            std::string out = Path(f.name + scheme + ".tif");
            ToolRun run = RunTool({"-q", "-c", scheme, Put(f), "-o", out});
            ASSERT_EQ(run.status, 0) << f.name << ": " << run.errors;
            ExpectPages(out, {&f}, f.name + " " + scheme);
        }
    }
    Fixture wider = MakePnm({"wider.pgm", 5, 255}, 65536, 1);
    ToolRun run = RunTool({"-q", Put(wider), "-o", Path("wider.tif")});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.errors.find("the image is 65536 x 1 pixels; the filter takes 1 to 65535"),
              std::string::npos)
        << run.errors;
}

uint32_t PngCrc(const std::vector<uint8_t> &bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// A PNG of a header and no image data, 8-bit grey of the size given.
std::vector<uint8_t> PngHeaderOnly(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto be32 = [](std::vector<uint8_t> &v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8)
            v.push_back(static_cast<uint8_t>(x >> s));
    };
    auto chunk = [&](const char *type, const std::vector<uint8_t> &data) {
        be32(png, static_cast<uint32_t>(data.size()));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        be32(png, PngCrc(body));
    };
    std::vector<uint8_t> ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IEND", {});
    return png;
}

std::vector<uint8_t> Text(const char *s) { return {s, s + std::strlen(s)}; }

// A header of a few bytes that declares an image far too wide is refused with its size before
// anything is sized by its width: a PNM from a pipe, whose length cannot be held against its
// header, and a PNG to be made 1-bit.
TEST_F(ToolTest, FarTooWideHeadersAreRefusedBeforeTheirRowsCostMemory) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::vector<uint8_t> input;
    };
    const Case cases[] = {
        {"16-bit PPM header from a pipe", {}, Text("P6 100000000 1 65535\n")},
        {"PNG header with --dither", {"--dither"}, PngHeaderOnly(100000000, 1)},
        {"PNG header with --threshold", {"--threshold", "128"}, PngHeaderOnly(100000000, 1)},
    };
    const ToolRun small = RunToolPiped({"-q", "-", "-o", Path("small.tif")}, Text("P5 1 1 255\n\x80"));
    ASSERT_EQ(small.status, 0) << small.errors;
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-", "-o", Path("wide.tif")});
        const ToolRun run = RunToolPiped(args, c.input);
        EXPECT_EQ(run.status, 3) << c.what << ": " << run.errors;
        EXPECT_NE(run.errors.find("the image is 100000000 x 1 pixels"), std::string::npos)
            << c.what << ": " << run.errors;
        EXPECT_LT(run.maxRssKb - small.maxRssKb, 64 * 1024)
            << c.what << ": " << small.maxRssKb << " KB for a 1 x 1 image, " << run.maxRssKb
            << " KB to refuse the header";
    }
}

// Header and sample rules as netpbm reads them: a comment may end the header right after the
// maximum value, and a sample above that maximum is damage, not something to clamp.
TEST_F(ToolTest, PnmCommentsAndSamplesAboveTheMaximum) {
    const uint8_t raster[6] = {0, 100, 200, 50, 150, 199};
    std::string commented = "P5\n# made by hand\n3 2\n200# the maximum\n";
    commented.append(reinterpret_cast<const char *>(raster), sizeof raster);
    WriteFile(Path("commented.pgm"), std::vector<uint8_t>(commented.begin(), commented.end()));
    ToolRun run = RunTool({"-q", Path("commented.pgm"), "-o", Path("commented.tif")});
    ASSERT_EQ(run.status, 0) << run.errors;
    std::vector<TiffPage> pages = ReadTiff(Path("commented.tif"));
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].rawColours.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        auto v = static_cast<uint8_t>((raster[i] * 255 + 100) / 200);
        EXPECT_EQ(pages[0].rawColours[i], (Rgb{v, v, v})) << "pixel " << i;
    }

    struct Case {
        const char *name, *text;
    } cases[] = {
        {"plain.pgm", "P2 2 1 100 50 101\n"},
        {"plain.ppm", "P3 1 1 7 7 8 0\n"},
        {"raw.pgm", "P5 2 1 9\n\x09\x0A"},
    };
    for (const Case &c : cases) {
        WriteFile(Path(c.name), std::vector<uint8_t>(c.text, c.text + std::strlen(c.text)));
        run = RunTool({"-q", Path(c.name), "-o", Path("above.tif")});
        EXPECT_EQ(run.status, 3) << c.name;
        EXPECT_NE(run.errors.find("is above the maximum value"), std::string::npos)
            << c.name << ": " << run.errors;
    }
}

// Error diffusion keeps the mean grey of every region of a ramp, where a threshold gives only
// black and white bands.
TEST_F(ToolTest, DitheringKeepsTheMeanGreyOfEveryRegion) {
    constexpr uint32_t kWidth = 512, kHeight = 96, kRegion = 32;
    std::string head = "P5 " + std::to_string(kWidth) + " " + std::to_string(kHeight) + " 255\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            bytes.push_back(static_cast<uint8_t>(x / 2)); // a ramp from black to white
    WriteFile(Path("ramp.pgm"), bytes);
    // Blocks of 7 rows: the error carried from row to row crosses the blocks.
    for (const char *scheme : {"g4", "none"}) {
        std::string out = Path(std::string("dithered-") + scheme + ".tif");
        ToolRun run =
            RunTool({"-q", "--dither", "-c", scheme, "-r", "7", Path("ramp.pgm"), "-o", out});
        ASSERT_EQ(run.status, 0) << run.errors;
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_EQ(pages[0].bits, 1);
        const std::vector<Rgb> &shown = pages[0].rawColours;
        for (uint32_t top = 0; top < kHeight; top += kRegion) {
            for (uint32_t left = 0; left < kWidth; left += kRegion) {
                double sum = 0, want = 0;
                for (uint32_t y = top; y < top + kRegion; ++y) {
                    for (uint32_t x = left; x < left + kRegion; ++x) {
                        const Rgb &c = shown[y * kWidth + x];
                        ASSERT_TRUE(c == (Rgb{0, 0, 0}) || c == (Rgb{255, 255, 255}));
                        sum += c.r;
                        want += x / 2;
                    }
                }
                // Within 6 of 255 levels, under 2.5 %.
                EXPECT_NEAR(sum / (kRegion * kRegion), want / (kRegion * kRegion), 6.0)
                    << scheme << " region at " << left << "," << top << ": mean "
                    << sum / (kRegion * kRegion) << " for " << want / (kRegion * kRegion);
            }
        }
    }
}

// Floyd-Steinberg from its definition, on the whole image at once: each pixel's error, in
// sixteenths, 7 to the next pixel of its row and 3, 5 and 1 to the pixels below behind, under
// and ahead of it (what falls off the image is lost), the rows taken left to right and right
// to left in turn from the top; a pixel's sum of sixteenths is rounded half away from zero.
std::vector<Rgb> Dithered(const std::vector<int> &luma, int width, int height) {
    std::vector<int> sums(luma.size(), 0);
    std::vector<Rgb> out(luma.size());
    for (int y = 0; y < height; ++y) {
        const int step = y % 2 == 0 ? 1 : -1;
        for (int i = 0; i < width; ++i) {
            const int x = step > 0 ? i : width - 1 - i;
            const int sum = sums[y * width + x];
            const int level = luma[y * width + x] + (sum >= 0 ? (sum + 8) / 16 : -((8 - sum) / 16));
            const bool white = level >= 128;
            out[y * width + x] = white ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
            const int error = level - (white ? 255 : 0);
            auto give = [&](int at, int row, int weight) {
                if (at >= 0 && at < width && row < height)
                    sums[row * width + at] += weight * error;
            };
            give(x + step, y, 7);
            give(x - step, y + 1, 3);
            give(x, y + 1, 5);
            give(x + step, y + 1, 1);
        }
    }
    return out;
}

// The exact page of a dithered grey and colour image, against the reference: the direction of
// every row, the weights and the rounding all show in some pixel.
TEST_F(ToolTest, DitheringIsSerpentineFloydSteinberg) {
    constexpr int kWidth = 45, kHeight = 21;
    uint32_t state = 7;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    };
    for (int channels : {1, 3}) {
        std::string head = std::string(channels == 1 ? "P5 " : "P6 ") + std::to_string(kWidth) +
                           " " + std::to_string(kHeight) + " 255\n";
        std::vector<uint8_t> bytes(head.begin(), head.end());
        std::vector<int> luma;
        for (int i = 0; i < kWidth * kHeight; ++i) {
            uint8_t v[3] = {next(), 0, 0};
            for (int c = 1; c < channels; ++c)
                v[c] = next();
            bytes.insert(bytes.end(), v, v + channels);
            // ITU-R BT.601 weights, rounded, for colour.
            luma.push_back(channels == 1 ? v[0] : (299 * v[0] + 587 * v[1] + 114 * v[2] + 500) / 1000);
        }
        std::string in = Path(channels == 1 ? "noise.pgm" : "noise.ppm");
        WriteFile(in, bytes);
        std::string out = in + ".tif";
        ToolRun run = RunTool({"-q", "--dither", "-c", "none", in, "-o", out});
        ASSERT_EQ(run.status, 0) << run.errors;
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_EQ(pages[0].bits, 1);
        std::vector<Rgb> want = Dithered(luma, kWidth, kHeight);
        ASSERT_EQ(pages[0].rawColours.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(pages[0].rawColours[i], want[i])
                << in << " pixel " << i % kWidth << "," << i / kWidth;
    }
}

} // namespace
