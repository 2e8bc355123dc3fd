// The TIFF and GIF readers end to end: inputs of every layout written here with libtiff and
// giflib (and some by Pillow), passed through the tool, and every page compared with what the
// input's own decoder shows: libtiff's RGBA rendering for TIFF, Pillow's frames for GIF, both
// composited on white. Also the memory of the readers that stream (PNG, JPEG, striped TIFF, PGM),
// which does not grow with the height.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include "tests/host/tooltest.h"
#include "tests/support/figures.h"

namespace {

// Bytes that look random and differ from case to case.
struct Noise {
    // The whole sequence follows from this seed, so a case built again with the same variant gets
    // the same bytes. The arithmetic is unsigned and wraps at 32 bits.
    uint32_t state;
    // Takes bits 16 to 23 of a linear congruential step, because the low bits of such a generator
    // repeat after a few steps. From state 1 the next state is 0x41C67EA6, so the first byte is
    // 0xC6.
    uint8_t Next() {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    }
    void Fill(std::vector<uint8_t> &bytes) {
        for (uint8_t &b : bytes)
            b = Next();
    }
};

// Expects colour that is not premultiplied, four bytes a pixel; a remainder of fewer than four
// bytes is ignored, and empty input gives no pixels.
std::vector<Rgb> OverWhite(const std::vector<uint8_t> &rgba) {
    std::vector<Rgb> out;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // Blends with white in integers; the 127 makes the division by 255 round to nearest. A
        // sample of 100 with alpha 128 gives (12800 + 32385 + 127) / 255 = 177, alpha 0 gives 255
        // and alpha 255 the sample itself.
        auto over = [&](int c) {
            return static_cast<uint8_t>(
                (rgba[i + c] * rgba[i + 3] + 255 * (255 - rgba[i + 3]) + 127) / 255);
        };
        out.push_back(Rgb{over(0), over(1), over(2)});
    }
    return out;
}

// Every page of the TIFF file as libtiff's RGBA reader renders it (premultiplied), on white.
std::vector<std::vector<Rgb>> RenderTiff(const std::string &path) {
    std::vector<std::vector<Rgb>> pages;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    // TIFFOpen has already read the first directory, so the loop body runs before the first
    // TIFFReadDirectory. A file that does not open gives no pages, which is why callers check the
    // page count.
    for (bool more = tif != nullptr; more; more = TIFFReadDirectory(tif) == 1) {
        uint32_t w = 0, h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
        // The orientation is asked for explicitly so that row 0 of the raster is the top row, the
        // order in which the pages are compared. The 0 at the end lets libtiff go on after a
        // decoding error.
        EXPECT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0), 1)
            << path;
        std::vector<Rgb> page;
        for (uint32_t v : raster) {
            // The colour is already multiplied by alpha, so only the white share, 255 - A, is
            // added. Noise in a file with associated alpha can hold a colour above its alpha: 200
            // with alpha 100 makes 355, which is held at 255. Adding 255 before subtracting keeps
            // the unsigned sum from going below zero.
            auto over = [&](uint32_t c) {
                return static_cast<uint8_t>(std::min(255u, c + 255 - TIFFGetA(v)));
            };
            page.push_back(Rgb{over(TIFFGetR(v)), over(TIFFGetG(v)), over(TIFFGetB(v))});
        }
        pages.push_back(page);
    }
    if (tif != nullptr)
        TIFFClose(tif);
    return pages;
}

// Compares two readings of the same output page, the RGBA colours and those worked out from the
// samples, with one expectation. A failed ASSERT leaves only this function, so the caller goes on
// to its next page, and a bad page reports its first wrong pixel instead of all of them. The width
// serves only to turn the index into a position for the message.
void ExpectColours(const TiffPage &p, const std::vector<Rgb> &want, uint32_t width,
                   const std::string &what) {
    ASSERT_TRUE(p.decoded) << what;
    ASSERT_EQ(p.rgbaColours.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(p.rgbaColours[i], want[i]) << what << " pixel " << i % width << "," << i / width;
        ASSERT_EQ(p.rawColours[i], want[i]) << what << " (samples) pixel " << i;
    }
}

// Turns the wait status of system() into one number as shells do: the exit code, or 128 plus the
// signal, so that a command killed by signal 9 gives 137 and cannot pass for success.
int Shell(const std::string &cmd) {
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- TIFF inputs

struct TiffCase {
    // Also the stem of the case's file names, the label in failure messages and the key that
    // FindTiffCase searches for.
    const char *name;
    // The sample count includes the alpha sample, so RGB with alpha has 4 here and a nonzero
    // extra.
    uint16_t bits, samples, photometric, compression;
    uint16_t extra;    // 0, or EXTRASAMPLE_ASSOCALPHA / UNASSALPHA as the last sample
    bool separate;     // planar configuration 2
    bool tiled;        // 16 x 16 tiles
    // Bits times samples of the output page, not bits per sample: 16-bit RGB comes out as 24,
    // 4-bit grey as 8 and a 2-bit palette as 4.
    uint16_t outBits;  // the depth the tool gives the filter
    uint16_t unit = 0; // resolution unit with 150 (x) and 75 (y), 0 for none
    // Chooses the mode with which WriteTiffCase opens the file. It holds for a file as a whole, so
    // the multi-page test leaves such cases out.
    bool big = false;  // BigTIFF
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    // Whole tiles across: libtiff 4.5's RGBA rendering of 16-bit grey misplaces the samples of
    // tiles that the image's right edge cuts.
    bool wholeTiles = false;
};

// The entries are positional, so a new field belongs at the end of TiffCase, with a default. A
// case's place in the table decides its variant, and with it its noise and width. The multi-page
// test counts on exactly one BigTIFF entry, and the announcement test looks up three entries by
// name.
const TiffCase kTiffCases[] = {
    {"bilevel_g4_miniswhite", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0, false, false,
     1, RESUNIT_INCH},
    {"bilevel_packbits_lsb", 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 0, false, false, 1,
     0, false, FILLORDER_LSB2MSB},
    {"grey4", 4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0, false, false, 8},
    {"grey8_lzw", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 0, false, false, 8,
     RESUNIT_CENTIMETER},
    {"grey8_deflate_miniswhite", 8, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_ADOBE_DEFLATE, 0, false,
     false, 8},
    {"grey16_lzw", 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 0, false, false, 8},
    {"grey8_alpha", 8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA, false,
     false, 8},
    {"palette2", 2, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 0, false, false, 4},
    {"palette4_packbits", 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS, 0, false, false, 4},
    {"palette8_lzw", 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 0, false, false, 8},
    {"rgb8_lzw", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, false, false, 24, RESUNIT_INCH},
    {"rgba8_unassociated", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA,
     false, false, 24},
    {"rgba8_associated", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA, false,
     false, 24},
    {"rgb16_deflate", 16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0, false, false, 24},
    {"rgba16_unassociated", 16, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA, false,
     false, 24},
    {"rgb8_tiled_lzw", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, false, true, 24},
    {"grey16_tiled", 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0, false, true, 8, 0, false,
     FILLORDER_MSB2LSB, true},
    {"bilevel_tiled", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0, false, true, 1},
    {"palette4_tiled", 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 0, false, true, 4},
    {"rgb8_separate", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 0, true, false, 24},
    {"rgba8_separate_tiled", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW, EXTRASAMPLE_ASSOCALPHA, true,
     true, 24},
    {"cmyk8", 8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW, 0, false, false, 24},
    {"ycbcr_jpeg", 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, false, false, 24, RESUNIT_INCH},
    {"ycbcr_jpeg_tiled", 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, false, true, 24},
    {"ycbcr_lzw", 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_LZW, 0, false, false, 24},
    {"rgb16_separate_tiled", 16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0, true, true, 24},
    {"rgb8_bigtiff", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, false, false, 24, 0, true},
};

// Neither is a multiple of 16, so the last strip is short (29 rows are 16 and 13) and tiles
// overhang the right and bottom edges. A 1-bit row of 37 pixels also ends inside its fifth byte.
constexpr uint32_t kTiffWidth = 37, kTiffHeight = 29;

// Sets the tags of the current directory, in an order that matters to libtiff: sample depth and
// count come before the extra samples and the colour map, which are checked or sized by them, and
// the compression before the JPEG colour mode, which exists only once that codec is chosen.
void SetTiffFields(TIFF *tif, const TiffCase &c, uint32_t width, uint32_t height,
                   uint32_t rowsPerStrip) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_FILLORDER, c.fillOrder);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 c.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (c.extra != 0) {
        uint16_t extra = c.extra;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (c.tiled) {
        // TIFF requires tile sides that are multiples of 16. TIFFSetField is variadic and converts
        // nothing, so the literal has to be unsigned to match the 32-bit value libtiff takes.
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    }
    // Without a unit all three tags stay unset. The two resolutions differ so that an exchange of
    // x and y would show in the output.
    if (c.unit != 0) {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, c.unit);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 150.0f);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 75.0f);
    }
    // Makes libtiff convert between RGB and YCbCr itself, so the strips and tiles handed to it are
    // plain RGB with three full samples a pixel, and the sizes it reports match that.
    if (c.compression == COMPRESSION_JPEG)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (c.photometric == PHOTOMETRIC_PALETTE) {
        // One array holds the red, green and blue tables one after another, each with 2^bits
        // entries: 48 values for 4 bits.
        std::vector<uint16_t> map(3u << c.bits);
        // Multiplying by 257 repeats the 8-bit value in both bytes, so scaling down to 8 bits
        // gives the same result by shift or by division: entry 1 is 239 * 257 = 0xEFEF. As 7919 is
        // odd, the entries within one table all differ.
        for (size_t i = 0; i < map.size(); ++i)
            map[i] = static_cast<uint16_t>((i * 7919 % 256) * 257);
        size_t n = 1u << c.bits;
        // The three pointers are the starts of the tables for red, green and blue. libtiff copies
        // them, so the vector may end with this block.
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
}

// One page of the case, its strips or tiles filled with noise.
void WriteTiffPage(TIFF *tif, const TiffCase &c, uint32_t width, uint32_t height, uint32_t variant,
                   uint32_t rowsPerStrip = 16) {
    // Rounds up to the next multiple of 16, 38 becoming 48, so the page can be wider than the
    // caller asked. Tests therefore take the width from the page they read back.
    width = c.wholeTiles ? (width + 15) / 16 * 16 : width;
    SetTiffFields(tif, c, width, height, rowsPerStrip);
    Noise noise{variant};
    // Must follow SetTiffFields, since libtiff works out the number of tiles or strips from the
    // tags.
    const uint32_t chunks = c.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // With separate planes libtiff numbers the chunks of the first sample, then those of the
    // second, and so on. The row position of a chunk is thus its number modulo the chunks of one
    // plane.
    const uint32_t perPlane = chunks / (c.separate ? c.samples : 1);
    for (uint32_t i = 0; i < chunks; ++i) {
        // The last strip of each plane holds only the rows that are left. For 29 rows in three
        // planes there are 6 strips, 2 a plane: strip 3 is the second of its plane and gets
        // min(16, 29 - 16) = 13 rows. Tiles do not use this value, as they are written whole,
        // including what lies beyond the image's edge.
        uint32_t rows = std::min(rowsPerStrip, height - (i % perPlane) * rowsPerStrip);
        std::vector<uint8_t> bytes(
            static_cast<size_t>(c.tiled ? TIFFTileSize(tif) : TIFFVStripSize(tif, rows)));
        noise.Fill(bytes);
        tmsize_t done =
            c.tiled
                ? TIFFWriteEncodedTile(tif, i, bytes.data(), static_cast<tmsize_t>(bytes.size()))
                : TIFFWriteEncodedStrip(tif, i, bytes.data(), static_cast<tmsize_t>(bytes.size()));
        // libtiff returns the number of bytes taken, or -1 on failure. Stopping here leaves the
        // page without its directory, so a bad page is not completed.
        ASSERT_EQ(done, static_cast<tmsize_t>(bytes.size())) << c.name;
    }
    // Ends the page and starts a fresh directory with default tags, which is why every page goes
    // through SetTiffFields again and several calls on one handle give a multi-page file.
    ASSERT_EQ(TIFFWriteDirectory(tif), 1) << c.name;
}

// Shared steps of the TIFF and GIF tests: write an input, run the tool, compare its pages. The GIF
// fixture derives from it to use the same comparison.
class TiffGifTest : public ToolTest {
  protected:
    // The variant both seeds the noise and moves the width between 37 and 41, so that row ends
    // fall at different places within a byte or tile. Returns the path of the closed file.
    std::string WriteTiffCase(const TiffCase &c, uint32_t variant, uint32_t height = kTiffHeight) {
        std::string path = Path(std::string(c.name) + ".tif");
        TIFF *tif = TIFFOpen(path.c_str(), c.big ? "w8" : "w");
        WriteTiffPage(tif, c, kTiffWidth + variant % 5, height, variant);
        TIFFClose(tif);
        return path;
    }
    // Runs the tool on the input and checks each output page against the rendering.
    void ExpectSameTiffPages(const std::vector<std::string> &args,
                             const std::vector<std::vector<Rgb>> &want, const std::string &out,
                             const std::string &what, const std::vector<std::string> &env = {}) {
        // The exit status is checked before the output is read, and the page count before pages
        // are indexed, so a failed run reports the tool's own message and not a missing file.
        ToolRun run = RunTool(args, env);
        ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i)
            ExpectColours(pages[i], want[i], pages[i].width,
                          what + " page " + std::to_string(i + 1));
    }
};

TEST_F(TiffGifTest, EveryTiffLayoutAsLibtiffRendersIt) {
    uint32_t variant = 1;
    for (const TiffCase &c : kTiffCases) {
        // Each case has its own variant, so neighbouring cases share neither noise nor width.
        std::string in = WriteTiffCase(c, variant++);
        std::string out = Path(std::string(c.name) + "-out.tif");
        std::vector<std::vector<Rgb>> want = RenderTiff(in);
        ASSERT_EQ(want.size(), 1u) << c.name;
        ExpectSameTiffPages({"-q", in, "-o", out}, want, out, c.name);
        std::vector<TiffPage> pages = ReadTiff(out);
        EXPECT_EQ(pages[0].bits * pages[0].samples, c.outBits) << c.name;
        // 150 and 75 per inch or per centimetre; no unit gives the tool's default.
        double perInch = c.unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        if (c.unit != 0) {
            // The output is expected in dots per inch: 150 and 75 per centimetre become 381 and
            // 190.5, and the tolerance allows for rounding to a whole number.
            EXPECT_NEAR(pages[0].xres, 150 * perInch, 0.5) << c.name;
            EXPECT_NEAR(pages[0].yres, 75 * perInch, 0.5) << c.name;
        }
    }
}

// Every page of a multi-page file, recompressed (1-bit pages to Group 4), and from a pipe.
TEST_F(TiffGifTest, EveryPageOfAMultiPageTiffAlsoFromAPipe) {
    std::string in = Path("pages.tif");
    TIFF *tif = TIFFOpen(in.c_str(), "w");
    uint32_t variant = 100;
    for (const TiffCase &c : kTiffCases) {
        // The pages are 20 to 26 wide and 11 to 15 high, so less than one full strip or tile high.
        // The variant advances for the skipped case too, which keeps it tied to the place in the
        // table.
        if (!c.big)
            WriteTiffPage(tif, c, 20 + variant % 7, 11 + variant % 5, variant);
        ++variant;
    }
    TIFFClose(tif);
    std::vector<std::vector<Rgb>> want = RenderTiff(in);
    // One less than the table, for the single BigTIFF case left out above. This also catches a
    // page that libtiff could not go on to.
    ASSERT_EQ(want.size(), std::size(kTiffCases) - 1);
    std::string out = Path("g4.tif");
    ExpectSameTiffPages({"-q", "-c", "g4", in, "-o", out}, want, out, "-c g4");
    // The compression depends on the depth of each output page, not of the input, because the
    // 1-bit pages take Group 4 and the others fall back to what the filter offers for them.
    for (const TiffPage &p : ReadTiff(out))
        EXPECT_EQ(p.compression, ExpectedCompression("g4", p.bits * p.samples));
    std::string piped = Path("piped.tif");
    // A pipe cannot be rewound, while a TIFF's directories and strips are found by file offset, so
    // the tool has to cope without seeking in its input. The status of the pipeline is that of its
    // last command, the tool.
    ASSERT_EQ(Shell("cat " + in + " | " + VAVEVAR_TOOL + " -q - -o " + piped), 0);
    std::vector<TiffPage> pages = ReadTiff(piped);
    ASSERT_EQ(pages.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ExpectColours(pages[i], want[i], pages[i].width, "piped page " + std::to_string(i + 1));
}

// The name must be one from the table, as the result of the search is dereferenced at once. The
// reference stays valid for the whole run, the table being static.
const TiffCase &FindTiffCase(const std::string &name) {
    return *std::find_if(std::begin(kTiffCases), std::end(kTiffCases),
                         [&](const TiffCase &c) { return name == c.name; });
}

// What the filter will not do as asked is decided and announced page by page, a page after the
// first named with its number: here an 8-bit, a 24-bit and a 1-bit page of one file.
TEST_F(TiffGifTest, AnnouncementsFollowEveryPageOfAnInput) {
    std::string in = Path("pages.tif");
    TIFF *tif = TIFFOpen(in.c_str(), "w");
    uint32_t variant = 200;
    // The order fixes the expectations below: page 1 is 8-bit, page 2 is 24-bit and page 3 is
    // 1-bit.
    for (const char *name : {"grey8_lzw", "rgb8_lzw", "bilevel_packbits_lsb"})
        WriteTiffPage(tif, FindTiffCase(name), 21, 13, variant++);
    TIFFClose(tif);
    std::vector<std::vector<Rgb>> want = RenderTiff(in);
    ASSERT_EQ(want.size(), 3u);
    const std::string fill = "the fill order applies only to 1-bit images";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines; // after "vavevar: pages.tif", one for each line
        // One expected value for each page, in page order, as with the fill orders below. Only the
        // page the option suits gets what was asked; the others show the filter's substitute.
        uint16_t compressions[3];
        // The values of the TIFF tag: 1 for the most significant bit first, 2 for the least
        // significant first.
        uint16_t fillOrders[3];
    } cases[] = {
        {{"-c", "g4"},
         {": the filter writes 8-bit images with lzw, not g4",
          " page 2: the filter writes 24-bit images with lzw, not g4"},
         {COMPRESSION_LZW, COMPRESSION_LZW, COMPRESSION_CCITTFAX4},
         {1, 1, 1}},
        {{"-c", "lzw"},
         {" page 3: the filter writes 1-bit images with packbits, not lzw"},
         {COMPRESSION_LZW, COMPRESSION_LZW, COMPRESSION_PACKBITS},
         {1, 1, 1}},
        {{"-f", "lsb2msb"},
         {": " + fill, " page 2: " + fill},
         {COMPRESSION_NONE, COMPRESSION_NONE, COMPRESSION_NONE},
         {1, 1, 2}},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string what = "case " + std::to_string(++n);
        std::string out = Path("announced" + std::to_string(n) + ".tif");
        std::vector<std::string> args = c.args;
        // The case's own options come first. The announcements are expected in spite of -q.
        args.insert(args.end(), {"-q", in, "-o", out});
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
        std::vector<std::string> lines;
        for (const std::string &line : c.lines)
            lines.push_back("vavevar: " + in + line);
        // Each line is compared up to its hint in brackets.
        std::vector<std::string> shown;
        // Cuts the error output at each newline; text after the last newline would not be counted
        // as a line.
        for (size_t at = 0, end; (end = run.errors.find('\n', at)) != std::string::npos;
             at = end + 1) {
            std::string line = run.errors.substr(at, end - at);
            // Without a bracket find() gives npos, and substr then keeps the whole line.
            shown.push_back(line.substr(0, line.find(" (")));
        }
        // The lists are compared as wholes, so a missing, additional, repeated or reordered
        // announcement fails as well as a wrong one.
        EXPECT_EQ(shown, lines) << what << ": " << run.errors;
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 3u) << what;
        for (size_t i = 0; i < 3; ++i) {
            std::string page = what + " page " + std::to_string(i + 1);
            EXPECT_EQ(pages[i].compression, c.compressions[i]) << page;
            EXPECT_EQ(pages[i].fillOrder, c.fillOrders[i]) << page;
            ExpectColours(pages[i], want[i], pages[i].width, page);
        }
    }
}

// Files that Pillow writes: several pages in one go, JPEG, Group 4.
TEST_F(TiffGifTest, TiffsWrittenByPillow) {
    // The fixed seed gives the same images on each run. The shapes are numpy's, rows before
    // columns, so (40, 9) is a page 9 wide and 40 high. The first file mixes RGB, grey, 1-bit,
    // palette and RGBA pages of different sizes, and the last holds 16-bit grey.
    std::string script =
        "import sys, numpy as np\nfrom PIL import Image\n"
        "r = np.random.default_rng(5)\n"
        "def im(mode, shape): return Image.fromarray(r.integers(0, 256, shape, "
        "dtype=np.uint8)).convert(mode)\n"
        "d = sys.argv[1]\n"
        "im('RGB', (19, 23, 3)).save(d + '/multi.tif', save_all=True, compression='tiff_lzw',\n"
        "    append_images=[im('L', (7, 31)), im('1', (40, 9)), im('P', (12, 12)), im('RGBA', (9, "
        "9, 4))])\n"
        "im('RGB', (33, 27, 3)).save(d + '/jpeg.tif', compression='jpeg')\n"
        "im('1', (45, 21)).save(d + '/g4.tif', compression='group4')\n"
        "Image.fromarray(r.integers(0, 65536, (13, 17), dtype=np.uint16)).save(d + '/i16.tif', "
        "compression='tiff_deflate')\n";
    WriteFile(Path("make.py"), std::vector<uint8_t>(script.begin(), script.end()));
    ASSERT_EQ(Shell("/usr/bin/python3 " + Path("make.py") + " " + dir), 0);
    for (const char *name : {"multi.tif", "jpeg.tif", "g4.tif", "i16.tif"}) {
        std::vector<std::vector<Rgb>> want = RenderTiff(Path(name));
        // A file that libtiff cannot open renders as no pages, and the comparison below would then
        // have no pixel to check.
        ASSERT_FALSE(want.empty()) << name;
        std::string out = Path(std::string("out-") + name);
        ExpectSameTiffPages({"-q", Path(name), "-o", out}, want, out, name);
    }
}

struct GrowthCase {
    const char *name;
    // The smaller height first: the test subtracts the first peak from the second and checks the
    // taller output.
    uint32_t heights[2];
    std::function<std::string(uint32_t height)> make; // writes the input of that height
};

// The readers' and the program's own memory, each input at two heights, on one thread: workers
// hold a few strips each, and the default plan's strips grow with the image.
TEST_F(TiffGifTest, MemoryDoesNotGrowWithTheHeight) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: peaks say nothing here";
#endif
    // Colour rows of 6000 bytes for Pillow to save in the format that the name's suffix gives.
    const std::string script = "import numpy as np, sys; from PIL import Image\n"
                               "h = int(sys.argv[1])\n"
                               "a = np.fromfunction(lambda y, x, c: (x + 3 * y + 80 * c) % 256,"
                               " (h, 2000, 3)).astype(np.uint8)\n"
                               "Image.fromarray(a, 'RGB').save(sys.argv[2])\n";
    WriteFile(Path("make.py"), std::vector<uint8_t>(script.begin(), script.end()));
    // Returns a maker for one file format. The suffix is captured by copy because the parameter is
    // gone by the time the maker runs; the fixture is still alive then, so the rest may be held by
    // reference.
    const auto pillow = [&](const std::string &ext) {
        return [&, ext](uint32_t height) {
            std::string path = Path("h" + std::to_string(height) + ext);
            std::string cmd =
                "/usr/bin/python3 " + Path("make.py") + " " + std::to_string(height) + " " + path;
            EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
            return path;
        };
    };
    const GrowthCase cases[] = {
        // 6 MB against 48 MB of pixels.
        {"PNG", {1000, 8000}, pillow(".png")},
        {"JPEG", {1000, 8000}, pillow(".jpg")},
        // 3000-byte rows: 12 MB against 96 MB of pixels.
        {"striped TIFF",
         {4000, 32000},
         [&](uint32_t height) {
             const TiffCase rgb = {"tall", 8,     3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0,
                                   false,  false, 24};
             std::string path = Path("tall" + std::to_string(height) + ".tif");
             TIFF *tif = TIFFOpen(path.c_str(), "w");
             // The strips keep the default of 16 rows, 48000 bytes each, so the taller image has
             // 2000 strips instead of 250 but none that is larger. A reader that holds one strip
             // at a time needs the same memory for both.
             WriteTiffPage(tif, rgb, 1000, height, 7);
             TIFFClose(tif);
             return path;
         }},
        // 8-bit rows of 1000 bytes: 4 MB against 40 MB of pixels.
        {"PGM",
         {4000, 40000},
         [&](uint32_t height) {
             std::string path = Path("grey" + std::to_string(height) + ".pgm");
             // The single newline after 255 ends the header; the byte after it is the first pixel.
             std::string head = "P5 1000 " + std::to_string(height) + " 255\n";
             std::vector<uint8_t> bytes(head.begin(), head.end());
             // Keeps the header at the front and appends one byte for each pixel.
             bytes.resize(bytes.size() + 1000ull * height, 0x5A);
             WriteFile(path, bytes);
             return path;
         }},
    };
    for (const GrowthCase &c : cases) {
        SCOPED_TRACE(c.name);
        long peakKb[2] = {};
        std::string out;
        // Each height gets its own process and so its own peak. The output path is kept after the
        // loop, where it names the taller image's file.
        for (int i = 0; i < 2; ++i) {
            std::string in = c.make(c.heights[i]);
            out = in + ".out.tif";
            ToolRun run = RunTool({"-q", "-j1", "-c", "lzw", in, "-o", out});
            ASSERT_EQ(run.status, 0) << run.errors;
            peakKb[i] = run.maxRssKb;
        }
        // Allows 2 MB of growth, where the pixels grow by 36 MB or more. The difference is signed,
        // so a lower second peak passes.
        EXPECT_LT(peakKb[1] - peakKb[0], 2048) << peakKb[0] << " KB, then " << peakKb[1];
        // Read only now: a peak counts the pages of this process that the run began with.
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_TRUE(pages[0].decoded);
        // Shows that the low peak was reached by a run that wrote all the rows, not by one that
        // stopped early.
        EXPECT_EQ(pages[0].height, c.heights[1]);
        PrintFigures("%s peak memory: %ld KB at %u rows, %ld KB at %u rows", c.name, peakKb[0],
                     c.heights[0], peakKb[1], c.heights[1]);
    }
}

// ---- GIF inputs

struct GifFrame {
    // The frame's place and size on the screen, in pixels; a frame may cover only part of it.
    int left, top, width, height;
    bool interlaced;
    int colours;     // of a local colour table, 0 for the global one
    int transparent; // index, or -1
    // What happens to the frame before the next is drawn: 1 leaves it, 2 clears its area, 3
    // restores what was there before, 0 says nothing.
    int disposal;
};

struct GifCase {
    const char *name;
    int width, height;
    // A power of two, as for the local tables, because giflib makes colour maps of no other size.
    // It also bounds the pixel values of frames that have no table of their own.
    int colours; // of the global colour table
    std::vector<GifFrame> frames;
};

// The first frame covers the screen or has a transparent colour, and disposal 2 comes with one:
// where either is not so, Pillow shows other colours (see the README).
const GifCase kGifCases[] = {
    {"single", 23, 17, 16, {{0, 0, 23, 17, false, 0, -1, 0}}},
    {"interlaced", 21, 19, 8, {{0, 0, 21, 19, true, 0, -1, 1}, {2, 3, 9, 13, true, 0, 5, 1}}},
    {"animated",
     29,
     21,
     16,
     {{0, 0, 29, 21, false, 0, 3, 1},
      {3, 2, 10, 8, false, 0, 1, 2},
      {5, 4, 12, 9, false, 32, 7, 3},
      {0, 0, 15, 11, true, 0, 2, 1},
      {14, 10, 15, 11, false, 4, -1, 1}}},
    {"transparent_start",
     17,
     13,
     4,
     {{4, 3, 6, 5, false, 0, 0, 2}, {1, 1, 8, 8, false, 0, 2, 3}, {0, 0, 5, 5, false, 0, 1, 1}}},
    {"many_colours",
     20,
     16,
     256,
     {{0, 0, 20, 16, false, 0, -1, 1}, {0, 0, 20, 8, false, 256, -1, 1}}},
};

// The caller owns the map and frees it with GifFreeMapObject. The braces fix the order of the
// three draws, so a seed gives the same colours with any compiler.
ColorMapObject *NoiseMap(int colours, Noise &noise) {
    std::vector<GifColorType> c(static_cast<size_t>(colours));
    for (GifColorType &e : c)
        e = GifColorType{noise.Next(), noise.Next(), noise.Next()};
    return GifMakeMapObject(colours, c.data());
}

// Writes the control extension, the image descriptor and the rows in the order the format demands,
// the extension applying to the image that follows it. The last parameter is the size of the
// global table, used when the frame has none of its own.
void PutGifFrame(GifFileType *gif, const GifFrame &f, Noise &noise, int colours) {
    // A frame with neither transparency nor disposal gets no control extension, so the reader also
    // meets frames without one.
    if (f.transparent >= 0 || f.disposal != 0) {
        GraphicsControlBlock gcb{f.disposal, false, 5, f.transparent};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
    }
    // giflib 5.2 drops, without freeing it, its copy of a local table when the next frame has none.
    GifFreeMapObject(gif->Image.ColorMap);
    // Cleared because the map is already freed, and giflib would otherwise free it again later.
    gif->Image.ColorMap = nullptr;
    ColorMapObject *local = f.colours != 0 ? NoiseMap(f.colours, noise) : nullptr;
    // A null map makes the frame use the global table. giflib keeps its own copy of a local one,
    // so ours is freed right after.
    ASSERT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local), GIF_OK);
    GifFreeMapObject(local);
    // Interlaced rows go in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
    // every 2nd from 1; the rows' contents follow their place in the frame.
    std::vector<std::vector<GifPixelType>> rows(static_cast<size_t>(f.height),
                                                std::vector<GifPixelType>(f.width));
    // Each index is taken modulo the size of the table in force, so no pixel points past its end.
    for (auto &row : rows)
        for (GifPixelType &p : row)
            p = static_cast<GifPixelType>(noise.Next() % (f.colours != 0 ? f.colours : colours));
    // The order in which rows enter the file. An interlaced frame of 13 rows gives 0 8, then 4 12,
    // then 2 6 10, then 1 3 5 7 9 11. A plain frame takes its rows in sequence from the first
    // pair, and the test of start keeps the other three pairs from adding them again.
    std::vector<int> order;
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = f.interlaced ? start : 0; y < f.height; y += f.interlaced ? step : 1)
            if (f.interlaced || start == 0)
                order.push_back(y);
    for (int y : order)
        ASSERT_EQ(EGifPutLine(gif, rows[static_cast<size_t>(y)].data(), f.width), GIF_OK);
}

// Pillow's frames, each as RGBA on white.
std::vector<Rgb> PillowFrames(const std::string &gif, const std::string &raw) {
    // The script stands in double quotes for the shell and so uses only single quotes itself. The
    // paths are not quoted and must hold no spaces. Pillow composites each frame over the earlier
    // ones, so each is written at full screen size, one after another without a separator.
    std::string cmd = "/usr/bin/python3 -c \"import sys\nfrom PIL import Image, ImageSequence\n"
                      "o = open(sys.argv[2], 'wb')\n"
                      "for f in ImageSequence.Iterator(Image.open(sys.argv[1])): "
                      "o.write(f.convert('RGBA').tobytes())\" " +
                      gif + " " + raw;
    EXPECT_EQ(Shell(cmd), 0);
    return OverWhite(ReadFile(raw));
}

class GifTest : public TiffGifTest {
  protected:
    std::string WriteGifCase(const GifCase &c, uint32_t variant) {
        std::string path = Path(std::string(c.name) + ".gif");
        int error = 0;
        GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
        EXPECT_NE(gif, nullptr) << GifErrorString(error);
        // Asks for the 89a version, to which control extensions belong. It has to come before the
        // screen descriptor, since that call writes the version at the head of the file.
        EGifSetGifVersion(gif, true);
        // One generator serves the global table and then each frame in turn, so a change to an
        // early frame also changes the contents of the later ones.
        Noise noise{variant};
        ColorMapObject *global = NoiseMap(c.colours, noise);
        EXPECT_EQ(EGifPutScreenDesc(gif, c.width, c.height, 8, 0, global), GIF_OK);
        GifFreeMapObject(global);
        for (const GifFrame &f : c.frames)
            PutGifFrame(gif, f, noise, c.colours);
        // Writes the closing byte of the file and frees the handle, so the file is complete only
        // after this.
        EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
        return path;
    }
    // The frames of the case, one after another, as Pillow shows them.
    std::vector<std::vector<Rgb>> Frames(const std::string &gif, size_t count, uint32_t width,
                                         uint32_t height) {
        std::vector<Rgb> all = PillowFrames(gif, gif + ".raw");
        // Counts pixels, not bytes. This is an EXPECT because the function returns a value, where
        // an ASSERT would not compile.
        EXPECT_EQ(all.size(), count * width * height) << gif;
        std::vector<std::vector<Rgb>> frames;
        // Stops at the last complete frame, so short output from Pillow gives fewer frames instead
        // of a read past the end, and the page count check then fails.
        for (size_t i = 0; i < count && all.size() >= (i + 1) * width * height; ++i)
            frames.emplace_back(all.begin() + static_cast<long>(i * width * height),
                                all.begin() + static_cast<long>((i + 1) * width * height));
        return frames;
    }
};

TEST_F(GifTest, EveryFrameAPageAsPillowShowsIt) {
    uint32_t variant = 40;
    for (const GifCase &c : kGifCases) {
        std::string in = WriteGifCase(c, variant++);
        std::vector<std::vector<Rgb>> want = Frames(in, c.frames.size(), c.width, c.height);
        std::string out = Path(std::string(c.name) + ".tif");
        // Its bytes are those of the piped run below.
        ExpectSameTiffPages({"-q", in, "-o", out}, want, out, c.name, {kFixedWritingTime});
        std::vector<TiffPage> pages = ReadTiff(out);
        for (size_t i = 0; i < pages.size(); ++i) {
            // A page of at most 256 colours is a palette page.
            std::set<std::tuple<int, int, int>> colours;
            // The colours are counted in the composited frame and not taken from the case's
            // tables, since one page can show pixels of several tables.
            for (const Rgb &p : want[i])
                colours.insert({p.r, p.g, p.b});
            EXPECT_EQ(pages[i].bits * pages[i].samples, colours.size() <= 256 ? 8 : 24)
                << c.name << " " << i;
        }
        if (c.frames.size() > 1) {
            std::string piped = Path(std::string(c.name) + "-piped.tif");
            // The variable is set for the tool, on the right of the pipe, not for cat. Both runs
            // need the same writing time for their files to be equal byte for byte.
            ASSERT_EQ(Shell("cat " + in + " | " + kFixedWritingTime + " " + VAVEVAR_TOOL +
                            " -q - -o " + piped),
                      0);
            EXPECT_EQ(ReadFile(piped), ReadFile(out)) << c.name;
        }
    }
}

TEST_F(GifTest, AGifThatPillowWrites) {
    std::string script =
        "import sys, numpy as np\nfrom PIL import Image\n"
        "r = np.random.default_rng(9)\n"
        "f = [Image.fromarray(r.integers(0, 256, (25, 31, 3), dtype=np.uint8)).quantize(64) for i "
        "in range(3)]\n"
        "f[0].save(sys.argv[1], save_all=True, append_images=f[1:], disposal=1, duration=50)\n";
    WriteFile(Path("make.py"), std::vector<uint8_t>(script.begin(), script.end()));
    std::string in = Path("pillow.gif");
    ASSERT_EQ(Shell("/usr/bin/python3 " + Path("make.py") + " " + in), 0);
    // Three frames, 31 wide and 25 high: the script's shape gives the rows first.
    std::vector<std::vector<Rgb>> want = Frames(in, 3, 31, 25);
    ExpectSameTiffPages({"-q", in, "-o", Path("pillow.tif")}, want, Path("pillow.tif"),
                        "pillow.gif");
}

// ---- damaged inputs

TEST_F(GifTest, DamagedInputsAreRefusedWithTheirCause) {
    const TiffCase grey = {"grey", 8,     1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 0,
                           false,  false, 8};
    // The undamaged files are made once and kept in memory; every damaged one is a changed copy.
    std::vector<uint8_t> tiff = ReadFile(WriteTiffCase(grey, 3));
    std::vector<uint8_t> gif = ReadFile(WriteGifCase(kGifCases[2], 3));
    const TiffCase floats = {"float", 32,    1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0,
                             false,   false, 0};
    TIFF *tif = TIFFOpen(Path("float.tif").c_str(), "w");
    // Set before WriteTiffPage, which does not touch this tag but ends the directory; later it
    // would miss the page.
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    WriteTiffPage(tif, floats, 5, 5, 1);
    TIFFClose(tif);
    // Takes its bytes by value, so the original stays whole for the next case. The size is meant
    // to be below the length, as a larger one would append zeros.
    auto cut = [](std::vector<uint8_t> bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Overwrites in place and does not lengthen the copy: the position plus the number of new
    // bytes must stay within it.
    auto poke = [](std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> with) {
        std::copy(with.begin(), with.end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    // The first directory's offset (bytes 4 to 7) points past the file's end or into its middle.
    uint32_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | static_cast<uint32_t>(tiff[7]) << 24;
    // The message is looked for as a part of the error output. The cuts at fixed sizes end inside
    // a header: 6 bytes of the 8 that open a classic TIFF, and 9 of the 13 that a GIF's signature
    // and screen descriptor take.
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"header.tif", cut(tiff, 6), "libtiff"},
        {"farifd.tif", poke(tiff, 4, {0xF0, 0xFF, 0xFF, 0x0F}), "libtiff"},
        {"strips.tif", poke(tiff, 8, std::vector<uint8_t>(200, 0xFF)), "libtiff"},
        {"cut.tif", cut(tiff, ifd / 2), "libtiff"},
        {"float.tif", ReadFile(Path("float.tif")), "floating-point samples are not read"},
        {"screen.gif", cut(gif, 9), "GIF is damaged or truncated"},
        {"frame.gif", cut(gif, gif.size() / 2), "GIF is damaged or truncated"},
        {"lzw.gif", poke(gif, gif.size() / 3, std::vector<uint8_t>(64, 0xFF)), "GIF"},
    };
    for (const Case &c : cases) {
        WriteFile(Path(c.name), c.bytes);
        ToolRun run = RunTool({"-q", Path(c.name), "-o", Path(c.name + ".out.tif")});
        // All kinds of damage share one exit status. A crash by signal would not give it, so the
        // test tells a refusal from a failure of the tool itself.
        EXPECT_EQ(run.status, 3) << c.name << ": " << run.errors;
        EXPECT_NE(run.errors.find(c.name + ": "), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.name << ": " << run.errors;
    }
}

} // namespace
