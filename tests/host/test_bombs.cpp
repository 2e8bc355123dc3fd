// Decompression bombs through the tool: files of a few hundred bytes that claim pages of hundreds
// of millions of pixels (bomb_images.py). Over the pixel limit each is refused at once, naming
// --max-pixels; with the limit raised, the reader gets only as far as the data the file really
// holds. Peak memory stays near that of a 1x1 page either way, and the times are reported.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <chrono>

#include "tests/host/tooltest.h"
#include "tests/support/figures.h"

namespace {

// Exit statuses of the tool.
constexpr int kExitWritten = 0;
constexpr int kExitInput = 3;

struct BombCase {
    const char *name; // the file bomb_images.py writes
    bool piped;       // given on standard input through a pipe, not by its path
    // With the limit raised above the page: whether it is run so (not when it would write
    // pages for minutes), the pixels of the pages written (0 when the data ends before the page
    // is whole) and the exit status.
    bool raised;
    uint64_t pixelsWritten;
    int raisedStatus;
};

// A failure names the case by its file.
void PrintTo(const BombCase &c, std::ostream *os) { *os << c.name << (c.piped ? " piped" : ""); }

constexpr uint64_t kGifScreen = 16384ull * 16384;

constexpr BombCase kBombs[] = {
    {"png_65535_rgb.png", false, true, 0, kExitInput},
    {"png_20000_grey.png", false, true, 0, kExitInput},
    {"png_65535_rgb_interlaced.png", false, true, 0, kExitInput},
    {"png_20000_grey_interlaced.png", false, true, 0, kExitInput},
    {"gif_16384_one_frame.gif", false, true, kGifScreen, kExitWritten},
    {"gif_16384_30_frames.gif", false, false, 0, kExitWritten},
    {"tiff_65535_grey_raw.tif", false, true, 0, kExitInput},
    {"tiff_16000_rgba_raw.tif", false, true, 0, kExitInput},
    {"tiff_16000_cmyk_packbits.tif", false, true, 0, kExitInput},
    {"jpeg_65500.jpg", false, true, 0, kExitInput},
    {"jpeg_65500_progressive.jpg", false, true, 0, kExitInput},
    {"pnm_65535.pgm", false, true, 0, kExitInput},
    {"pnm_65535.pgm", true, true, 0, kExitInput},
    {"bmp_60000.bmp", false, true, 0, kExitInput},
};

// Every bomb's page is over the default limit; this one, the largest the tool takes, is a page
// of 65535 x 65535.
constexpr const char *kRaisedLimit = "4294836225";
// Peak memory allowed above the 1x1 page's.
constexpr long kMemorySlackKb = 64 * 1024;
// A refusal takes no longer than this; a run that writes pages, this and the pixels at the rate
// below.
constexpr double kRefusalSeconds = 0.5;
constexpr double kPixelsPerSecond = 20e6;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine and slows every step: peaks and times say
// nothing here, and only what the tool does is checked.
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

// The cases run with the limit raised.
std::vector<BombCase> RaisedBombs() {
    std::vector<BombCase> cases;
    for (const BombCase &c : kBombs)
        if (c.raised)
            cases.push_back(c);
    return cases;
}

const std::string &Images() {
    static const std::string dir = MakeImages("bomb_images.py");
    return dir;
}

// The peak of a run that writes a 1x1 page, the floor that a bomb's peak is held to.
long TinyPeakKb() {
    static const long peak = [] {
        ToolRun run = RunTool({"-q", Images() + "/tiny.pgm", "-o", Images() + "/tiny.tif"});
        EXPECT_EQ(run.status, kExitWritten) << run.errors;
        return run.maxRssKb;
    }();
    return peak;
}

// The pixels of every page of a TIFF file, by their directories alone.
uint64_t PixelsWritten(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    uint64_t pixels = 0;
    for (bool more = tif != nullptr; more; more = TIFFReadDirectory(tif) == 1) {
        uint32_t width = 0, height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        pixels += uint64_t{width} * height;
    }
    if (tif != nullptr)
        TIFFClose(tif);
    return pixels;
}

struct TimedRun {
    ToolRun run;
    double seconds = 0;
};

class BombTest : public ToolTest, public testing::WithParamInterface<BombCase> {
  protected:
    // Runs the tool on the case's file, with --max-pixels when limit is given.
    TimedRun Run(const char *limit) {
        const BombCase &c = GetParam();
        std::string input = Images() + "/" + c.name;
        std::vector<std::string> args = {"-q", "-j1",          "-c", "lzw", c.piped ? "-" : input,
                                         "-o", Path("out.tif")};
        if (limit != nullptr)
            args.insert(args.begin(), {"--max-pixels", limit});
        auto start = std::chrono::steady_clock::now();
        TimedRun timed;
        timed.run = c.piped ? RunToolPiped(args, ReadFile(input)) : RunTool(args);
        timed.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return timed;
    }

    void ExpectBounded(const TimedRun &timed, const char *what, double seconds) {
        PrintFigures("bomb %s%s, %s: %.3f s, %ld KB peak (1x1 page: %ld KB)", GetParam().name,
                     GetParam().piped ? " piped" : "", what, timed.seconds, timed.run.maxRssKb,
                     TinyPeakKb());
        if (!kMeasured)
            return;
        EXPECT_LT(timed.seconds, seconds) << what;
        EXPECT_LT(timed.run.maxRssKb, TinyPeakKb() + kMemorySlackKb) << what;
    }
};

class BombOverLimit : public BombTest {};
class BombLimitRaised : public BombTest {};

TEST_P(BombOverLimit, RefusedAtOnceNamingTheLimit) {
    TimedRun timed = Run(nullptr);
    EXPECT_EQ(timed.run.status, kExitInput) << timed.run.errors;
    EXPECT_NE(timed.run.errors.find("--max-pixels"), std::string::npos) << timed.run.errors;
    ExpectBounded(timed, "default limit", kRefusalSeconds);
}

TEST_P(BombLimitRaised, BoundedByTheDataItHolds) {
    TimedRun timed = Run(kRaisedLimit);
    EXPECT_EQ(timed.run.status, GetParam().raisedStatus) << timed.run.errors;
    EXPECT_EQ(timed.run.errors.find("--max-pixels"), std::string::npos) << timed.run.errors;
    if (GetParam().raisedStatus == kExitWritten) {
        EXPECT_EQ(PixelsWritten(Path("out.tif")), GetParam().pixelsWritten);
    }
    ExpectBounded(timed, "limit raised",
                  kRefusalSeconds +
                      static_cast<double>(GetParam().pixelsWritten) / kPixelsPerSecond);
}

std::string CaseName(const testing::TestParamInfo<BombCase> &info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '.', '_');
    return name + (info.param.piped ? "_piped" : "");
}

INSTANTIATE_TEST_SUITE_P(Host, BombOverLimit, testing::ValuesIn(kBombs), CaseName);
INSTANTIATE_TEST_SUITE_P(Host, BombLimitRaised, testing::ValuesIn(RaisedBombs()), CaseName);

} // namespace
