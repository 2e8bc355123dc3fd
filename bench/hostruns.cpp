// Host runs against tiffcp and Pillow: inputs of N uncompressed 64 x 64 bilevel pages, each with
// a pattern of its own, written to Group 4 by `vavevar`, by `tiffcp -c g4` and by Pillow's
// save_all, to a new file and appended to a file of 1 page and to one of many. A figure is the
// median wall time of whole runs, the process's start included (Pillow's is timed inside the
// interpreter, without its start and import); every file is decoded by libtiff, page by page.
#include "hostruns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include "timing.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSide = 64;       // pixels each way of every page
constexpr int kBigBase = 3000;       // pages of the larger file appended to
constexpr int kQuickBigBase = 300;   // the same in a quick run
constexpr double kTiffcpBar = 1.0;   // a 3000-page run: our pages per second over tiffcp's
constexpr double kScaleBar = 12.0;   // 3000 pages' time over 300 pages': about linear
constexpr double kAppendBar = 1.5;   // 30 pages onto a file of 3000 over onto one of 1 page

enum WRITER { OURS, TIFFCP, PILLOW };

struct RUNCASE {
    WRITER writer;
    int nPages; // pages written
    int nBase;  // pages of the file appended to; 0: a new file
    bool bSync; // the filter's syncs on (off: --option TIFF_SYNC=OFF)
    std::vector<double> adSeconds;
};

// Page k's pixel at (x, y): black or white, in a pattern that differs from page to page.
bool IsBlack(int k, uint32_t x, uint32_t y) {
    const uint32_t v = (x * 7 + y * 13 + uint32_t(k) * 29) ^ (x * y + uint32_t(k));
    return v % 5 == 0 || (x + uint32_t(k)) % 17 == y % 17;
}

bool SetPageTags(TIFF *tif) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide) &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kSide);
}

// The input of a run: nPages uncompressed pages, WhiteIsZero.
bool WriteInput(const std::string &path, int nPages) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr)
        return false;
    std::vector<uint8_t> row(kSide / 8);
    bool bOk = true;
    for (int k = 0; k < nPages && bOk; ++k) {
        bOk = SetPageTags(tif);
        for (uint32_t y = 0; y < kSide && bOk; ++y) {
            std::fill(row.begin(), row.end(), 0);
            for (uint32_t x = 0; x < kSide; ++x)
                row[x / 8] |= IsBlack(k, x, y) ? uint8_t(0x80 >> (x % 8)) : 0;
            bOk = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
        }
        bOk = bOk && TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return bOk;
}

// What differs on page n of the file from pattern k; empty when nothing does.
std::string CheckPage(TIFF *tif, int n, int k) {
    uint32_t dwWidth = 0, dwHeight = 0;
    uint16_t wCompression = 0, wPhotometric = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &dwWidth);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &dwHeight);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &wCompression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &wPhotometric);
    const std::string page = "page " + std::to_string(n + 1);
    if (dwWidth != kSide || dwHeight != kSide || wCompression != COMPRESSION_CCITTFAX4)
        return page + ": " + std::to_string(dwWidth) + " x " + std::to_string(dwHeight) +
               ", compression " + std::to_string(wCompression);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize64(tif)));
    for (uint32_t y = 0; y < kSide; ++y) {
        if (row.size() != kSide / 8 || TIFFReadScanline(tif, row.data(), y, 0) < 0)
            return page + ": row " + std::to_string(y) + " does not decode";
        for (uint32_t x = 0; x < kSide; ++x) {
            const bool bSet = (row[x / 8] >> (7 - x % 8) & 1) != 0;
            const bool bBlack = bSet == (wPhotometric == PHOTOMETRIC_MINISWHITE);
            if (bBlack != IsBlack(k, x, y))
                return page + ": pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
        }
    }
    return "";
}

// The file holds the nBase pages of the file appended to and then the nPages of the run, each
// decoding to its pattern: empty when so, else what differs.
std::string CheckRunFile(const std::string &path, int nBase, int nPages) {
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return "libtiff cannot open it";
    std::string sProblem;
    int n = 0;
    do {
        sProblem = CheckPage(tif, n, n < nBase ? n : n - nBase);
        ++n;
    } while (sProblem.empty() && TIFFReadDirectory(tif));
    TIFFClose(tif);
    if (sProblem.empty() && n != nBase + nPages)
        sProblem = std::to_string(n) + " pages, not " + std::to_string(nBase + nPages);
    return sProblem;
}

// Runs a program to its end, its standard output discarded; true when it exits with 0.
bool RunProgram(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string InputPath(const std::string &sDir, int nPages) {
    return sDir + "/pages-" + std::to_string(nPages) + ".tif";
}

std::string BasePath(const std::string &sDir, int nPages) {
    return sDir + "/base-" + std::to_string(nPages) + ".tif";
}

const char *WriterName(WRITER writer) {
    return writer == OURS ? "vavevar" : writer == TIFFCP ? "tiffcp" : "Pillow";
}

std::string OutputPath(const std::string &sDir, const RUNCASE &c) {
    return sDir + "/run-" + WriterName(c.writer) + "-" + std::to_string(c.nPages) + "-onto-" +
           std::to_string(c.nBase) + (c.bSync ? "" : "-nosync") + ".tif";
}

std::vector<std::string> Command(const std::string &sDir, const RUNCASE &c) {
    const std::string in = InputPath(sDir, c.nPages), out = OutputPath(sDir, c);
    std::vector<std::string> args;
    if (c.writer == TIFFCP)
        args = {"tiffcp", "-c", "g4"};
    else
        args = {VAVEVAR_TOOL, "-q", "-c", "g4"};
    if (c.nBase > 0)
        args.push_back("-a");
    if (!c.bSync)
        args.insert(args.end(), {"--option", "TIFF_SYNC=OFF"});
    if (c.writer == TIFFCP)
        args.insert(args.end(), {in, out});
    else
        args.insert(args.end(), {in, "-o", out});
    return args;
}

// Puts a copy on stable storage, as a file that has been appended to for a while is: the run's
// own syncs would otherwise write the whole copy back.
bool SyncFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool bSynced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return bSynced;
}

// One timed run of a case, onto a fresh copy of the file it appends to, made durable first.
bool TimeProgramRun(const std::string &sDir, RUNCASE &c) {
    const std::string out = OutputPath(sDir, c);
    fs::remove(out);
    std::error_code ec;
    if (c.nBase > 0 && (!fs::copy_file(BasePath(sDir, c.nBase), out, ec) || !SyncFile(out)))
        return false;
    const std::vector<std::string> args = Command(sDir, c);
    const double dStart = Seconds();
    const bool bOk = RunProgram(args);
    c.adSeconds.push_back(Seconds() - dStart);
    return bOk;
}

// Pillow's runs of a case, timed by the script in the interpreter, one figure a line.
bool TimePillow(const std::string &sDir, RUNCASE &c, int nReps) {
    const std::string command = "/usr/bin/python3 '" VAVEVAR_BENCH_SOURCE_DIR "/pillow_pages.py' '" +
                                InputPath(sDir, c.nPages) + "' '" + OutputPath(sDir, c) + "' " +
                                std::to_string(nReps);
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    double dSeconds = 0;
    while (std::fscanf(pipe, "%lf", &dSeconds) == 1)
        c.adSeconds.push_back(dSeconds);
    return pclose(pipe) == 0 && int(c.adSeconds.size()) == nReps;
}

// Runs of a case: fewer for the long ones, and one of Pillow's longest, which take a minute.
int RepsFor(const RUNCASE &c, int nReps) {
    if (c.writer == PILLOW && c.nPages > 3000)
        return 1;
    return c.nPages <= 300 ? nReps : std::min(nReps, c.nPages <= 3000 ? 5 : 3);
}

std::vector<RUNCASE> MakeRunCases(bool bQuick, int nBig) {
    std::vector<RUNCASE> cases;
    const std::vector<int> counts = bQuick ? std::vector<int>{1, 100} : std::vector<int>{1, 100, 1000, 10000};
    for (int n : counts) {
        for (WRITER writer : {OURS, TIFFCP})
            for (int nBase : {0, 1, nBig})
                cases.push_back({writer, n, nBase, true, {}});
        cases.push_back({PILLOW, n, 0, true, {}});
    }
    if (bQuick)
        return cases;
    // The bars' runs.
    for (int n : {300, 3000})
        for (int nBase : {0, 1})
            for (bool bSync : {true, false})
                cases.push_back({OURS, n, nBase, bSync, {}});
    cases.push_back({TIFFCP, 3000, 0, true, {}});
    for (int nBase : {1, nBig})
        cases.push_back({OURS, 30, nBase, true, {}});
    return cases;
}

// The inputs of every case and the files appended to (Group 4, by tiffcp).
bool MakeRunFiles(const std::string &sDir, const std::vector<RUNCASE> &cases, int nBig) {
    std::set<int> counts{1, nBig};
    for (const RUNCASE &c : cases)
        counts.insert(c.nPages);
    for (int n : counts)
        if (!WriteInput(InputPath(sDir, n), n))
            return false;
    for (int n : {1, nBig})
        if (!RunProgram({"tiffcp", "-c", "g4", InputPath(sDir, n), BasePath(sDir, n)}))
            return false;
    return true;
}

// Times every case, the programs' runs in rounds whose order turns, Pillow's after them; then
// checks each case's file.
bool TimeRunCases(const std::string &sDir, std::vector<RUNCASE> &cases, int nReps) {
    for (int nRound = 0; nRound < nReps; ++nRound)
        for (size_t j = 0; j < cases.size(); ++j) {
            RUNCASE &c = cases[(j + size_t(nRound)) % cases.size()];
            if (c.writer != PILLOW && nRound < RepsFor(c, nReps) && !TimeProgramRun(sDir, c)) {
                std::fprintf(stderr, "bench: host run %s, %d pages onto %d: the run failed\n",
                             WriterName(c.writer), c.nPages, c.nBase);
                return false;
            }
        }
    bool bAll = true;
    for (RUNCASE &c : cases) {
        if (c.writer == PILLOW && !TimePillow(sDir, c, RepsFor(c, nReps))) {
            std::fprintf(stderr, "bench: Pillow's run of %d pages failed\n", c.nPages);
            return false;
        }
        const std::string sProblem = CheckRunFile(OutputPath(sDir, c), c.nBase, c.nPages);
        if (!sProblem.empty()) {
            std::fprintf(stderr, "bench: host run %s, %d pages onto %d: %s\n", WriterName(c.writer),
                         c.nPages, c.nBase, sProblem.c_str());
            bAll = false;
        }
        fs::remove(OutputPath(sDir, c));
    }
    return bAll;
}

const RUNCASE &Find(const std::vector<RUNCASE> &cases, WRITER writer, int nPages, int nBase,
                    bool bSync = true) {
    return *std::find_if(cases.begin(), cases.end(), [&](const RUNCASE &c) {
        return c.writer == writer && c.nPages == nPages && c.nBase == nBase && c.bSync == bSync;
    });
}

double PagesPerSecond(const RUNCASE &c) { return c.nPages / Median(c.adSeconds); }

void PrintRunTable(const std::vector<RUNCASE> &cases, int nReps, int nBig) {
    std::printf("\nhost runs: %u x %u bilevel pages to Group 4, pages per second (medians of "
                "whole runs, the process's start included; Pillow's in the interpreter, once at "
                "10000 pages); -a onto files of 1 and %d pages\n",
                kSide, kSide, nBig);
    const std::string big = "-a onto " + std::to_string(nBig);
    std::printf("%6s | %4s | %10s %10s %12s | %10s %10s %12s | %10s | %s\n", "pages", "runs",
                "vavevar", "-a onto 1", big.c_str(), "tiffcp", "-a onto 1", big.c_str(), "Pillow",
                "ratio");
    std::vector<int> counts;
    for (const RUNCASE &c : cases)
        if (c.writer == PILLOW)
            counts.push_back(c.nPages);
    for (int n : counts) {
        const RUNCASE &ours = Find(cases, OURS, n, 0), &peer = Find(cases, TIFFCP, n, 0);
        std::printf("%6d | %4d | %10.0f %10.0f %12.0f | %10.0f %10.0f %12.0f | %10.0f | %5.2fx\n", n,
                    RepsFor(ours, nReps), PagesPerSecond(ours),
                    PagesPerSecond(Find(cases, OURS, n, 1)), PagesPerSecond(Find(cases, OURS, n, nBig)),
                    PagesPerSecond(peer), PagesPerSecond(Find(cases, TIFFCP, n, 1)),
                    PagesPerSecond(Find(cases, TIFFCP, n, nBig)),
                    PagesPerSecond(Find(cases, PILLOW, n, 0)), PagesPerSecond(ours) / PagesPerSecond(peer));
    }
}

// Prints a bar's line; returns 1 when it is missed.
int PrintBar(const char *lpszWhat, double dValue, bool bMet, const char *lpszBar) {
    std::printf("  %-66s %7.2fx  (bar: %s) %s\n", lpszWhat, dValue, lpszBar, bMet ? "met" : "MISSED");
    return bMet ? 0 : 1;
}

int PrintRunBars(const std::vector<RUNCASE> &cases) {
    std::printf("bars (medians, ms: 3000 pages new %.1f, tiffcp %.1f; 30 pages onto 1 page %.1f, "
                "onto %d pages %.1f)\n",
                Median(Find(cases, OURS, 3000, 0).adSeconds) * 1e3,
                Median(Find(cases, TIFFCP, 3000, 0).adSeconds) * 1e3,
                Median(Find(cases, OURS, 30, 1).adSeconds) * 1e3, kBigBase,
                Median(Find(cases, OURS, 30, kBigBase).adSeconds) * 1e3);
    const double dOverTiffcp = PagesPerSecond(Find(cases, OURS, 3000, 0)) /
                               PagesPerSecond(Find(cases, TIFFCP, 3000, 0));
    int nMissed = PrintBar("3000 pages, a new file: pages per second over tiffcp's", dOverTiffcp,
                           dOverTiffcp >= kTiffcpBar, "at least 1x");
    for (int nBase : {0, 1})
        for (bool bSync : {true, false}) {
            const double dScale = Median(Find(cases, OURS, 3000, nBase, bSync).adSeconds) /
                                  Median(Find(cases, OURS, 300, nBase, bSync).adSeconds);
            const std::string what = std::string("3000 pages' time over 300 pages', ") +
                                     (nBase == 0 ? "a new file" : "-a onto 1 page") +
                                     (bSync ? ", syncs on" : ", TIFF_SYNC=OFF");
            nMissed += PrintBar(what.c_str(), dScale, dScale <= kScaleBar, "at most 12x");
        }
    const double dAppend = Median(Find(cases, OURS, 30, kBigBase).adSeconds) /
                           Median(Find(cases, OURS, 30, 1).adSeconds);
    nMissed += PrintBar("30 pages onto 3000 pages over onto 1 page", dAppend, dAppend <= kAppendBar,
                        "at most 1.5x");
    return nMissed;
}

} // namespace

int RunHostRunsPart(const std::string &sDir, int nReps, bool bQuick) {
    const int nBig = bQuick ? kQuickBigBase : kBigBase;
    std::vector<RUNCASE> cases = MakeRunCases(bQuick, nBig);
    if (!MakeRunFiles(sDir, cases, nBig)) {
        std::fprintf(stderr, "bench: the host runs' inputs could not be made\n");
        return -1;
    }
    if (!TimeRunCases(sDir, cases, nReps))
        return -1;
    std::printf("\nevery host run's file decoded by libtiff, page by page, equal to its pages\n");
    PrintRunTable(cases, nReps, nBig);
    const int nMissed = bQuick ? 0 : PrintRunBars(cases);
    if (bQuick)
        std::printf("(a quick run: a %d-page file appended to, no bars)\n", nBig);
    for (const fs::directory_entry &entry : fs::directory_iterator(sDir))
        if (entry.path().filename().string().starts_with("pages-") ||
            entry.path().filename().string().starts_with("base-"))
            fs::remove(entry.path());
    return nMissed;
}
