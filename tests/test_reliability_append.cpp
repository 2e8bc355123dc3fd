// Appending never costs a page: pages appended to files that libtiff wrote, classic and BigTIFF,
// change only the old last link, and a process killed at any file size or in any phase of the job,
// or a disk that fills up, leaves every old page readable with the chain intact.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include "support/child.h"
#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/figures.h"

namespace {

struct BASEFILE {
    const char *pszName;
    bool bBigEndian;
    int nPages;
    uint16_t wCompression; // libtiff's encoder for the old pages
    bool bBigTiff = false;
};

constexpr BASEFILE kBases[] = {
    {"one_ii", false, 1, COMPRESSION_LZW},
    {"two_ii", false, 2, COMPRESSION_PACKBITS},
    {"one_mm", true, 1, COMPRESSION_NONE},
    {"two_mm", true, 2, COMPRESSION_ADOBE_DEFLATE},
    {"one_ii_big", false, 1, COMPRESSION_PACKBITS, true},
    {"two_mm_big", true, 2, COMPRESSION_LZW, true},
};

// A new page: its image and options.
struct NEWPAGE {
    const char *pszName;
    TESTIMAGE img;
    std::map<std::string, std::string> options;
};

std::vector<NEWPAGE> NewPages() {
    auto mix = [](int32_t x, int32_t y) { return static_cast<uint32_t>(x * 0x01F3A7 + y * 0x2B11 + (x ^ y)); };
    return {
        {"g4", MakeImage(37, 9, 1, mix), {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}, {"TIFF_ROWSPERSTRIP", "4"}}},
        {"g3_fill2", MakeImage(20, 6, 1, mix), {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}, {"TIFF_FILLORDER", "2"}}},
        {"lzw8", MakeImage(11, 7, 8, mix), {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "3"}}},
        {"raw24", MakeImage(9, 6, 24, mix), {{"TIFF_ROWSPERSTRIP", "2"}}},
        {"raw4", MakeImage(13, 5, 4, mix), {}},
    };
}

struct OLDFILE {
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<PAGEVIEW> pages;
    uint64_t qwLink; // where the old last link lies
    uint32_t dwLink; // and its bytes: 4, or 8 in a BigTIFF file
};

OLDFILE MakeBase(const BASEFILE &base, const std::string &path) {
    OLDFILE old{path, {}, {}, 0, 0};
    EXPECT_TRUE(
        WriteLibtiffPages(path, base.bBigEndian, base.nPages, base.wCompression, base.bBigTiff));
    old.bytes = ReadFileBytes(path);
    old.qwLink = LastLinkOffset(path, &old.dwLink);
    for (int i = 0; i < base.nPages; ++i) {
        PAGEVIEW page;
        EXPECT_TRUE(ReadPage(path, i, &page)) << base.pszName;
        old.pages.push_back(page);
    }
    return old;
}

void Restore(const OLDFILE &old) {
    std::ofstream(old.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(old.bytes.data()), static_cast<std::streamsize>(old.bytes.size()));
}

// Pages that libtiff finds, as tifffile counts them.
int CountPagesTifffile(const std::string &path) {
    std::string cmd = "/usr/bin/python3 -c 'import sys, tifffile; print(len(tifffile.TiffFile(sys.argv[1]).pages))' " + path;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    int n = -1;
    if (std::fscanf(pipe, "%d", &n) != 1)
        n = -1;
    pclose(pipe);
    return n;
}

// The old pages are all there, decoding as before: how many of them are not.
int CountLostPages(const OLDFILE &old) {
    int nLost = 0;
    for (size_t i = 0; i < old.pages.size(); ++i) {
        PAGEVIEW page;
        bool bSame = ReadPage(old.path, static_cast<int>(i), &page) &&
                     page.adwPixels == old.pages[i].adwPixels && page.dwWidth == old.pages[i].dwWidth;
        nLost += !bSame;
    }
    return nLost;
}

// Offsets below the old size at which the file now differs from the old bytes.
std::vector<uint64_t> ChangedOldBytes(const OLDFILE &old) {
    std::vector<uint8_t> now = ReadFileBytes(old.path);
    std::vector<uint64_t> changed;
    for (size_t i = 0; i < old.bytes.size(); ++i)
        if (i >= now.size() || now[i] != old.bytes[i])
            changed.push_back(i);
    return changed;
}

TEST(Reliability, AppendChangesOnlyTheOldLastLink) {
    uint32_t dwCases = 0, dwLost = 0;
    for (const BASEFILE &base : kBases) {
        for (NEWPAGE &page : NewPages()) {
            SCOPED_TRACE(std::string(base.pszName) + " + " + page.pszName);
            OLDFILE old = MakeBase(base, TempPath(std::string("append_") + base.pszName + page.pszName + ".tif"));
            BindTestHost();
            ASSERT_EQ(WriteImage(old.path, page.img, MakeOptions(page.options), {2}), 1);
            EXPECT_TRUE(ReportedErrors().empty());
            for (uint64_t qw : ChangedOldBytes(old))
                EXPECT_TRUE(qw >= old.qwLink && qw < old.qwLink + old.dwLink) << qw;
            EXPECT_EQ(CountPages(old.path), base.nPages + 1);
            EXPECT_EQ(CountPagesTifffile(old.path), base.nPages + 1);
            int nLost = CountLostPages(old);
            EXPECT_EQ(nLost, 0);
            PAGEVIEW added;
            ASSERT_TRUE(ReadPage(old.path, base.nPages, &added));
            for (int32_t y = 0; y < page.img.nHeight; ++y)
                for (int32_t x = 0; x < page.img.nWidth; ++x)
                    ASSERT_EQ(added.adwPixels[static_cast<size_t>(y * page.img.nWidth + x)],
                              ShownColor(page.img, x, y)) << x << "," << y;
            ++dwCases;
            dwLost += static_cast<uint32_t>(nLost);
        }
    }
    PrintFigures("append invariants: %u appends to libtiff files, %u old pages lost", dwCases, dwLost);
}

struct CRASHFIGURES {
    uint32_t dwCases = 0, dwKilled = 0, dwLost = 0;
};

// After a killed append: the old bytes all as they were (the link is written last), every old
// page decoding as before, and libtiff finding no page more.
void CheckKilledAppend(const OLDFILE &old, CRASHFIGURES *pFig) {
    EXPECT_TRUE(ChangedOldBytes(old).empty());
    EXPECT_EQ(CountPages(old.path), static_cast<int>(old.pages.size()));
    int nLost = CountLostPages(old);
    EXPECT_EQ(nLost, 0);
    pFig->dwLost += static_cast<uint32_t>(nLost);
    ++pFig->dwKilled;
}

// The append killed by SIGXFSZ at every file size from the old size to the finished one.
TEST(Reliability, AppendKilledAtEveryFileSizeLosesNoPage) {
    CRASHFIGURES fig;
    std::vector<NEWPAGE> pages = NewPages();
    for (size_t iBase = 0; iBase < std::size(kBases); ++iBase) {
        const BASEFILE &base = kBases[iBase];
        const NEWPAGE &page = pages[iBase % pages.size()];
        SCOPED_TRACE(std::string(base.pszName) + " + " + page.pszName);
        OLDFILE old = MakeBase(base, TempPath(std::string("crash_") + base.pszName + ".tif"));
        uint16_t hOptions = MakeOptions(page.options);
        BindTestHost();
        ASSERT_EQ(WriteImage(old.path, page.img, hOptions, {2}), 1);
        uint64_t qwFinished = ReadFileBytes(old.path).size();
        for (uint64_t qwLimit = old.bytes.size(); qwLimit <= qwFinished; ++qwLimit, ++fig.dwCases) {
            Restore(old);
            int nStatus = RunInChild([&] {
                std::signal(SIGXFSZ, SIG_DFL);
                rlimit r{static_cast<rlim_t>(qwLimit), static_cast<rlim_t>(qwLimit)};
                setrlimit(RLIMIT_FSIZE, &r);
                BindTestHost();
                _exit(WriteImage(old.path, page.img, hOptions, {2}) == 1 ? 0 : 1);
            });
            SCOPED_TRACE(qwLimit);
            if (qwLimit == qwFinished) {
                EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
                EXPECT_EQ(CountPages(old.path), base.nPages + 1);
                continue;
            }
            ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGXFSZ) << nStatus;
            CheckKilledAppend(old, &fig);
        }
    }
    PrintFigures("crash by size: %u file-size limits tried, %u appends killed, %u old pages lost",
                fig.dwCases, fig.dwKilled, fig.dwLost);
}

int nKillAtRow = -1;
int16_t KillAtRow(int16_t, int16_t, uint32_t) {
    if (nKillAtRow-- == 0)
        raise(SIGKILL);
    return 1;
}

// The append killed with SIGKILL after job begin, at every row (from inside the progress
// callback) and before job end.
TEST(Reliability, AppendKilledInEveryPhaseLosesNoPage) {
    CRASHFIGURES fig;
    std::vector<NEWPAGE> pages = NewPages();
    for (size_t iBase = 0; iBase < std::size(kBases); ++iBase) {
        const BASEFILE &base = kBases[iBase];
        const NEWPAGE &page = pages[(iBase + 1) % pages.size()];
        SCOPED_TRACE(std::string(base.pszName) + " + " + page.pszName);
        OLDFILE old = MakeBase(base, TempPath(std::string("kill_") + base.pszName + ".tif"));
        uint16_t hOptions = MakeOptions(page.options);
        // -1: right after job begin; 0 to height - 1: at that row; height: before job end;
        // height + 1: not at all, the job ends and adds its page.
        for (int nPoint = -1; nPoint <= page.img.nHeight + 1; ++nPoint, ++fig.dwCases) {
            SCOPED_TRACE(nPoint);
            Restore(old);
            int nStatus = RunInChild([&] {
                BindTestHost();
                uint16_t hJob = VLKDLBEGIN_WRITE(old.path.c_str(), page.img.Header(), hOptions, nullptr);
                if (nPoint < 0)
                    raise(SIGKILL);
                STATUSINFO status{};
                status.lTotal = page.img.nHeight;
                status.lStep = -1; // a report before every row
                status.lpfnProgress = KillAtRow;
                nKillAtRow = nPoint;
                for (int32_t y = 0; y < page.img.nHeight; ++y)
                    VLKDLWRITE_BLOCK(hJob, 1, 0, page.img.Row(y), &status);
                if (nPoint == page.img.nHeight)
                    raise(SIGKILL);
                _exit(VLKDLEND_WRITE(hJob, 0) == 1 ? 0 : 1);
            });
            if (nPoint > page.img.nHeight) {
                EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
                EXPECT_EQ(CountPages(old.path), base.nPages + 1);
                continue;
            }
            ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL);
            CheckKilledAppend(old, &fig);
        }
    }
    PrintFigures("kill -9: %u phases tried, %u appends killed, %u old pages lost", fig.dwCases,
                fig.dwKilled, fig.dwLost);
}

// A small tmpfs mounted for one test, when the test may mount (as root).
struct SMALLDISK {
    std::string sDir;
    bool bMounted = false;
    explicit SMALLDISK(const std::string &dir) : sDir(dir) {
        ::mkdir(sDir.c_str(), 0700);
        bMounted = ::mount("tmpfs", sDir.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SMALLDISK() {
        if (bMounted)
            ::umount(sDir.c_str());
        ::rmdir(sDir.c_str());
    }
    uint64_t FreeBytes() const {
        struct statvfs st {};
        ::statvfs(sDir.c_str(), &st);
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
};

// Fills the disk up to dwLeave free bytes.
void FillDisk(const SMALLDISK &disk, uint64_t qwLeave) {
    uint64_t qwFill = disk.FreeBytes() - qwLeave;
    std::vector<char> zeros(static_cast<size_t>(qwFill), 0);
    std::ofstream(disk.sDir + "/filler", std::ios::binary).write(zeros.data(), static_cast<std::streamsize>(qwFill));
}

// A disk that fills up during the job: the job fails visibly (code 2 or 3, once), a new file is
// removed, an old file keeps its bytes.
TEST(Reliability, FullDiskIsReportedAndLosesNoPage) {
    SMALLDISK disk(TempPath("smalldisk"));
    if (!disk.bMounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    TESTIMAGE img = MakeImage(150, 200, 8, [](int32_t x, int32_t y) { return uint32_t(x * y + x) & 0xFF; });
    uint32_t dwCases = 0, dwFailed = 0, dwLost = 0;
    const uint64_t qwPage = 4096;
    for (bool bAppend : {false, true}) {
        std::string path = disk.sDir + "/page.tif";
        OLDFILE old;
        if (bAppend)
            old = MakeBase(kBases[3], path);
        for (uint64_t qwLeave = 0; qwLeave <= 9 * qwPage; qwLeave += qwPage, ++dwCases) {
            SCOPED_TRACE(testing::Message() << (bAppend ? "append" : "new") << " leave " << qwLeave);
            if (bAppend)
                Restore(old);
            else
                std::remove(path.c_str());
            FillDisk(disk, qwLeave);
            BindTestHost();
            int nResult = WriteImage(path, img, MakeOptions({{"TIFF_ROWSPERSTRIP", "16"}}), {5});
            std::remove((disk.sDir + "/filler").c_str());
            if (nResult == 1) {
                EXPECT_TRUE(ReportedErrors().empty());
                // An old file's last disk page may hold some of the new bytes.
                EXPECT_GE(qwLeave + (bAppend ? qwPage : 0), uint64_t{150 * 200});
                continue;
            }
            ++dwFailed;
            ASSERT_EQ(ReportedErrors().size(), 1u);
            EXPECT_TRUE(ReportedErrors()[0].wCode == 2 || ReportedErrors()[0].wCode == 3);
            bool bKept = bAppend ? ReadFileBytes(path) == old.bytes && CountLostPages(old) == 0
                                 : !std::ifstream(path).good();
            EXPECT_TRUE(bKept);
            dwLost += !bKept;
        }
    }
    EXPECT_GT(dwFailed, 0u);
    PrintFigures("full disk: %u jobs on a filling tmpfs, %u failed visibly, %u files damaged",
                dwCases, dwFailed, dwLost);
}

} // namespace
