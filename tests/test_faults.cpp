// Output faults swept over every write, seek and close of a job, for a new file and for an
// append: each failure reaches the host once, nothing after it is reported as success, and no
// page that a file held is lost. Short writes are completed and change nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/faults.h"
#include "support/jobs.h"
#include "support/pageview.h"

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
        for (FILEOP nOp : {FILEOP_WRITE, FILEOP_SEEK, FILEOP_CLOSE}) {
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
    std::printf("fault sweep: %u faults injected, %u jobs failed visibly, %u files changed\n",
                dwCases, dwFailures, dwLost);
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
