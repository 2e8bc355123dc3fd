// Output faults swept over every write, seek, sync and close of a job, for a new file and for an
// append: each failure reaches the host once, nothing after it is reported as success, and no
// page that a file held is lost. Short writes are completed and change nothing. One failed
// write in the middle of a large image ends the job's output at the block that met it. A page
// taken back after a failed close is taken back under the file's lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/faults.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "support/figures.h"

namespace {

struct FAULTRUN {
    int nResult;
    std::vector<ERRORREPORT> errors;
};

const TESTIMAGE &SweepImage() {
    static const TESTIMAGE img = MakeImage(150, 90, 8, [](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * y + x / 3) & 0xFF;
    });
    return img;
}

// Runs the job with the fault armed; the image is passed in blocks of 7 rows.
FAULTRUN RunWithFault(const std::string &path, FILEOP nOp, uint32_t dwNth, FAULTKIND nKind) {
    BindTestHost();
    SetFileFault(nOp, dwNth, nKind);
    int nResult = WriteImage(path, SweepImage(), MakeOptions({{"TIFF_ROWSPERSTRIP", "11"}}), {7});
    ClearFileFault();
    return {nResult, ReportedErrors()};
}

uint32_t CountOps(const std::string &path, FILEOP nOp) {
    BindTestHost();
    ClearFileFault();
    WriteImage(path, SweepImage(), MakeOptions({{"TIFF_ROWSPERSTRIP", "11"}}), {7});
    return CountFileOps(nOp);
}

void MakeBasePage(const std::string &path) {
    std::remove(path.c_str());
    BindTestHost();
    ASSERT_EQ(WriteImage(path, MakeImage(5, 4, 24, [](int32_t x, int32_t y) { return uint32_t(x * 40 + y); }),
                         MakeOptions({})), 1);
}

TEST(Faults, EveryFailureIsReportedOnceAndLosesNoPage) {
    uint32_t dwCases = 0, dwFailures = 0, dwLost = 0;
    for (bool bAppend : {false, true}) {
        std::string path = TempPath(bAppend ? "fault_append.tif" : "fault_new.tif");
        std::string reference = TempPath("fault_reference.tif");
        if (bAppend)
            MakeBasePage(reference);
        std::vector<uint8_t> before = ReadFileBytes(reference);
        for (FILEOP nOp : {FILEOP_WRITE, FILEOP_SEEK, FILEOP_SYNC, FILEOP_CLOSE}) {
            if (bAppend)
                MakeBasePage(path);
            else
                std::remove(path.c_str());
            uint32_t dwOps = CountOps(path, nOp);
            ASSERT_GT(dwOps, 0u);
            for (uint32_t k = 1; k <= dwOps; ++k, ++dwCases) {
                if (bAppend)
                    MakeBasePage(path);
                else
                    std::remove(path.c_str());
                FAULTRUN run = RunWithFault(path, nOp, k, FAULT_FAIL);
                SCOPED_TRACE(testing::Message() << (bAppend ? "append" : "new") << " op " << int(nOp)
                                                << " k " << k);
                ASSERT_EQ(run.errors.size(), 1u);
                EXPECT_TRUE(run.errors[0].wCode >= 1 && run.errors[0].wCode <= 3);
                EXPECT_NE(run.nResult, 1);
                dwFailures += run.nResult != 1;
                bool bKept = bAppend ? ReadFileBytes(path) == before : !std::ifstream(path).good();
                EXPECT_TRUE(bKept);
                dwLost += !bKept;
            }
        }
    }
    PrintFigures("fault sweep: %u faults injected, %u jobs failed visibly, %u files changed",
                dwCases, dwFailures, dwLost);
}

// What one block call of a job did: its result, and the writes, file size and errors after it.
struct BLOCKSTEP {
    int nResult;
    uint32_t dwWrites;
    uintmax_t qwSize;
    size_t nErrors;
};

struct BLOCKRUN {
    uint32_t dwWritesAtBegin = 0;
    std::vector<BLOCKSTEP> steps;
    int nEnd = -1;
};

// Four megabytes of uncompressed rows: several output buffers' worth.
const TESTIMAGE &LargeImage() {
    static const TESTIMAGE img = MakeImage(1000, 4000, 8, [](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * 3 + y * 5 + x / 7) & 0xFF;
    });
    return img;
}

// Runs the large image in blocks of 40 rows, with the fault armed before job begin when dwNth
// is not 0, noting what each block call did.
BLOCKRUN RunInBlocks(const std::string &path, uint32_t dwNth) {
    constexpr int32_t kBlockRows = 40;
    const TESTIMAGE &img = LargeImage();
    BLOCKRUN run;
    BindTestHost();
    if (dwNth != 0)
        SetFileFault(FILEOP_WRITE, dwNth, FAULT_FAIL);
    else
        ClearFileFault();
    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions({}), nullptr);
    EXPECT_NE(hJob, 0);
    run.dwWritesAtBegin = CountFileOps(FILEOP_WRITE);
    for (int32_t nTop = 0; nTop < img.nHeight; nTop += kBlockRows) {
        int nResult = VLKDLWRITE_BLOCK(hJob, kBlockRows, static_cast<int16_t>(img.dwStride),
                                       img.Row(nTop + kBlockRows - 1), nullptr);
        // A new file has no name before its page is whole: its size under the name is none.
        std::error_code error;
        const uint64_t qwSize = std::filesystem::file_size(path, error);
        run.steps.push_back({nResult, CountFileOps(FILEOP_WRITE), error ? 0 : qwSize,
                             ReportedErrors().size()});
    }
    run.nEnd = VLKDLEND_WRITE(hJob, 0);
    ClearFileFault();
    return run;
}

// The block call whose first write is the second buffer flush of the image, and the number of
// that write counted from job begin; the flushes of later blocks and of job end follow it.
std::pair<size_t, uint32_t> SecondFlushingBlock(const BLOCKRUN &clean) {
    uint32_t dwBefore = clean.dwWritesAtBegin;
    std::vector<size_t> aiFlushing;
    for (size_t i = 0; i < clean.steps.size(); ++i) {
        if (clean.steps[i].dwWrites > dwBefore)
            aiFlushing.push_back(i);
        dwBefore = clean.steps[i].dwWrites;
    }
    EXPECT_GE(aiFlushing.size(), 3u);
    size_t iBlock = aiFlushing.at(1);
    return {iBlock, clean.steps[iBlock - 1].dwWrites + 1};
}

TEST(Faults, OneFailedFlushMidImageEndsTheOutput) {
    for (bool bAppend : {false, true}) {
        SCOPED_TRACE(bAppend ? "append" : "new");
        std::string path = TempPath(bAppend ? "midflush_append.tif" : "midflush_new.tif");
        if (bAppend)
            MakeBasePage(path);
        std::vector<uint8_t> before = ReadFileBytes(path);
        BLOCKRUN clean = RunInBlocks(path, 0);
        ASSERT_EQ(clean.nEnd, 1);
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, bAppend ? 1 : 0, &page));
        std::vector<uint32_t> adwShown;
        for (int32_t y = 0; y < LargeImage().nHeight; ++y)
            for (int32_t x = 0; x < LargeImage().nWidth; ++x)
                adwShown.push_back(ShownColor(LargeImage(), x, y));
        ASSERT_TRUE(page.adwPixels == adwShown);
        auto [iBlock, dwNth] = SecondFlushingBlock(clean);

        if (bAppend)
            MakeBasePage(path);
        else
            std::remove(path.c_str());
        BLOCKRUN run = RunInBlocks(path, dwNth);
        for (size_t i = 0; i < iBlock; ++i) {
            EXPECT_EQ(run.steps[i].nResult, 1) << i;
            EXPECT_EQ(run.steps[i].nErrors, 0u) << i;
        }
        EXPECT_EQ(run.steps[iBlock].nResult, 0);
        EXPECT_EQ(run.steps[iBlock].nErrors, 1u);
        for (size_t i = iBlock + 1; i < run.steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(run.steps[i].nResult, 0);
            EXPECT_EQ(run.steps[i].dwWrites, run.steps[iBlock].dwWrites);
            EXPECT_EQ(run.steps[i].qwSize, run.steps[iBlock].qwSize);
            EXPECT_EQ(run.steps[i].nErrors, 1u);
        }
        EXPECT_EQ(run.nEnd, 0);
        ASSERT_EQ(ReportedErrors().size(), 1u);
        EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_WRITE);
        if (bAppend)
            EXPECT_EQ(ReadFileBytes(path), before);
        else
            EXPECT_FALSE(std::ifstream(path).good());
    }
}

// Another writer that comes while a job takes its page back.
struct RIVAL {
    std::string sPath;
    bool bRan = false;
    int nResult = 0;
    std::vector<ERRORREPORT> errors;
};

// Runs the rival's whole job, waiting for no lock, in a thread of its own, as the job that is
// taking its page back puts the old last link's zero back.
void RunRival(const FILECHANGE &change, void *lpContext) {
    auto *pRival = static_cast<RIVAL *>(lpContext);
    const bool bZeroLink = change.nKind == CHANGE_WRITE && change.dwBytes == 4 &&
                           (change.lpBytes[0] | change.lpBytes[1] | change.lpBytes[2] | change.lpBytes[3]) == 0;
    if (pRival->bRan || !bZeroLink)
        return;
    pRival->bRan = true;
    std::thread([pRival] {
        BindTestHost();
        pRival->nResult = WriteImage(pRival->sPath, SweepImage(), MakeOptions({{"TIFF_LOCK_WAIT", "0"}}));
        pRival->errors = ReportedErrors();
    }).join();
}

// A close that fails after the page was linked lets the file's lock go: the job opens the file
// again to take its page back, and must hold the lock for it, so that a writer that comes
// meanwhile is kept out rather than having its page cut off with the job's.
TEST(Faults, ATakeBackAfterAFailedCloseHoldsTheLock) {
    RIVAL rival;
    rival.sPath = TempPath("close_rival.tif");
    MakeBasePage(rival.sPath);
    const std::vector<uint8_t> before = ReadFileBytes(rival.sPath);
    BindTestHost();
    const TESTIMAGE &img = SweepImage();
    const uint16_t hJob = VLKDLBEGIN_WRITE(rival.sPath.c_str(), img.Header(), MakeOptions({}), nullptr);
    ASSERT_NE(hJob, 0);
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, uint16_t(img.nHeight), int16_t(img.dwStride), img.abBits.data(), nullptr),
              VAVEVAR_BLOCK_DONE);
    SetFileFault(FILEOP_CLOSE, 1, FAULT_FAIL);
    SetFileRecorder(RunRival, &rival);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 0);
    SetFileRecorder(nullptr, nullptr);
    ClearFileFault();
    ASSERT_TRUE(rival.bRan);
    EXPECT_EQ(rival.nResult, -1) << "the rival began while the page was taken back";
    ASSERT_EQ(rival.errors.size(), 1u);
    EXPECT_EQ(rival.errors[0].wCode, VAVEVAR_ERR_OPEN);
    EXPECT_EQ(ReadFileBytes(rival.sPath), before);
}

TEST(Faults, ShortWritesAreCompleted) {
    std::string clean = TempPath("short_clean.tif");
    uint32_t dwWrites = CountOps(clean, FILEOP_WRITE);
    std::vector<uint8_t> expected = ReadFileBytes(clean);
    std::string path = TempPath("short.tif");
    for (uint32_t k = 1; k <= dwWrites; ++k) {
        std::remove(path.c_str());
        FAULTRUN run = RunWithFault(path, FILEOP_WRITE, k, FAULT_SHORT);
        EXPECT_EQ(run.nResult, 1) << k;
        EXPECT_TRUE(run.errors.empty()) << k;
        EXPECT_EQ(ReadFileBytes(path), expected) << k;
    }
}

} // namespace
