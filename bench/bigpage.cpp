// The BigTIFF page: a 60000 x 30000 colour page (5.4 GB of pixels), uncompressed and LZW with the
// predictor, written as BigTIFF by the filter at TIFF_THREADS 1 and AUTO and by libtiff ("w8"),
// and uncompressed as plain write() calls of its rows (the floor). No process holds the page:
// its rows are a block of distinct rows of the smooth scene over and over, passed one a call, as
// a host passes rows of more than 32767 bytes. Each run is a process of its own, so that its peak
// memory is its own alone; this process then decodes the run's file with libtiff, compares it
// with the rows and removes it before the next run starts.
#include "bigpage.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <tiffio.h>
#include <vector>

#include "codecs.h"
#include "pages.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kWidth = 60000, kHeight = 30000;
constexpr uint32_t kRowBytes = 3 * kWidth;
// The page's distinct rows (184 MB). LZW's dictionary fills and starts again many times a row and
// the predictor looks back one pixel, so no coder sees that the rows repeat.
constexpr int32_t kDistinctRows = 1024;
// The classic page of the same width whose jobs' peak memory bounds the page's.
constexpr int32_t kClassicRows = 600;
constexpr int kMaxReps = 3; // each run writes 5.4 GB
constexpr const char *kCaseName = "BigTIFF 60000x30000";

const WRITEPLAN kPlans[] = {
    {COMPRESSION_NONE, PHOTOMETRIC_RGB, PHOTOMETRIC_RGB, 1, true},
    {COMPRESSION_LZW, PHOTOMETRIC_RGB, PHOTOMETRIC_RGB, 2, true},
};

// Who writes a run: libtiff, the filter at a thread count, or the floor (uncompressed only).
struct WRITER {
    const char *lpszName;
    const char *lpszThreads; // the filter's TIFF_THREADS; none for the others
};
constexpr WRITER kWriters[] = {
    {"libtiff", nullptr}, {"1 thread", "1"}, {"AUTO", "AUTO"}, {"write()", nullptr}};
constexpr size_t kLibtiff = 0, kFloor = 3, kWriterCount = std::size(kWriters);

// The page of nRows with plan iPlan: BigTIFF at its full height, classic as the short page.
WRITEPLAN PagePlan(size_t iPlan, int32_t nRows) {
    WRITEPLAN plan = kPlans[iPlan];
    plan.bBigTiff = nRows == kHeight;
    return plan;
}

// The page's size and depth with a bitmap header and no pixels: what libtiff's writer and the
// check take of an image, and the header of the filter's job.
TESTIMAGE PageImage(int32_t nRows) {
    TESTIMAGE img = MakeImage(kWidth, 1, 24, [](int32_t, int32_t) { return 0u; });
    img.nHeight = nRows;
    img.abBits = {};
    reinterpret_cast<BITMAPINFOHEADER *>(img.abHeader.data())->biHeight = nRows;
    return img;
}

// The rows of a page of nRows, each a pointer into the distinct rows, made here: in the bitmap's
// order (blue, green, red) for the filter, else in libtiff's (red, green, blue).
SAMPLEROWS PageRows(int32_t nRows, bool bBitmap) {
    const PHOTOSCENE scene = MakeScene(kWidth);
    std::vector<uint32_t> pixels(kWidth);
    SAMPLEROWS samples;
    samples.abOwned.resize(size_t{kRowBytes} * kDistinctRows);
    for (int32_t y = 0; y < kDistinctRows; ++y) {
        MakeSceneRow(scene, y, pixels.data());
        uint8_t *row = samples.abOwned.data() + size_t{kRowBytes} * uint32_t(y);
        for (size_t x = 0; x < kWidth; ++x) {
            const uint32_t c = pixels[x];
            row[3 * x] = uint8_t(bBitmap ? c : c >> 16);
            row[3 * x + 1] = uint8_t(c >> 8);
            row[3 * x + 2] = uint8_t(bBitmap ? c >> 16 : c);
        }
    }
    for (int32_t y = 0; y < nRows; ++y)
        samples.rows.push_back(samples.abOwned.data() +
                               size_t{kRowBytes} * uint32_t(y % kDistinctRows));
    return samples;
}

// The filter's job: every row a block of its own, as rows of more than 32767 bytes go.
bool WriteWithFilter(const std::string &path, const TESTIMAGE &img, const SAMPLEROWS &rows,
                     uint16_t hOptions) {
    uint32_t dwReply = 0;
    const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), hOptions, &dwReply);
    bool bOk = hJob != 0;
    for (int32_t y = 0; y < img.nHeight && bOk; ++y)
        bOk = VLKDLWRITE_BLOCK(hJob, 1, 0, rows.rows[size_t(y)], nullptr) == 1;
    return hJob != 0 && VLKDLEND_WRITE(hJob, 0) == 1 && bOk;
}

// One writer's runs of a page: the times, and the high-water marks of the run that grew most.
struct RUNS {
    std::vector<double> adSeconds;
    long nBeforeKb = 0, nAfterKb = 0;
    uint64_t qwBytes = 0;
    long GrowthKb() const { return nAfterKb - nBeforeKb; }
};

// One run in a child process; its file, a TIFF but for the floor's, decoded by libtiff and
// compared with the rows, and removed whatever came of the run.
bool RunOnce(const std::string &sDir, size_t iPlan, size_t iWriter, int32_t nRows,
             const SAMPLEROWS &rows, RUNS *pRuns) {
    const std::string path = sDir + (iWriter == kFloor ? "/big-page.bin" : "/big-page.tif");
    fs::remove(path);
    char szCommand[4096];
    std::snprintf(szCommand, sizeof szCommand, "'%s' %s %zu %zu %d '%s'",
                  fs::read_symlink("/proc/self/exe").c_str(), kBigPageJobArg, iPlan, iWriter, nRows,
                  path.c_str());
    FILE *pipe = popen(szCommand, "r");
    double dSeconds = 0;
    long nBefore = 0, nAfter = 0;
    bool bOk =
        pipe != nullptr && std::fscanf(pipe, "%lf %ld %ld", &dSeconds, &nBefore, &nAfter) == 3;
    bOk = pipe != nullptr && pclose(pipe) == 0 && bOk;
    const WRITEPLAN plan = PagePlan(iPlan, nRows);
    std::string sProblem = bOk ? "" : "the run failed";
    if (bOk && iWriter != kFloor)
        sProblem = CheckFile(path, PageImage(nRows), rows, plan,
                             iWriter == kLibtiff ? plan.wPeerPhotometric : plan.wOurPhotometric);
    std::error_code ec;
    pRuns->qwBytes = fs::file_size(path, ec);
    fs::remove(path, ec);
    if (!sProblem.empty()) {
        std::fprintf(stderr, "bench: %s, %s, %s, %d rows: %s\n", kCaseName,
                     SchemeName(plan.wCompression, plan.wPredictor), kWriters[iWriter].lpszName,
                     nRows, sProblem.c_str());
        return false;
    }
    pRuns->adSeconds.push_back(dSeconds);
    if (pRuns->adSeconds.size() == 1 || nAfter - nBefore > pRuns->GrowthKb())
        pRuns->nBeforeKb = nBefore, pRuns->nAfterKb = nAfter;
    return true;
}

// A scheme's runs: the page's by every writer, and the short classic page's by the filter.
struct PLANRUNS {
    size_t iPlan;
    std::array<RUNS, kWriterCount> page, classic;
};

// The page's runs of every writer that the plan has, in an order that turns each round; then the
// classic page's, once a thread count.
bool RunPlan(const std::string &sDir, int nRuns, const SAMPLEROWS &rows, PLANRUNS *pRuns) {
    const size_t nWriters =
        kPlans[pRuns->iPlan].wCompression == COMPRESSION_NONE ? kWriterCount : kFloor;
    for (int nRound = 0; nRound < nRuns; ++nRound)
        for (size_t j = 0; j < nWriters; ++j) {
            const size_t k = (j + size_t(nRound)) % nWriters;
            if (!RunOnce(sDir, pRuns->iPlan, k, kHeight, rows, &pRuns->page[k]))
                return false;
        }
    for (size_t k = kLibtiff + 1; k < kFloor; ++k)
        if (!RunOnce(sDir, pRuns->iPlan, k, kClassicRows, rows, &pRuns->classic[k]))
            return false;
    return true;
}

double MegabytesPerSecond(double dSeconds) { return double(kRowBytes) * kHeight / 1e6 / dSeconds; }

// The filter's rows against libtiff and the floor; returns the number below the bar.
int PrintSpeed(const std::vector<PLANRUNS> &all) {
    std::printf("%-20s %-8s %-8s | %9s %8s %11s | %9s %8s %11s | %6s | %9s %6s | %s\n", "case",
                "scheme", "threads", "ours ms", "MB/s", "bytes", "libtiff", "MB/s", "bytes",
                "ratio", "write()", "floor", "bar");
    int nMissed = 0;
    for (const PLANRUNS &p : all) {
        const WRITEPLAN &plan = kPlans[p.iPlan];
        const RUNS &peer = p.page[kLibtiff], &floor = p.page[kFloor];
        const bool bPlain = plan.wCompression == COMPRESSION_NONE;
        for (size_t k = kLibtiff + 1; k < kFloor; ++k) {
            const RUNS &ours = p.page[k];
            const double dOurs = Median(ours.adSeconds), dPeer = Median(peer.adSeconds);
            const double dFloor = bPlain ? Median(floor.adSeconds) / dOurs : 0;
            const bool bMet = MeetsBar(bPlain, plan.wPredictor != 1, dFloor, dPeer / dOurs,
                                       double(ours.qwBytes) / double(peer.qwBytes),
                                       SpeedBar(plan.wCompression));
            nMissed += bMet ? 0 : 1;
            char szFloor[40] = "";
            if (bPlain)
                std::snprintf(szFloor, sizeof szFloor, "%9.2f %5.2fx",
                              Median(floor.adSeconds) * 1e3, dFloor);
            std::printf(
                "%-20s %-8s %-8s | %9.2f %8.0f %11llu | %9.2f %8.0f %11llu | %5.2fx | %16s | %s\n",
                kCaseName, SchemeName(plan.wCompression, plan.wPredictor), kWriters[k].lpszName,
                dOurs * 1e3, MegabytesPerSecond(dOurs), (unsigned long long)ours.qwBytes,
                dPeer * 1e3, MegabytesPerSecond(dPeer), (unsigned long long)peer.qwBytes,
                dPeer / dOurs, szFloor, bMet ? "met" : "MISSED");
        }
    }
    return nMissed;
}

void PrintPeak(const char *lpszScheme, const char *lpszWriter, int32_t nRows, const RUNS &runs) {
    std::printf("  24-bit %-8s %-8s %5d rows (%s): %7ld %7ld %+7ld\n", lpszScheme, lpszWriter,
                nRows, nRows == kHeight ? "BigTIFF" : "classic", runs.nBeforeKb, runs.nAfterKb,
                runs.GrowthKb());
}

// Each run's peak memory, the filter's page against its classic page; returns the number of
// the filter's jobs whose memory grew with the page.
int PrintMemory(const std::vector<PLANRUNS> &all) {
    std::printf("\npeak RSS of one run, %d pixels wide (kB, the whole child process: before the "
                "write, at its end, growth; the run that grew most)\n",
                kWidth);
    int nMissed = 0;
    for (const PLANRUNS &p : all) {
        const char *lpszScheme =
            SchemeName(kPlans[p.iPlan].wCompression, kPlans[p.iPlan].wPredictor);
        for (size_t k = kLibtiff + 1; k < kFloor; ++k) {
            PrintPeak(lpszScheme, kWriters[k].lpszName, kClassicRows, p.classic[k]);
            PrintPeak(lpszScheme, kWriters[k].lpszName, kHeight, p.page[k]);
            const bool bFlat = p.page[k].GrowthKb() - p.classic[k].GrowthKb() <= kFlatMemoryKb;
            std::printf("  %s: %d rows within 1 MB of %d rows\n", bFlat ? "met" : "MISSED", kHeight,
                        kClassicRows);
            nMissed += bFlat ? 0 : 1;
        }
        PrintPeak(lpszScheme, kWriters[kLibtiff].lpszName, kHeight, p.page[kLibtiff]);
    }
    return nMissed;
}

} // namespace

int RunBigPagePart(const std::string &sDir, int nReps,
                   const std::function<bool(const std::string &, const WRITEPLAN &)> &keep) {
    std::vector<PLANRUNS> all;
    for (size_t i = 0; i < std::size(kPlans); ++i)
        if (keep(kCaseName, kPlans[i]))
            all.push_back({i, {}, {}});
    if (all.empty())
        return 0;
    const int nRuns = std::min(nReps, kMaxReps);
    std::printf("\nBigTIFF: a %d x %d colour page (%.0f MB of pixels; %d distinct rows over and "
                "over, one a call) written as BigTIFF by the filter, TIFF_THREADS 1 and AUTO, and "
                "by libtiff (\"w8\", one thread), %d run(s) a writer in an order that turns, each "
                "run a process of its own; ms are medians; the ratio is our throughput over "
                "libtiff's; the bars are the classic pages'\n",
                kWidth, kHeight, double(kRowBytes) * kHeight / 1e6, kDistinctRows, nRuns);
    std::fflush(stdout);
    const SAMPLEROWS rows = PageRows(kHeight, false);
    for (PLANRUNS &p : all)
        if (!RunPlan(sDir, nRuns, rows, &p))
            return -1;
    std::printf("every file decoded by libtiff and equal to its rows, BigTIFF at %d rows, classic "
                "at %d\n",
                kHeight, kClassicRows);
    const int nMissed = PrintSpeed(all);
    return nMissed + PrintMemory(all);
}

int RunBigPageJob(int argc, char **argv) {
    if (argc != 6)
        return 2;
    const size_t iPlan = size_t(std::atoi(argv[2])), iWriter = size_t(std::atoi(argv[3]));
    const int32_t nRows = std::atoi(argv[4]);
    if (iPlan >= std::size(kPlans) || iWriter >= kWriterCount || nRows < 1 || nRows > kHeight)
        return 2;
    const std::string path = argv[5];
    BindBenchHost();
    const WRITEPLAN plan = PagePlan(iPlan, nRows);
    const TESTIMAGE img = PageImage(nRows);
    const WRITER &writer = kWriters[iWriter];
    // What each writer takes is made before the clock starts, the filter's option block too.
    const SAMPLEROWS rows = PageRows(nRows, writer.lpszThreads != nullptr);
    const uint16_t hOptions =
        writer.lpszThreads != nullptr ? FilterOptions(plan, false, writer.lpszThreads) : 0;
    const long nBefore = StatusKb("VmHWM:");
    const double t0 = Seconds();
    const bool bOk = iWriter == kLibtiff ? WriteWithLibtiff(path, img, rows, plan)
                     : iWriter == kFloor ? WritePlain(path, rows.abOwned, PixelBytes(img))
                                         : WriteWithFilter(path, img, rows, hOptions);
    const double dSeconds = Seconds() - t0;
    std::printf("%.6f %ld %ld\n", dSeconds, nBefore, StatusKb("VmHWM:"));
    return bOk ? 0 : 1;
}
