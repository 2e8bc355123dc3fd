// Runs of jobs on one file, classic or BigTIFF: the pages reach the file only at the run's end,
// with one link and two syncs; a run taken back leaves the file's bytes as they were; a job of
// the run that fails takes back only its own page; another thread's job waits for the run's end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/faults.h"
#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/tiffwalk.h"

namespace {

TESTIMAGE Page(int32_t nPattern) {
    return MakeImage(11, 4, nPattern % 2 == 0 ? 8 : 1, [nPattern](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * 3 + y * 7 + nPattern) % (nPattern % 2 == 0 ? 256 : 2);
    });
}

// The pages that the patterns made, after the file's first nSkip pages, and no more.
void ExpectPages(const std::string &path, int nSkip, const std::vector<int32_t> &patterns) {
    std::vector<TESTIMAGE> images;
    for (int32_t nPattern : patterns)
        images.push_back(Page(nPattern));
    std::string why;
    EXPECT_TRUE(ShowsImages(path, nSkip, images, &why)) << why;
}

// In classic and BigTIFF files: a new file takes the form that its first page's job asks for,
// and the run's later pages take it whatever theirs ask.
TEST(Runs, PagesReachTheFileOnlyAtTheEndWithOneLinkAndTwoSyncs) {
    BindTestHost();
    for (bool bBig : {false, true}) {
        for (bool bNew : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (bBig ? "BigTIFF" : "classic") << (bNew ? ", new" : ", old"));
            const std::string path = TempPath(bNew ? "run_new.tif" : "run_old.tif");
            std::remove(path.c_str());
            const int nOld = bNew ? 0 : 2;
            if (!bNew) {
                ASSERT_TRUE(WriteLibtiffPages(path, false, nOld, 5, bBig));
            }
            const std::vector<uint8_t> before = bNew ? std::vector<uint8_t>{} : ReadFileBytes(path);
            ClearFileFault();
            const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
            ASSERT_NE(hRun, 0);
            const uint32_t dwWalkReads = CountFileOps(FILEOP_READ);
            std::vector<int32_t> patterns;
            EXPECT_EQ(VLKDLRUN_PAGE(hRun, nullptr), 0u);
            for (int32_t nPattern = 1; nPattern <= 5; ++nPattern) {
                const char *pszForm = (nPattern == 1) == bBig ? "ON" : "OFF";
                ASSERT_EQ(
                    WriteImage(path, Page(nPattern), MakeOptions({{"TIFF_BIGTIFF", pszForm}})), 1);
                patterns.push_back(nPattern);
                uint32_t dwPage = 0;
                const uint64_t qwIfd = VLKDLRUN_PAGE(hRun, &dwPage);
                EXPECT_EQ(dwPage, static_cast<uint32_t>(nOld + nPattern));
                ASSERT_NE(qwIfd, 0u);
                if (!bNew) {
                    // The page's own directory, which no link of the file reaches yet.
                    PAGEVIEW page;
                    ASSERT_TRUE(ReadPageAt(path, qwIfd, &page));
                    EXPECT_EQ(page.adwPixels[5], ShownColor(Page(nPattern), 5, 0));
                    // Nothing that the file showed has changed: the old pages still end its chain.
                    const std::vector<uint8_t> now = ReadFileBytes(path);
                    EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin())) << nPattern;
                    EXPECT_EQ(CountPages(path), nOld);
                }
            }
            // The jobs neither walked nor synced: the run did it once for all.
            EXPECT_EQ(CountFileOps(FILEOP_READ), dwWalkReads);
            EXPECT_EQ(CountFileOps(FILEOP_SYNC), 0u);
            EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 1);
            EXPECT_EQ(CountFileOps(FILEOP_SYNC), bNew ? 3u : 2u)
                << "a new file's folder is synced too";
            ExpectPages(path, nOld, patterns);
            EXPECT_EQ(IsBigTiff(ReadFileBytes(path)), bBig);
            EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 0) << "a run ends once";
            // The next job of the process takes the run's end from the memo.
            ClearFileFault();
            ASSERT_EQ(WriteImage(path, Page(6), MakeOptions({})), 1);
            EXPECT_EQ(CountFileOps(FILEOP_READ), 1u);
            patterns.push_back(6);
            ExpectPages(path, nOld, patterns);
        }
    }
}

TEST(Runs, ARunTakenBackLeavesTheFileAsItWas) {
    BindTestHost();
    for (int nCase = 0; nCase < 4; ++nCase) {
        const bool bNew = nCase % 2 == 1, bBig = nCase >= 2;
        SCOPED_TRACE(testing::Message()
                     << (bBig ? "BigTIFF" : "classic") << (bNew ? ", new" : ", old"));
        const std::string path = TempPath("run_back.tif");
        std::remove(path.c_str());
        if (!bNew) {
            ASSERT_TRUE(WriteLibtiffPages(path, true, 3, 1, bBig));
        }
        const std::vector<uint8_t> before = bNew ? std::vector<uint8_t>{} : ReadFileBytes(path);
        const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
        ASSERT_NE(hRun, 0);
        for (int32_t nPattern = 1; nPattern <= 3; ++nPattern)
            ASSERT_EQ(WriteImage(path, Page(nPattern),
                                 MakeOptions({{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}})),
                      1);
        EXPECT_EQ(VLKDLEND_RUN(hRun, 0), 1);
        if (bNew)
            EXPECT_FALSE(std::ifstream(path).good()) << "the run's new file is removed";
        else
            EXPECT_EQ(ReadFileBytes(path), before);
    }
}

TEST(Runs, AFailedJobTakesBackOnlyItsOwnPage) {
    BindTestHost();
    const std::string path = TempPath("run_fault.tif");
    std::remove(path.c_str());
    ASSERT_TRUE(WriteLibtiffPages(path, false, 1, 1));
    const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
    ASSERT_NE(hRun, 0);
    ASSERT_EQ(WriteImage(path, Page(1), MakeOptions({})), 1);
    ASSERT_EQ(WriteImage(path, Page(2), MakeOptions({})), 1);
    SetFileFault(FILEOP_WRITE, 1, FAULT_FAIL);
    EXPECT_EQ(WriteImage(path, Page(3), MakeOptions({})), 0);
    ClearFileFault();
    ASSERT_EQ(WriteImage(path, Page(4), MakeOptions({})), 1);
    EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 1);
    ExpectPages(path, 1, {1, 2, 4});
}

// A job of the run that adds no page, ended before its first row or failed at its second write
// (its strips, or its directory), as the run's first page or after one: the run goes on, and its file is byte for byte
// the file of the same run without that job, a new file (unnamed until the run's end) as an old
// one, classic and BigTIFF.
TEST(Runs, AJobThatAddsNoPageLeavesTheRunAsWithoutIt) {
    auto run = [](const std::string &path, bool bBig, int nOld, int nBadAt, bool bRows) {
        BindTestHost();
        std::remove(path.c_str());
        if (nOld != 0) {
            EXPECT_TRUE(WriteLibtiffPages(path, true, nOld, 1, bBig));
        }
        const uint16_t hOptions = MakeOptions({{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}});
        const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), hOptions);
        EXPECT_NE(hRun, 0);
        for (int32_t nPattern = 1; nPattern <= 3; ++nPattern) {
            if (nPattern == nBadAt && bRows) {
                SetFileFault(FILEOP_WRITE, 2, FAULT_FAIL);
                EXPECT_EQ(WriteImage(path, Page(9), hOptions), 0);
                ClearFileFault();
                EXPECT_EQ(ReportedErrors().size(), 1u);
                BindTestHost();
            } else if (nPattern == nBadAt) {
                uint32_t dwReply = 0;
                const uint16_t hJob =
                    VLKDLBEGIN_WRITE(path.c_str(), Page(9).Header(), hOptions, &dwReply);
                EXPECT_NE(hJob, 0);
                EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
            }
            EXPECT_EQ(WriteImage(path, Page(nPattern), hOptions), 1) << nPattern;
        }
        EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 1);
        EXPECT_TRUE(ReportedErrors().empty());
        return ReadFileBytes(path);
    };
    for (int nCase = 0; nCase < 16; ++nCase) {
        const bool bBig = nCase % 2 == 1, bRows = nCase / 2 % 2 == 1;
        const int nOld = nCase / 4 % 2 == 1 ? 2 : 0, nBadAt = nCase / 8 + 1;
        SCOPED_TRACE(testing::Message() << (bBig ? "BigTIFF" : "classic") << (nOld ? ", old" : ", new")
                                        << (bRows ? ", failed at a write" : ", ended without rows")
                                        << " before page " << nBadAt);
        const std::string path = TempPath("run_nopage.tif"), plain = TempPath("run_plain.tif");
        const std::vector<uint8_t> got = run(path, bBig, nOld, nBadAt, bRows);
        EXPECT_EQ(got, run(plain, bBig, nOld, 0, false));
        ExpectPages(path, nOld, {1, 2, 3});
        EXPECT_EQ(IsBigTiff(got), bBig);
    }
}

// A commit that fails at one of its steps: the run's end reports it (error 3, once) and takes
// the run back, an old file to its bytes exactly, a new file removed; the next job then adds its
// page as it would have without the run.
TEST(Runs, AFailedCommitLeavesTheFileAsItWas) {
    struct COMMITFAULT {
        const char *pszStep;
        FILEOP nOp;
        uint32_t dwNth;
        bool bNewFileOnly; // a step that only the commit of a new file takes
    };
    static constexpr COMMITFAULT kFaults[] = {
        {"first sync", FILEOP_SYNC, 1, false},  {"link write", FILEOP_WRITE, 1, false},
        {"second sync", FILEOP_SYNC, 2, false}, {"folder sync", FILEOP_SYNC, 3, true},
        {"close", FILEOP_CLOSE, 1, false},
    };
    BindTestHost();
    for (const COMMITFAULT &fault : kFaults) {
        // None, little-endian, big-endian; classic, then BigTIFF.
        for (int nOldFile = 0; nOldFile < 6; ++nOldFile) {
            const bool bBig = nOldFile >= 3;
            if (fault.bNewFileOnly && nOldFile % 3 != 0)
                continue;
            SCOPED_TRACE(testing::Message() << fault.pszStep << ", old file " << nOldFile);
            const std::string path = TempPath("run_commit.tif");
            const int nOld = nOldFile % 3 == 0 ? 0 : 2;
            if (nOld != 0) {
                ASSERT_TRUE(WriteLibtiffPages(path, nOldFile % 3 == 2, nOld, 5, bBig));
            }
            const std::vector<uint8_t> before = ReadFileBytes(path);
            const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
            ASSERT_NE(hRun, 0);
            for (int32_t nPattern = 1; nPattern <= 3; ++nPattern)
                ASSERT_EQ(WriteImage(path, Page(nPattern),
                                     MakeOptions({{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}})),
                          1);
            BindTestHost();
            SetFileFault(fault.nOp, fault.dwNth, FAULT_FAIL);
            EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 0);
            ClearFileFault();
            ASSERT_EQ(ReportedErrors().size(), 1u);
            EXPECT_EQ(ReportedErrors()[0].wCode, 3);
            if (nOld == 0)
                EXPECT_FALSE(std::ifstream(path).good()) << "the run's new file is removed";
            else
                EXPECT_EQ(ReadFileBytes(path), before);
            ASSERT_EQ(
                WriteImage(path, Page(4), MakeOptions({{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}})), 1);
            ExpectPages(path, nOld, {4});
            EXPECT_EQ(IsBigTiff(ReadFileBytes(path)), bBig);
        }
    }
}

TEST(Runs, AnotherThreadsJobWaitsForTheRunsEnd) {
    BindTestHost();
    const std::string path = TempPath("run_wait.tif");
    std::remove(path.c_str());
    ASSERT_TRUE(WriteLibtiffPages(path, false, 1, 1));
    const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
    ASSERT_NE(hRun, 0);
    ASSERT_EQ(WriteImage(path, Page(1), MakeOptions({})), 1);
    int nOther = 0;
    std::thread other([&] {
        BindTestHost();
        nOther = WriteImage(path, Page(9), MakeOptions({{"TIFF_LOCK_WAIT", "20"}}));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(WriteImage(path, Page(2), MakeOptions({})), 1);
    EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 1);
    other.join();
    EXPECT_EQ(nOther, 1);
    ExpectPages(path, 1, {1, 2, 9});
}

TEST(Runs, HandlesAndSecondRunsAreRefused) {
    BindTestHost();
    const std::string path = TempPath("run_twice.tif");
    std::remove(path.c_str());
    EXPECT_EQ(VLKDLEND_RUN(0, 1), 0);
    EXPECT_EQ(VLKDLRUN_PAGE(0, nullptr), 0u);
    EXPECT_EQ(VLKDLBEGIN_RUN(nullptr, 0), 0);
    const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
    ASSERT_NE(hRun, 0);
    EXPECT_EQ(VLKDLBEGIN_RUN(path.c_str(), MakeOptions({})), 0);
    // An open job of the run keeps the run from ending and from taking a second job.
    const TESTIMAGE img = Page(1);
    uint32_t dwReply = 0;
    const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions({}), &dwReply);
    ASSERT_NE(hJob, 0);
    EXPECT_EQ(VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions({}), &dwReply), 0);
    EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 0);
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, static_cast<uint16_t>(img.nHeight), static_cast<int16_t>(img.dwStride),
                               img.abBits.data(), nullptr),
              VAVEVAR_BLOCK_DONE);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    EXPECT_EQ(VLKDLEND_RUN(hRun, 1), 1);
    ExpectPages(path, 0, {1});
}

} // namespace
