// Strip-parallel coding ("TIFF_THREADS"): for every scheme, depth and strip plan, and every way
// of cutting the rows into blocks, the file is byte for byte the one that one coder writes; a
// stop at a row leaves the job as one coder's job stopped there; a failed write is reported once
// and loses no page; strips too large for the pool's memory are coded alone.
#include <gtest/gtest.h>

#include <fstream>

#include "filter/job.h"
#include "fuzz/targets.h"
#include "platform/faults.h"
#include "platform/threads.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "support/shownpage.h"

namespace {

using OPTIONS = std::map<std::string, std::string>;

// Every page with strips to share goes to workers, however quickly one coder would code it.
class Strips : public testing::Test {
  protected:
    void SetUp() override { SetMinParallelNs(0); }
    void TearDown() override { ResetMinParallelNs(); }
};

OPTIONS With(OPTIONS options, const OPTIONS &more) {
    for (const auto &[key, value] : more)
        options[key] = value;
    return options;
}

// A page of some hundreds of kilobytes, enough for the job to start workers: smooth areas and
// noise, so every coder meets runs and changes.
TESTIMAGE PageFor(uint16_t wBits) {
    const int32_t nWidth = wBits == 1 ? 3001 : wBits == 4 ? 1201 : wBits == 8 ? 701 : 333;
    return MakeImage(nWidth, 411, wBits, [wBits](int32_t x, int32_t y) -> uint32_t {
        const uint32_t noise = (uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u) >> 27;
        const uint32_t v = uint32_t(x / 5 + y / 3) + (noise < 3 ? noise * 37 : 0);
        switch (wBits) {
        case 1: return ((x / 9 + y / 13) % 3 == 0) ^ (noise == 0);
        case 4: return v & 0x0F;
        case 8: return v & 0xFF;
        default: return (v & 0xFF) << 16 | (uint32_t(x * 3) & 0xFF) << 8 | ((uint32_t(y) + noise) & 0xFF);
        }
    });
}

// Writes a new file at path (which TempPath made fresh) and returns its bytes.
std::vector<uint8_t> Write(const std::string &path, const TESTIMAGE &img, const OPTIONS &options,
                           const std::vector<uint16_t> &blocks) {
    BindTestHost();
    std::remove(path.c_str());
    EXPECT_EQ(WriteImage(path, img, MakeOptions(options), blocks), 1) << path;
    EXPECT_TRUE(ReportedErrors().empty()) << path;
    return ReadFileBytes(path);
}

TEST_F(Strips, EveryThreadCountWritesTheSameBytes) {
    std::vector<CODING> codings = Codings();
    codings.push_back({"lzw8_predictor_rows1", 8, {{"COMPRESS", "ON"}, {"TIFF_PREDICTOR", "2"}, {"TIFF_ROWSPERSTRIP", "1"}}});
    codings.push_back({"g3_rows7_fill2", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}, {"TIFF_ROWSPERSTRIP", "7"}, {"TIFF_FILLORDER", "2"}}});
    codings.push_back({"g4_rows40", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}, {"TIFF_ROWSPERSTRIP", "40"}}});
    const std::vector<std::vector<uint16_t>> splits = {{}, {1}, {5, 64, 3}};
    const uint32_t nPoolsBefore = CountStripPools();
    for (const CODING &coding : codings) {
        SCOPED_TRACE(coding.pszName);
        const TESTIMAGE img = PageFor(coding.wBits);
        const std::string path = TempPath("alone.tif"), threaded = TempPath("threads.tif");
        const std::vector<uint8_t> alone = Write(path, img, coding.options, {});
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, 0, &page));
        EXPECT_TRUE(PageShowsImage(page, img));
        for (const char *threads : {"1", "2", "3", "8", "AUTO"}) {
            for (const std::vector<uint16_t> &blocks : splits) {
                SCOPED_TRACE(testing::Message() << threads << " threads, blocks of "
                                                << (blocks.empty() ? 0 : blocks[0]));
                EXPECT_EQ(Write(threaded, img, With(coding.options, {{"TIFF_THREADS", threads}}), blocks),
                          alone);
            }
        }
    }
    // Every coding but the uncompressed ones, each thread count above 1, three splits.
    const size_t nCounts = ProcessorsAvailable() > 1 ? 4 : 3;
    EXPECT_GE(CountStripPools() - nPoolsBefore, (codings.size() - 4) * nCounts * 3);
}

// Group 4 may code a row to seven times its bytes, so a slot holds room for that beside the rows:
// strips of 4 MB of rows need 33 MB a slot, too much for two in the pool's 64 MB, and the job
// codes alone; strips of 256 KB share. Both write one coder's bytes.
TEST_F(Strips, SlotsCountTheRoomForCodedBytesAgainstTheirBound) {
    const TESTIMAGE img = MakeImage(8192, 8193, 1, [](int32_t x, int32_t y) -> uint32_t {
        return (x / 64 + y / 64) % 5 == 0;
    });
    for (const auto &[pszRows, bShared] : {std::pair{"4096", false}, std::pair{"256", true}}) {
        SCOPED_TRACE(pszRows);
        const OPTIONS g4 = {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}, {"TIFF_ROWSPERSTRIP", pszRows},
                            {"TIFF_SYNC", "OFF"}};
        const std::vector<uint8_t> alone = Write(TempPath("bound_alone.tif"), img, g4, {});
        const uint32_t nPoolsBefore = CountStripPools();
        EXPECT_EQ(Write(TempPath("bound_threads.tif"), img, With(g4, {{"TIFF_THREADS", "8"}}), {}), alone);
        EXPECT_EQ(CountStripPools() - nPoolsBefore, bShared ? 1u : 0u);
    }
}

// The progress callback stops the job after nStopAt calls; the job is then ended.
struct STOPPER {
    int nCalls = 0, nStopAt = 0;
};
thread_local STOPPER stopper;

int16_t StopAfter(int16_t, int16_t, uint32_t) { return ++stopper.nCalls >= stopper.nStopAt ? 0 : 1; }

std::vector<uint8_t> WriteStopped(const std::string &path, const TESTIMAGE &img, const OPTIONS &options,
                                  int nStopAt, std::vector<int> *pCalls) {
    BindTestHost();
    std::remove(path.c_str());
    stopper = STOPPER{0, nStopAt};
    STATUSINFO status{};
    status.lTotal = int32_t(img.dwStride) * img.nHeight;
    status.lStep = int32_t(img.dwStride) * 3; // a report every three or four rows
    status.lpfnProgress = StopAfter;
    EXPECT_EQ(WriteImage(path, img, MakeOptions(options), {9}, &status), 1) << path;
    pCalls->push_back(stopper.nCalls);
    return ReadFileBytes(path);
}

TEST_F(Strips, AStopLeavesTheJobAsOneCoderLeavesIt) {
    const TESTIMAGE img = PageFor(8);
    const OPTIONS lzw = {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "10"}};
    // Stops inside a strip, at a strip's end and near the image's end.
    for (int nStopAt : {5, 33, 70, 100}) {
        SCOPED_TRACE(nStopAt);
        std::vector<int> calls;
        const std::string one = TempPath("stop_alone.tif"), many = TempPath("stop_threads.tif");
        const std::vector<uint8_t> alone = WriteStopped(one, img, lzw, nStopAt, &calls);
        const std::vector<uint8_t> threaded =
            WriteStopped(many, img, With(lzw, {{"TIFF_THREADS", "4"}}), nStopAt, &calls);
        EXPECT_EQ(threaded, alone);
        EXPECT_EQ(calls[0], calls[1]);
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(many, 0, &page));
        EXPECT_LT(page.dwHeight, uint32_t(img.nHeight));
        EXPECT_GT(page.dwHeight, 0u);
    }
}

TEST_F(Strips, AFailedWriteIsReportedOnceAndLosesNoPage) {
    const TESTIMAGE img = PageFor(24);
    const OPTIONS options = {{"COMPRESS", "ON"}, {"TIFF_THREADS", "4"}, {"TIFF_SYNC", "OFF"}};
    const std::string path = TempPath("fault_threads.tif");
    BindTestHost();
    std::remove(path.c_str());
    ClearFileFault();
    ASSERT_EQ(WriteImage(path, img, MakeOptions(options), {16}), 1);
    const uint32_t dwWrites = CountFileOps(FILEOP_WRITE);
    ASSERT_GT(dwWrites, 3u);
    for (uint32_t k = 1; k <= dwWrites; ++k) {
        SCOPED_TRACE(k);
        std::remove(path.c_str());
        BindTestHost();
        SetFileFault(FILEOP_WRITE, k, FAULT_FAIL);
        const int nResult = WriteImage(path, img, MakeOptions(options), {16});
        ClearFileFault();
        EXPECT_NE(nResult, 1);
        ASSERT_EQ(ReportedErrors().size(), 1u);
        EXPECT_TRUE(ReportedErrors()[0].wCode == VAVEVAR_ERR_HEADER || ReportedErrors()[0].wCode == VAVEVAR_ERR_WRITE);
        EXPECT_FALSE(std::ifstream(path).good()) << "the new file is removed";
    }
}

} // namespace
