// The transforms of the input layer as a table: every reader's layouts (transform_images.py) left
// as they are, made 1-bit at thresholds that split the test colours, and dithered, at widths 1,
// 7, 9, 31 and 2481; a page alone, and several inputs (multi-page files among them) on one
// command line. Every page is read back with libtiff and held against Pillow's decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tests/host/tooltest.h"

namespace {

struct ReaderCase {
    const char *name; // NAME-W.EXT, with NAME-W.rgb and NAME-W.size beside it
    const char *ext;
    std::vector<uint16_t> depths; // of each page of the input, as the filter is given it
};

const ReaderCase kReaders[] = {
    {"bmp1", ".bmp", {1}},
    {"bmp4", ".bmp", {4}},
    {"bmp8_core", ".bmp", {8}},
    {"bmp24", ".bmp", {24}},
    {"bmp24_topdown", ".bmp", {24}},
    {"bmp32", ".bmp", {24}},
    {"bmp32_bitfields", ".bmp", {24}},
    {"pbm_plain", ".pnm", {1}},
    {"pbm_raw", ".pnm", {1}},
    {"pgm_plain", ".pnm", {8}},
    {"pgm_raw16", ".pnm", {8}},
    {"ppm_plain", ".pnm", {24}},
    {"ppm_raw", ".pnm", {24}},
    {"pnm_stream", ".pnm", {24, 8, 1}},
    {"png_grey1", ".png", {1}},
    {"png_grey2", ".png", {8}},
    {"png_grey4", ".png", {8}},
    {"png_grey8", ".png", {8}},
    {"png_grey8_trns", ".png", {8}},
    {"png_grey16", ".png", {8}},
    {"png_grey_alpha8", ".png", {8}},
    {"png_grey_alpha16", ".png", {8}},
    {"png_rgb8", ".png", {24}},
    {"png_rgb8_trns", ".png", {24}},
    {"png_rgb16", ".png", {24}},
    {"png_rgba8", ".png", {24}},
    {"png_rgba16", ".png", {24}},
    {"png_rgba8_interlaced", ".png", {24}},
    {"png_palette1", ".png", {4}},
    {"png_palette2", ".png", {4}},
    {"png_palette2_trns", ".png", {4}},
    {"png_palette4", ".png", {4}},
    {"png_palette8_trns", ".png", {8}},
    {"jpeg_grey", ".jpg", {8}},
    {"jpeg_colour", ".jpg", {24}},
    {"jpeg_cmyk", ".jpg", {24}},
    {"tiff_bilevel", ".tif", {1}},
    {"tiff_grey8", ".tif", {8}},
    {"tiff_grey16", ".tif", {8}},
    {"tiff_palette8", ".tif", {8}},
    {"tiff_rgb8", ".tif", {24}},
    {"tiff_rgba8", ".tif", {24}},
    {"tiff_rgb16", ".tif", {24}},
    {"tiff_pages", ".tif", {24, 8, 1, 8, 24}},
    {"gif_single", ".gif", {8}},
    {"gif_frames", ".gif", {8, 8, 8}},
};

struct Transform {
    const char *name;
    std::vector<std::string> options;
    int threshold; // -1 when none
    bool dither;
    const char *scheme; // -c: each transform to another compression
};

// The thresholds split the test colours: 76 is pure red's luminance (pure blue's is 29), 200 lies
// between yellow (226) and cyan (179); 0 and 255 are the ends.
const Transform kTransforms[] = {
    {"none", {}, -1, false, "lzw"},
    {"threshold0", {"--threshold", "0"}, 0, false, "packbits"},
    {"threshold76", {"--threshold=76"}, 76, false, "g4"},
    {"threshold200", {"--threshold", "200"}, 200, false, "g3"},
    {"threshold255", {"--threshold", "255"}, 255, false, "none"},
    {"dither", {"--dither"}, -1, true, "g4"},
};

// The widths of each run: one page alone, then several inputs on one command line.
const std::vector<uint32_t> kRuns[] = {{1}, {7, 9, 31, 2481}};

// Dithered pages are held against the luminance in bands of this many columns, all rows.
constexpr uint32_t kBand = 32;

// How far a dithered band's mean may lie from its mean luminance: by the errors that leave it
// across its two sides and off its bottom row, each at most 127. Those across the sides mostly
// cancel: about twice their typical sum, 160 * sqrt(2 * rows + columns), over the band's pixels.
// Those off the bottom do not: in dark and light areas the diffusion carries a standing error of
// some 30 levels, of which the last row loses 9/16, a bias of 18 / rows.
double DitherTolerance(uint32_t columns, uint32_t rows) {
    return 160.0 * std::sqrt(2.0 * rows + columns) / (double(columns) * rows) + 18.0 / rows;
}

const std::string &Images() {
    static const std::string dir = MakeImages("transform_images.py");
    return dir;
}

struct ExpectedPage {
    uint32_t width = 0, height = 0;
    uint16_t depth = 0;
    std::vector<Rgb> colours;
    std::string what; // for messages: "png_rgb8-9 page 1"
};

// The pages an input of the case and width must give.
std::vector<ExpectedPage> ExpectedPages(const ReaderCase &c, uint32_t width) {
    const std::string stem = Images() + "/" + c.name + "-" + std::to_string(width);
    std::vector<uint8_t> rgb = ReadFile(stem + ".rgb");
    std::ifstream sizes(stem + ".size");
    std::vector<ExpectedPage> pages;
    size_t at = 0;
    for (uint32_t w = 0, h = 0; sizes >> w >> h;) {
        ExpectedPage p;
        p.width = w;
        p.height = h;
        p.depth = pages.size() < c.depths.size() ? c.depths[pages.size()] : 0;
        p.what = std::string(c.name) + "-" + std::to_string(width) + " page " +
                 std::to_string(pages.size() + 1);
        for (size_t i = 0; i < size_t{p.width} * p.height && at + 2 < rgb.size(); ++i, at += 3)
            p.colours.push_back(Rgb{rgb[at], rgb[at + 1], rgb[at + 2]});
        pages.push_back(p);
    }
    EXPECT_EQ(pages.size(), c.depths.size()) << stem << ": pages of the case";
    EXPECT_EQ(at, rgb.size()) << stem << ": colours of the pages";
    return pages;
}

std::string Describe(const Rgb &c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Every pixel as wanted, by both of libtiff's decodings; one failure for the page, with the
// first pixel that differs and how many do.
void ExpectSameColours(const TiffPage &got, const ExpectedPage &want,
                       const std::vector<Rgb> &colours) {
    size_t wrong = 0, first = 0;
    for (size_t i = colours.size(); i-- > 0;) {
        if (got.rawColours[i] != colours[i] || got.rgbaColours[i] != colours[i]) {
            ++wrong;
            first = i;
        }
    }
    EXPECT_EQ(wrong, 0u) << want.what << ": " << wrong << " of " << colours.size()
                         << " pixels differ, the first at " << first % want.width << ","
                         << first / want.width << ": " << Describe(got.rawColours[first]) << " for "
                         << Describe(colours[first]) << ", of the input's "
                         << Describe(want.colours[first]) << " (luminance "
                         << Luma(want.colours[first]) << ")";
}

// A dithered page: black and white only, exact where the luminance is 0 or 255 (an error of at
// most 127 carried into a pixel cannot turn either), and every band's mean within the tolerance
// of its mean luminance.
void ExpectDithered(const TiffPage &got, const ExpectedPage &want) {
    size_t wrong = 0;
    for (size_t i = 0; i < want.colours.size(); ++i) {
        int luma = Luma(want.colours[i]);
        bool white = got.rawColours[i] == Rgb{255, 255, 255};
        bool black = got.rawColours[i] == Rgb{0, 0, 0};
        if ((!white && !black) || (luma == 0 && !black) || (luma == 255 && !white))
            ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << want.what
                         << ": pixels other than black and white, or black and white"
                            " ones not kept";
    size_t bands = 0, off = 0;
    std::string worst;
    double worstExcess = 0;
    for (uint32_t left = 0; left < want.width; left += kBand, ++bands) {
        const uint32_t right = std::min(want.width, left + kBand);
        double shown = 0, luma = 0;
        for (uint32_t y = 0; y < want.height; ++y) {
            for (uint32_t x = left; x < right; ++x) {
                shown += got.rawColours[size_t{y} * want.width + x].r;
                luma += Luma(want.colours[size_t{y} * want.width + x]);
            }
        }
        const double area = double(right - left) * want.height;
        const double excess =
            std::abs(shown - luma) / area - DitherTolerance(right - left, want.height);
        if (excess > 0 && ++off && excess > worstExcess) {
            worstExcess = excess;
            worst = "columns " + std::to_string(left) + " to " + std::to_string(right - 1) +
                    ": mean " + std::to_string(shown / area) + " for a mean luminance of " +
                    std::to_string(luma / area);
        }
    }
    EXPECT_EQ(off, 0u) << want.what << ": " << off << " of " << bands
                       << " bands beyond their tolerance, the worst " << worst;
}

void ExpectPageOf(const TiffPage &got, const ExpectedPage &want, const Transform &t) {
    ASSERT_TRUE(got.decoded) << want.what << ": libtiff cannot decode the page";
    ASSERT_EQ(got.width, want.width) << want.what;
    ASSERT_EQ(got.height, want.height) << want.what;
    ASSERT_EQ(got.rawColours.size(), want.colours.size()) << want.what;
    // One-bit inputs are no grey or colour images: every transform leaves them as they are.
    const bool bilevel = t.threshold >= 0 || t.dither || want.depth == 1;
    EXPECT_EQ(got.bits * got.samples, bilevel ? 1 : want.depth) << want.what << ": depth";
    if (t.dither && want.depth != 1)
        ExpectDithered(got, want);
    else if (t.threshold >= 0 && want.depth != 1)
        ExpectSameColours(got, want, Thresholded(want.colours, t.threshold));
    else
        ExpectSameColours(got, want, want.colours);
}

class TransformTest : public ToolTest,
                      public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(TransformTest, EveryPageAsPillowDecodesTheInput) {
    const ReaderCase &c = kReaders[std::get<0>(GetParam())];
    const Transform &t = kTransforms[std::get<1>(GetParam())];
    // The runs go on side by side; a run that crashes shows as its exit status.
    std::vector<ToolChild> children;
    std::vector<std::string> outputs;
    for (const std::vector<uint32_t> &widths : kRuns) {
        std::vector<std::string> args = {"-q", "-j", "1", "-c", t.scheme};
        args.insert(args.end(), t.options.begin(), t.options.end());
        for (uint32_t w : widths)
            args.push_back(Images() + "/" + c.name + "-" + std::to_string(w) + c.ext);
        outputs.push_back(Path("run" + std::to_string(outputs.size()) + ".tif"));
        args.insert(args.end(), {"-o", outputs.back()});
        children.push_back(StartTool(args));
    }
    for (size_t r = 0; r < std::size(kRuns); ++r) {
        const ToolRun run = FinishTool(children[r]);
        const std::string what =
            std::string(c.name) + " " + t.name + " run " + std::to_string(r + 1);
        EXPECT_EQ(run.status, 0) << what << ": " << run.errors;
        if (run.status != 0)
            continue;
        std::vector<ExpectedPage> want;
        for (uint32_t w : kRuns[r]) {
            std::vector<ExpectedPage> pages = ExpectedPages(c, w);
            want.insert(want.end(), pages.begin(), pages.end());
        }
        const std::vector<TiffPage> got = ReadTiff(outputs[r]);
        ASSERT_EQ(got.size(), want.size()) << what << ": pages";
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(what + ", " + want[i].what);
            ExpectPageOf(got[i], want[i], t);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, TransformTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kReaders)),
                                            ::testing::Range<size_t>(0, std::size(kTransforms))),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>> &param) {
                             return std::string(kReaders[std::get<0>(param.param)].name) + "_" +
                                    kTransforms[std::get<1>(param.param)].name;
                         });

} // namespace
