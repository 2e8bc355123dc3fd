// The benchmark: the same images written through the filter and through libtiff, interleaved,
// every output decoded and checked before any figure is printed; the plain write() floor for
// uncompressed output (the file's own bytes from memory, in 1 MiB calls); what the filter's
// syncs cost; and the peak memory of a job as the image grows. The filter is timed against
// libtiff with its syncs off, as libtiff does not sync; the same jobs with the syncs on are
// timed among them and must write the same bytes. Then the big
// cases at TIFF_THREADS 1, 2, 4, 8 and AUTO against libtiff, every file the one-thread bytes;
// and every compressed case through the codec interface against libtiff's encoder in memory;
// last, runs of the command-line host of many small pages against tiffcp and Pillow.
//
//   vavevar_bench [--quick] [--reps N] [--dir DIR] [--keep] [--only TEXT]
//
// --quick runs each case once (for the test script: it checks the outputs and never fails on
// speed), with a smaller stand-in for the largest image; figures are medians of --reps runs
// (default 11; the largest image at most 5); --only keeps the cases whose image or scheme names
// contain TEXT, and skips the memory jobs ("host runs" keeps the host's runs alone).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <malloc.h>
#include <sched.h>
#include <string>
#include <sys/vfs.h>
#include <thread>
#include <tiffio.h>
#include <vavevar_codec.h>
#include <unistd.h>
#include <vector>

#include "codecs.h"
#include "hostruns.h"
#include "pages.h"
#include "timing.h"
#include "writers.h"

namespace {

namespace fs = std::filesystem;

struct SETTINGS {
    int nReps = 11;
    bool bQuick = false;
    bool bKeep = false;
    std::string sDir;
    std::string sOnly;
};

struct BENCHCASE {
    std::string sName;
    const TESTIMAGE *pImg;
    const SAMPLEROWS *pSamples;
    WRITEPLAN plan;
    std::vector<double> adOurs, adPeer, adFloor, adSynced; // seconds per run
    std::vector<uint8_t> abFile; // uncompressed: the filter's file, which the floor writes
};

constexpr int32_t kBlockRows = 64;
constexpr double kPredictorSizeBar = 1.05; // predictor pages: our file's size over libtiff's
constexpr double kFloorBar = 0.8;      // uncompressed: over the plain write() floor

uint64_t FileBytes(const std::string &path) {
    std::error_code ec;
    return fs::file_size(path, ec);
}

// A figure from /proc/self/status, in kB.
long StatusKb(const char *lpszKey) {
    FILE *f = std::fopen("/proc/self/status", "r");
    char szLine[256];
    long nKb = -1;
    while (f != nullptr && std::fgets(szLine, sizeof szLine, f) != nullptr)
        if (std::strncmp(szLine, lpszKey, std::strlen(lpszKey)) == 0)
            nKb = std::atol(szLine + std::strlen(lpszKey));
    if (f != nullptr)
        std::fclose(f);
    return nKb;
}

// Starts the high-water mark of this process afresh at its present RSS; false where the
// kernel does not let it.
bool ResetPeakRss() {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr)
        return false;
    const bool bWritten = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && bWritten;
}

const char *SchemeName(const WRITEPLAN &plan) { return ::SchemeName(plan.wCompression, plan.wPredictor); }

// The five one-bit plans, and the two of the deeper images (photometric as each writer puts it).
const WRITEPLAN kBilevelPlans[5] = {
    {COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISBLACK},
    {COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISBLACK},
    {COMPRESSION_CCITTRLE, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISWHITE},
    {COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISWHITE},
    {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISWHITE},
};

// The images and their sample rows, which the cases point into: none of them moves once made.
struct IMAGESET {
    std::deque<TESTIMAGE> images;
    std::deque<SAMPLEROWS> samples;
    uint64_t Bytes() const {
        uint64_t n = 0;
        for (const TESTIMAGE &img : images)
            n += img.abBits.size();
        for (const SAMPLEROWS &rows : samples)
            n += rows.abOwned.size() + rows.rows.size() * sizeof(void *);
        return n;
    }
};

void AddBilevelCases(const std::string &sName, const TESTIMAGE &img, IMAGESET &set,
                     std::vector<BENCHCASE> &cases) {
    const SAMPLEROWS &blackIsZero = set.samples.emplace_back(MakeSampleRows(img, false));
    const SAMPLEROWS &whiteIsZero = set.samples.emplace_back(MakeSampleRows(img, true));
    for (const WRITEPLAN &plan : kBilevelPlans) {
        const bool bCcitt = plan.wOurPhotometric == PHOTOMETRIC_MINISWHITE;
        cases.push_back({sName, &img, bCcitt ? &whiteIsZero : &blackIsZero, plan, {}, {}, {}, {}, {}});
    }
}

// Uncompressed and LZW; with the predictor too where it suits the samples, grey and colour.
void AddPhotoCases(const std::string &sName, const TESTIMAGE &img, uint16_t wPeerPhotometric,
                   IMAGESET &set, std::vector<BENCHCASE> &cases) {
    const SAMPLEROWS &samples = set.samples.emplace_back(MakeSampleRows(img, false));
    const uint16_t wOurs = img.wBitCount == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_PALETTE;
    cases.push_back({sName, &img, &samples,
                     {COMPRESSION_NONE, wOurs, wPeerPhotometric}, {}, {}, {}, {}, {}});
    cases.push_back(
        {sName, &img, &samples, {COMPRESSION_LZW, wOurs, wPeerPhotometric}, {}, {}, {}, {}, {}});
    if (wPeerPhotometric != PHOTOMETRIC_PALETTE)
        cases.push_back({sName, &img, &samples, {COMPRESSION_LZW, wOurs, wPeerPhotometric, 2},
                         {}, {}, {}, {}, {}});
}

bool MakeCases(IMAGESET &set, std::vector<BENCHCASE> &cases) {
    std::string sError;
    TESTIMAGE typed, fax, scan;
    if (!MakeTextPage(2480, 3508, 3, false, &typed, &sError) ||
        !MakeTextPage(1728, 2200, 2, false, &fax, &sError) ||
        !MakeTextPage(1654, 2339, 2, true, &scan, &sError)) {
        std::fprintf(stderr, "bench: %s\n", sError.c_str());
        return false;
    }
    AddBilevelCases("typed A4 300 dpi", set.images.emplace_back(std::move(typed)), set, cases);
    AddBilevelCases("fax page", set.images.emplace_back(std::move(fax)), set, cases);
    AddBilevelCases("scanned A4 200 dpi", set.images.emplace_back(std::move(scan)), set, cases);
    AddBilevelCases("noise A4", set.images.emplace_back(MakeNoisePage(2480, 3508)), set, cases);
    AddPhotoCases("photo 4-bit", set.images.emplace_back(MakePhoto(4000, 3000, 4, false)),
                  PHOTOMETRIC_PALETTE, set, cases);
    AddPhotoCases("photo 8-bit palette", set.images.emplace_back(MakePhoto(4000, 3000, 8, false)),
                  PHOTOMETRIC_PALETTE, set, cases);
    AddPhotoCases("photo 8-bit grey", set.images.emplace_back(MakePhoto(4000, 3000, 8, true)),
                  PHOTOMETRIC_MINISBLACK, set, cases);
    AddPhotoCases("photo 24-bit", set.images.emplace_back(MakePhoto(4000, 3000, 24, false)),
                  PHOTOMETRIC_RGB, set, cases);
    AddPhotoCases("busy 4-bit dithered", set.images.emplace_back(MakeBusyPhoto(3264, 2448, 4)),
                  PHOTOMETRIC_PALETTE, set, cases);
    AddPhotoCases("busy 8-bit palette", set.images.emplace_back(MakeBusyPhoto(3264, 2448, 8)),
                  PHOTOMETRIC_PALETTE, set, cases);
    AddPhotoCases("busy 24-bit", set.images.emplace_back(MakeBusyPhoto(3264, 2448, 24)),
                  PHOTOMETRIC_RGB, set, cases);
    // Pages and photos made from models of their own, which no coder here was tuned on.
    for (int32_t nDpi : {300, 200}) {
        TESTIMAGE letter, form;
        if (!MakeLetterPage(nDpi, &letter, &sError) || !MakeFormPage(nDpi, &form, &sError)) {
            std::fprintf(stderr, "bench: %s\n", sError.c_str());
            return false;
        }
        const std::string sDpi = " " + std::to_string(nDpi) + " dpi";
        AddBilevelCases("letter" + sDpi, set.images.emplace_back(std::move(letter)), set, cases);
        AddBilevelCases("form" + sDpi, set.images.emplace_back(std::move(form)), set, cases);
    }
    AddPhotoCases("hills 4-bit dithered", set.images.emplace_back(MakeHillsPhoto(3000, 2000, 4)),
                  PHOTOMETRIC_PALETTE, set, cases);
    AddPhotoCases("hills 8-bit palette", set.images.emplace_back(MakeHillsPhoto(3000, 2000, 8)),
                  PHOTOMETRIC_PALETTE, set, cases);
    return true;
}

std::string CasePath(const SETTINGS &settings, size_t iCase, const char *lpszWho) {
    return settings.sDir + "/case" + std::to_string(iCase) + "-" + lpszWho + ".tif";
}

// The bytes of a file, read through stdio (see SameBytes below).
bool ReadWhole(const std::string &path, std::vector<uint8_t> *pabBytes) {
    FILE *f = std::fopen(path.c_str(), "rb");
    pabBytes->resize(FileBytes(path));
    const bool bOk = f != nullptr && std::fread(pabBytes->data(), 1, pabBytes->size(), f) == pabBytes->size();
    if (f != nullptr)
        std::fclose(f);
    return bOk;
}

// Times one write into a file that does not exist yet (the filter would append to one).
bool TimeRun(const std::string &path, std::vector<double> &times, const auto &write) {
    fs::remove(path);
    const double t0 = Seconds();
    const bool bOk = write();
    times.push_back(Seconds() - t0);
    return bOk;
}

// One run of every case: the filter and libtiff in alternating order and the floor after; or,
// in the synced pass, the filter's job with its syncs on. The synced jobs run in rounds of
// their own, after the others, so that the writeback they force falls on none of the runs that
// compare the filter with libtiff.
bool RunRound(const SETTINGS &settings, std::vector<BENCHCASE> &cases, int nRound, bool bSyncedPass) {
    for (size_t i = 0; i < cases.size(); ++i) {
        BENCHCASE &c = cases[i];
        const std::string ours = CasePath(settings, i, "ours"), peer = CasePath(settings, i, "libtiff");
        auto runFilter = [&](const std::string &path, std::vector<double> &times, bool bSync) {
            return TimeRun(path, times, [&] {
                return WriteImage(path, *c.pImg, FilterOptions(c.plan, bSync), {kBlockRows}) == 1;
            });
        };
        auto runPeer = [&] {
            return TimeRun(peer, c.adPeer, [&] { return WriteWithLibtiff(peer, *c.pImg, *c.pSamples, c.plan); });
        };
        bool bOk = bSyncedPass ? runFilter(CasePath(settings, i, "synced"), c.adSynced, true)
                   : (nRound + int(i)) % 2 == 0
                       ? runFilter(ours, c.adOurs, false) && runPeer()
                       : runPeer() && runFilter(ours, c.adOurs, false);
        if (!bOk) {
            std::fprintf(stderr, "bench: writing case %zu (%s) failed\n", i, c.sName.c_str());
            return false;
        }
        if (bSyncedPass || c.plan.wCompression != COMPRESSION_NONE)
            continue;
        const std::string plain = settings.sDir + "/plain.bin";
        if (c.abFile.empty() && !ReadWhole(ours, &c.abFile))
            return false;
        if (!TimeRun(plain, c.adFloor, [&] { return WritePlain(plain, c.abFile); }))
            return false;
        fs::remove(plain);
    }
    return true;
}

// Whether two files hold the same bytes, read through stdio: iostreams would page in code that
// the RSS figure counts.
bool SameBytes(const std::string &a, const std::string &b) {
    FILE *fileA = std::fopen(a.c_str(), "rb"), *fileB = std::fopen(b.c_str(), "rb");
    bool bSame = fileA != nullptr && fileB != nullptr;
    for (bool bMore = bSame; bMore;) {
        char abA[4096], abB[4096];
        const size_t n = std::fread(abA, 1, sizeof abA, fileA);
        bSame = std::fread(abB, 1, sizeof abB, fileB) == n && std::memcmp(abA, abB, n) == 0;
        bMore = bSame && n == sizeof abA;
    }
    for (FILE *f : {fileA, fileB})
        if (f != nullptr)
            std::fclose(f);
    return bSame;
}

// Every file decodes to its image; the synced job's file is the same as the unsynced one's.
bool CheckCases(const SETTINGS &settings, const std::vector<BENCHCASE> &cases) {
    bool bAll = true;
    for (size_t i = 0; i < cases.size(); ++i) {
        const BENCHCASE &c = cases[i];
        const std::pair<const char *, uint16_t> who[2] = {{"ours", c.plan.wOurPhotometric},
                                                          {"libtiff", c.plan.wPeerPhotometric}};
        for (const auto &[lpszWho, wPhotometric] : who) {
            const std::string sProblem = CheckFile(CasePath(settings, i, lpszWho), *c.pImg,
                                                   *c.pSamples, c.plan, wPhotometric);
            if (!sProblem.empty()) {
                std::fprintf(stderr, "bench: %s, %s, %s's file: %s\n", c.sName.c_str(),
                             SchemeName(c.plan), lpszWho, sProblem.c_str());
                bAll = false;
            }
        }
        if (!SameBytes(CasePath(settings, i, "ours"), CasePath(settings, i, "synced"))) {
            std::fprintf(stderr, "bench: %s, %s: the synced job wrote other bytes\n", c.sName.c_str(),
                         SchemeName(c.plan));
            bAll = false;
        }
    }
    return bAll;
}

double MegabytesPerSecond(const TESTIMAGE &img, double dSeconds) {
    return dSeconds > 0 ? double(PixelBytes(img)) / 1e6 / dSeconds : 0;
}

// Prints the table; returns the number of cases below the bar.
int PrintTable(const SETTINGS &settings, const std::vector<BENCHCASE> &cases) {
    std::printf("%-20s %-8s | %9s %8s %10s | %9s %8s %10s | %6s | %9s %6s | %s\n", "case", "scheme",
                "ours ms", "MB/s", "bytes", "libtiff", "MB/s", "bytes", "ratio", "write()", "floor",
                "bar");
    int nMissed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const BENCHCASE &c = cases[i];
        const double dOurs = Median(c.adOurs), dPeer = Median(c.adPeer);
        const double dRatio = dPeer / dOurs;
        const bool bPlain = c.plan.wCompression == COMPRESSION_NONE;
        const double dFloor = bPlain ? Median(c.adFloor) / dOurs : 0;
        // With the predictor both writers code the same differences, so the files must be
        // about as small as libtiff's too.
        const bool bSmall = c.plan.wPredictor == 1 ||
                            double(FileBytes(CasePath(settings, i, "ours"))) <=
                                kPredictorSizeBar * double(FileBytes(CasePath(settings, i, "libtiff")));
        const bool bMet = bPlain ? dFloor >= kFloorBar : dRatio >= SpeedBar(c.plan.wCompression) && bSmall;
        nMissed += bMet ? 0 : 1;
        char szFloor[40] = "";
        if (bPlain)
            std::snprintf(szFloor, sizeof szFloor, "%9.2f %5.2fx", Median(c.adFloor) * 1e3, dFloor);
        std::printf("%-20s %-8s | %9.2f %8.0f %10llu | %9.2f %8.0f %10llu | %5.2fx | %16s | %s\n",
                    c.sName.c_str(), SchemeName(c.plan), dOurs * 1e3,
                    MegabytesPerSecond(*c.pImg, dOurs),
                    (unsigned long long)FileBytes(CasePath(settings, i, "ours")), dPeer * 1e3,
                    MegabytesPerSecond(*c.pImg, dPeer),
                    (unsigned long long)FileBytes(CasePath(settings, i, "libtiff")), dRatio, szFloor,
                    bMet ? "met" : "MISSED");
    }
    return nMissed;
}

// The file system of a directory, by name for the common ones: what a sync costs depends on it.
std::string FileSystemName(const std::string &dir) {
    struct statfs info {};
    if (statfs(dir.c_str(), &info) != 0)
        return "unknown file system";
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: return "ext4";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case TMPFS_MAGIC: return "tmpfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    default: break;
    }
    char szType[40];
    std::snprintf(szType, sizeof szType, "file system 0x%lx", static_cast<unsigned long>(info.f_type));
    return szType;
}

// The same jobs with the filter's syncs off and on: one page a file, so the difference is what
// a page's syncs cost, with the folder's sync that each new file takes.
void PrintSyncCost(const SETTINGS &settings, const std::vector<BENCHCASE> &cases) {
    std::printf("\ncost of syncing (the filter's job as above, and with its syncs on), files in %s (%s)\n",
                settings.sDir.c_str(), FileSystemName(settings.sDir).c_str());
    std::printf("%-20s %-8s | %9s %9s %9s | %6s\n", "case", "scheme", "off ms", "on ms",
                "diff ms", "ratio");
    for (const BENCHCASE &c : cases) {
        const double dOff = Median(c.adOurs), dOn = Median(c.adSynced);
        std::printf("%-20s %-8s | %9.2f %9.2f %9.2f | %5.2fx\n", c.sName.c_str(),
                    SchemeName(c.plan), dOff * 1e3, dOn * 1e3, (dOn - dOff) * 1e3,
                    dOn / dOff);
    }
}

// ---- Peak memory of a job as the image grows: one child process per job --------------------

constexpr int32_t kMemoryWidth = 2480;

// One image row for a memory job, made as it is needed.
void MakeMemoryRow(const PHOTOSCENE &scene, uint16_t wBitCount, int32_t y, uint8_t *row,
                   std::vector<uint32_t> &pixels) {
    if (wBitCount == 1) {
        for (int32_t i = 0; i < kMemoryWidth / 8; ++i)
            row[i] = uint8_t(i * 7 / (3 + y % 11) % 3 == 0 ? 0x0F : 0xFF);
        return;
    }
    MakeSceneRow(scene, y, pixels.data());
    for (int32_t x = 0; x < kMemoryWidth; ++x) {
        if (wBitCount == 8)
            row[x] = GreyOf(pixels[size_t(x)]);
        else
            std::memcpy(row + 3 * x, &pixels[size_t(x)], 3); // blue, green, red
    }
}

// The child's side: runs the job and prints the high-water mark before and after it, in kB.
int RunMemoryJob(uint16_t wBitCount, const char *lpszScheme, int32_t nRows, const char *lpszThreads,
                 const std::string &path) {
    BindBenchHost();
    std::vector<uint32_t> grey;
    for (uint32_t i = 0; i < 256; ++i)
        grey.push_back(i * 0x010101u);
    TESTIMAGE block = MakeImage(kMemoryWidth, kBlockRows, wBitCount, [](int32_t, int32_t) { return 0u; });
    if (wBitCount == 8)
        SetPalette(block, grey);
    const PHOTOSCENE scene = MakeScene(kMemoryWidth);
    std::vector<uint32_t> pixels(kMemoryWidth);
    std::vector<uint8_t> header = block.abHeader;
    reinterpret_cast<BITMAPINFOHEADER *>(header.data())->biHeight = nRows;
    // "none", or the TIFF_COMPRESS word ("" for none) of a compressed page.
    const vavevar_scheme *lpScheme = vavevar_page_scheme(*lpszScheme != 0 ? lpszScheme : nullptr, wBitCount);
    const bool bNone = std::strcmp(lpszScheme, "none") == 0 || lpScheme == nullptr;
    const WRITEPLAN plan{static_cast<uint16_t>(bNone ? COMPRESSION_NONE : lpScheme->compression), 0, 0};
    const long nBefore = StatusKb("VmHWM:");
    uint32_t dwReply;
    const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), reinterpret_cast<BITMAPINFOHEADER *>(header.data()),
                                           FilterOptions(plan, false, lpszThreads), &dwReply);
    bool bOk = hJob != 0;
    for (int32_t nTop = 0; nTop < nRows && bOk; nTop += kBlockRows) {
        const int32_t n = std::min(kBlockRows, nRows - nTop);
        for (int32_t i = 0; i < n; ++i)
            MakeMemoryRow(scene, wBitCount, nTop + i, block.Row(i), pixels);
        bOk = VLKDLWRITE_BLOCK(hJob, uint16_t(n), int16_t(block.dwStride), block.Row(n - 1), nullptr) == 1;
    }
    bOk = hJob != 0 && VLKDLEND_WRITE(hJob, 0) == 1 && bOk;
    std::printf("%ld %ld\n", nBefore, StatusKb("VmHWM:"));
    fs::remove(path);
    return bOk ? 0 : 1;
}

bool MeasureJob(const SETTINGS &settings, uint16_t wBitCount, const char *lpszScheme, int32_t nRows,
                const char *lpszThreads, long *pBefore, long *pAfter) {
    char szCommand[4096];
    std::snprintf(szCommand, sizeof szCommand, "'%s' --job-memory %u '%s' %d %s '%s/memory.tif'",
                  fs::read_symlink("/proc/self/exe").c_str(), wBitCount, lpszScheme, nRows,
                  lpszThreads, settings.sDir.c_str());
    const std::string command = szCommand;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    const bool bRead = std::fscanf(pipe, "%ld %ld", pBefore, pAfter) == 2;
    return pclose(pipe) == 0 && bRead;
}

// Prints the jobs' peaks; returns false when a job failed, and counts the misses of the bar.
bool PrintMemory(const SETTINGS &settings, int *pMissed) {
    struct MEMCASE {
        uint16_t wBitCount;
        const char *lpszScheme;
    };
    const MEMCASE kCases[] = {{1, "GROUP4"}, {8, ""}, {24, "none"}};
    const int32_t kRows[2] = {600, 60000};
    const char *const kThreads[] = {"1", "8", "AUTO"};
    std::printf("\npeak RSS of one job, %d pixels wide (kB: before the job, at its end, growth)\n",
                kMemoryWidth);
    for (const MEMCASE &m : kCases)
        for (const char *lpszThreads : kThreads) {
            long anPeak[2] = {};
            for (int k = 0; k < 2; ++k) {
                long nBefore = 0, nAfter = 0;
                if (!MeasureJob(settings, m.wBitCount, m.lpszScheme, kRows[k], lpszThreads, &nBefore,
                                &nAfter)) {
                    std::fprintf(stderr, "bench: memory job %u-bit %s failed\n", m.wBitCount,
                                 m.lpszScheme);
                    return false;
                }
                anPeak[k] = nAfter;
                std::printf("  %2u-bit %-7s %-4s threads %6d rows: %7ld %7ld %+7ld\n", m.wBitCount,
                            *m.lpszScheme != 0 ? m.lpszScheme : "LZW", lpszThreads, kRows[k],
                            nBefore, nAfter, nAfter - nBefore);
            }
            const bool bFlat = anPeak[1] - anPeak[0] <= 1024;
            std::printf("  %s: 60000 rows within 1 MB of 600 rows\n", bFlat ? "met" : "MISSED");
            *pMissed += bFlat ? 0 : 1;
        }
    return true;
}

// ---- Strip-parallel coding: the big cases at several thread counts -------------------------

constexpr const char *kThreadCounts[] = {"1", "2", "4", "8", "AUTO"};
constexpr size_t kCounts = std::size(kThreadCounts);
constexpr size_t kBarCount = 3;       // the count that the bar is set at: 8 threads
constexpr uint32_t kBarCores = 8;     // usable cores it takes to measure the bar
constexpr double kThreadsBar = 6.0;   // 8 threads: our throughput over libtiff's
constexpr int32_t kGiantSide = 20000; // the large grey photo, square
constexpr int32_t kQuickGiantSide = 6000;
constexpr int kGiantReps = 5; // runs of it at most: each takes seconds

// A big case: the image and plan of a one-thread case, libtiff's times in adPeer, and the
// filter's at each thread count.
struct THREADCASE {
    BENCHCASE base;
    int nReps;
    std::array<std::vector<double>, kCounts> aadOurs;
};

bool KeepCase(const SETTINGS &settings, const std::string &sName, const WRITEPLAN &plan) {
    return (sName + " " + SchemeName(plan)).find(settings.sOnly) != std::string::npos;
}

// Processors this process may run on.
uint32_t UsableCores() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    return uint32_t(std::max(1, CPU_COUNT(&cpus)));
}

// The photos' LZW pages and the noise page's CCITT ones, from the one-thread cases kept.
std::vector<THREADCASE> PickThreadCases(const SETTINGS &settings,
                                        const std::vector<BENCHCASE> &cases) {
    const std::pair<const char *, const char *> kBig[] = {
        {"photo 8-bit grey", "LZW"}, {"photo 8-bit palette", "LZW"},
        {"photo 24-bit", "LZW"},     {"noise A4", "MH"},
        {"noise A4", "G3"},          {"noise A4", "G4"}};
    std::vector<THREADCASE> big;
    for (const auto &[lpszName, lpszScheme] : kBig)
        for (const BENCHCASE &c : cases)
            if (c.sName == lpszName && std::strcmp(SchemeName(c.plan), lpszScheme) == 0)
                big.push_back(
                    {{c.sName, c.pImg, c.pSamples, c.plan, {}, {}, {}, {}, {}}, settings.nReps, {}});
    return big;
}

// The large grey photo with LZW, made only now, so that no figure before holds its 400 MB.
void AddGiantCase(const SETTINGS &settings, IMAGESET &giant, std::vector<THREADCASE> &big) {
    const int32_t n = settings.bQuick ? kQuickGiantSide : kGiantSide;
    const std::string sName = "grey " + std::to_string(n) + "x" + std::to_string(n);
    const WRITEPLAN plan{COMPRESSION_LZW, PHOTOMETRIC_PALETTE, PHOTOMETRIC_MINISBLACK};
    if (!KeepCase(settings, sName, plan))
        return;
    if (settings.bQuick)
        std::printf("(a quick run: a %d x %d grey photo stands in for the %d x %d one)\n", n, n,
                    kGiantSide, kGiantSide);
    const TESTIMAGE &img = giant.images.emplace_back(MakePhoto(n, n, 8, true));
    const SAMPLEROWS &samples = giant.samples.emplace_back(MakeSampleRows(img, false));
    big.push_back(
        {{sName, &img, &samples, plan, {}, {}, {}, {}, {}}, std::min(settings.nReps, kGiantReps), {}});
}

// Who wrote file k of a big case: the filter at thread count k, or libtiff after the counts.
std::string ThreadWriter(size_t k) {
    return k < kCounts ? std::string("threads-") + kThreadCounts[k] : "libtiff";
}

std::string ThreadPath(const SETTINGS &settings, size_t iCase, size_t k) {
    return settings.sDir + "/big" + std::to_string(iCase) + "-" + ThreadWriter(k) + ".tif";
}

// One run of a big case: libtiff and the filter at each count, in an order that turns with the
// round.
bool RunThreadRound(const SETTINGS &settings, THREADCASE &t, size_t iCase, int nRound) {
    const BENCHCASE &c = t.base;
    for (size_t j = 0; j <= kCounts; ++j) {
        const size_t k = (j + size_t(nRound)) % (kCounts + 1);
        const std::string path = ThreadPath(settings, iCase, k);
        const bool bOk =
            k == kCounts
                ? TimeRun(path, t.base.adPeer,
                          [&] { return WriteWithLibtiff(path, *c.pImg, *c.pSamples, c.plan); })
                : TimeRun(path, t.aadOurs[k], [&] {
                      return WriteImage(path, *c.pImg,
                                        FilterOptions(c.plan, false, kThreadCounts[k]),
                                        {kBlockRows}) == 1;
                  });
        if (!bOk) {
            std::fprintf(stderr, "bench: %s, %s, %s: writing failed\n", c.sName.c_str(),
                         SchemeName(c.plan), ThreadWriter(k).c_str());
            return false;
        }
    }
    return true;
}

// Every file of a big case decodes to its image, and each threaded one holds the one-thread
// file's bytes.
bool CheckThreadCase(const SETTINGS &settings, const THREADCASE &t, size_t iCase) {
    const BENCHCASE &c = t.base;
    bool bAll = true;
    for (size_t k = 0; k <= kCounts; ++k) {
        const std::string path = ThreadPath(settings, iCase, k);
        std::string sProblem =
            CheckFile(path, *c.pImg, *c.pSamples, c.plan,
                      k == kCounts ? c.plan.wPeerPhotometric : c.plan.wOurPhotometric);
        if (sProblem.empty() && k > 0 && k < kCounts &&
            !SameBytes(path, ThreadPath(settings, iCase, 0)))
            sProblem = "other bytes than with one thread";
        if (!sProblem.empty()) {
            std::fprintf(stderr, "bench: %s, %s, %s's file: %s\n", c.sName.c_str(),
                         SchemeName(c.plan), ThreadWriter(k).c_str(), sProblem.c_str());
            bAll = false;
        }
    }
    return bAll;
}

// Runs and checks each big case in turn, its files removed before the next so that the large
// ones never pile up; false when a write or a check failed.
bool RunThreadCases(const SETTINGS &settings, std::vector<THREADCASE> &big) {
    for (size_t i = 0; i < big.size(); ++i) {
        for (int nRound = 0; nRound < big[i].nReps; ++nRound)
            if (!RunThreadRound(settings, big[i], i, nRound))
                return false;
        if (!CheckThreadCase(settings, big[i], i))
            return false;
        for (size_t k = 0; k <= kCounts && !settings.bKeep; ++k)
            fs::remove(ThreadPath(settings, i, k));
    }
    return true;
}

// Prints the threads table; returns the number of cases below the bar, none where too few
// cores make it unmeasurable.
int PrintThreadTable(const std::vector<THREADCASE> &big, uint32_t nCores) {
    std::printf(
        "\nthreads: the filter at TIFF_THREADS 1, 2, 4, 8 and AUTO (%u) against libtiff, one "
        "thread; ms and our throughput over libtiff's (bar: %.0fx with 8 threads)\n",
        std::min(nCores, 64u), kThreadsBar);
    std::printf("%-20s %-8s | %4s | %9s |", "case", "scheme", "runs", "libtiff");
    for (const char *lpszCount : kThreadCounts)
        std::printf(
            " %15s |",
            (std::string(lpszCount) + (lpszCount[0] == '1' ? " thread" : " threads")).c_str());
    std::printf(" bar\n");
    int nMissed = 0;
    for (const THREADCASE &t : big) {
        const double dPeer = Median(t.base.adPeer);
        std::printf("%-20s %-8s | %4d | %9.2f |", t.base.sName.c_str(), SchemeName(t.base.plan),
                    t.nReps, dPeer * 1e3);
        for (const std::vector<double> &adOurs : t.aadOurs)
            std::printf(" %8.2f %5.2fx |", Median(adOurs) * 1e3, dPeer / Median(adOurs));
        const bool bMet = dPeer / Median(t.aadOurs[kBarCount]) >= kThreadsBar;
        if (nCores < kBarCores)
            std::printf(" not measurable here (%u cores)\n", nCores);
        else
            std::printf(" %s\n", bMet ? "met" : "MISSED");
        nMissed += nCores >= kBarCores && !bMet ? 1 : 0;
    }
    return nMissed;
}

// The big cases, made, run, checked and printed, and the peak RSS that their runs took beyond
// the images; false when a write or a check failed. Counts the misses of the bar.
bool RunThreadsPart(const SETTINGS &settings, const IMAGESET &set,
                    const std::vector<BENCHCASE> &cases, int *pMissed) {
    const bool bFresh = ResetPeakRss();
    IMAGESET giant;
    std::vector<THREADCASE> big = PickThreadCases(settings, cases);
    AddGiantCase(settings, giant, big);
    if (big.empty())
        return true;
    if (!RunThreadCases(settings, big))
        return false;
    std::printf("\nevery threaded file the same bytes as the one-thread file; each file decoded by "
                "libtiff and equal to its image\n");
    *pMissed += PrintThreadTable(big, UsableCores());
    const double dBeyond =
        double(StatusKb("VmHWM:")) / 1024 - double(set.Bytes() + giant.Bytes()) / (1 << 20);
    std::printf("peak RSS of the threaded runs beyond their images: %.1f MB (%s; a job's strip "
                "slots take up to 64 MB, and each worker has a coder of its own; no bar)\n",
                dBeyond,
                bFresh ? "from the start of these runs"
                       : "the whole run's: the peak could not be reset");
    return true;
}

// Every compressed case through the codec interface against libtiff's encoder; returns the
// cases below the bar, or -1 when one failed.
int RunCodecPart(const SETTINGS &settings, const std::vector<BENCHCASE> &cases) {
    std::vector<CODECCASE> codecCases;
    for (const BENCHCASE &c : cases) {
        if (c.plan.wCompression == COMPRESSION_NONE)
            continue;
        // The encoders take a palette's indices as grey levels: no colour map to write.
        const uint16_t wPhotometric =
            c.plan.wPeerPhotometric == PHOTOMETRIC_PALETTE ? PHOTOMETRIC_MINISBLACK : c.plan.wPeerPhotometric;
        codecCases.push_back(
            CODECCASE{c.sName, c.pImg, c.pSamples, c.plan.wCompression, c.plan.wPredictor, wPhotometric, {}, {}});
    }
    return RunCodecCases(codecCases, settings.nReps);
}

bool ParseArgs(int argc, char **argv, SETTINGS *pSettings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick")
            pSettings->bQuick = true, pSettings->nReps = 1;
        else if (arg == "--keep")
            pSettings->bKeep = true;
        else if (arg == "--reps" && i + 1 < argc)
            pSettings->nReps = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--only" && i + 1 < argc)
            pSettings->sOnly = argv[++i];
        else if (arg == "--dir" && i + 1 < argc)
            pSettings->sDir = argv[++i];
        else
            return false;
    }
    return true;
}

std::string CpuModel() {
    FILE *f = std::fopen("/proc/cpuinfo", "r");
    char szLine[256];
    std::string sModel = "unknown CPU";
    while (f != nullptr && std::fgets(szLine, sizeof szLine, f) != nullptr)
        if (std::strncmp(szLine, "model name", 10) == 0) {
            sModel = std::strchr(szLine, ':') + 2;
            sModel.pop_back();
            break;
        }
    if (f != nullptr)
        std::fclose(f);
    return sModel;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 7 && std::strcmp(argv[1], "--job-memory") == 0)
        return RunMemoryJob(uint16_t(std::atoi(argv[2])), argv[3], std::atoi(argv[4]), argv[5], argv[6]);
    SETTINGS settings;
    if (!ParseArgs(argc, argv, &settings)) {
        std::fprintf(stderr, "usage: vavevar_bench [--quick] [--reps N] [--dir DIR] [--keep] [--only TEXT]\n");
        return 2;
    }
    if (settings.sDir.empty()) {
        char szDir[] = "/tmp/vavevar-bench-XXXXXX";
        settings.sDir = mkdtemp(szDir);
    }
    fs::create_directories(settings.sDir);
    BindBenchHost();
    IMAGESET set;
    std::vector<BENCHCASE> cases;
    if (!MakeCases(set, cases))
        return 1;
    // What making the images took beyond them is no part of any job's figure: the heap gives
    // back what they left free, and the peak starts from there.
    malloc_trim(0);
    const bool bPeakAfterImages = ResetPeakRss();
    std::erase_if(cases, [&](const BENCHCASE &c) { return !KeepCase(settings, c.sName, c.plan); });
    std::printf("%zu cases, %d run(s) each, files in %s (%s); %u cores (%u usable), %s\n",
                cases.size(), settings.nReps, settings.sDir.c_str(),
                FileSystemName(settings.sDir).c_str(), std::thread::hardware_concurrency(),
                UsableCores(), CpuModel().c_str());
    std::fflush(stdout);
    for (bool bSyncedPass : {false, true})
        for (int nRound = 0; nRound < settings.nReps; ++nRound)
            if (!RunRound(settings, cases, nRound, bSyncedPass))
                return 1;
    if (!CheckCases(settings, cases))
        return 1;
    std::printf("every file decoded by libtiff and equal to its image; each synced job's file the same\n\n");
    int nMissed = PrintTable(settings, cases);
    PrintSyncCost(settings, cases);
    int nMemoryMissed = 0;
    if (settings.sOnly.empty() && !PrintMemory(settings, &nMemoryMissed))
        return 1;
    // The files that the floor writes are the benchmark's own, as the images are.
    uint64_t qwFloorBytes = 0;
    for (const BENCHCASE &c : cases)
        qwFloorBytes += c.abFile.size();
    const double dBeyond =
        double(StatusKb("VmHWM:")) / 1024 - double(set.Bytes() + qwFloorBytes) / (1 << 20);
    std::printf("\npeak RSS of this process beyond its images and the floor's files: %.1f MB (%s; "
                "%s: under 8 MB)\n",
                dBeyond,
                bPeakAfterImages ? "from after the images were made"
                                 : "making the images included: the peak could not be reset",
                dBeyond < 8 ? "met" : "MISSED");
    nMissed += nMemoryMissed + (dBeyond < 8 ? 0 : 1);
    const int nCodecMissed = RunCodecPart(settings, cases);
    if (nCodecMissed < 0)
        return 1;
    nMissed += nCodecMissed;
    std::fflush(stdout);
    if (!RunThreadsPart(settings, set, cases, &nMissed))
        return 1;
    if (std::string("host runs").find(settings.sOnly) != std::string::npos) {
        const int nRunsMissed = RunHostRunsPart(settings.sDir, settings.nReps, settings.bQuick);
        if (nRunsMissed < 0)
            return 1;
        nMissed += nRunsMissed;
    }
    std::printf("%d figure(s) below the bar%s\n", nMissed,
                settings.bQuick ? " (a quick run: one run per case, no figure to go by)" : "");
    if (!settings.bKeep)
        fs::remove_all(settings.sDir);
    return 0;
}
