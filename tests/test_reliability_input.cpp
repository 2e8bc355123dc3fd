// Hostile input from the host: handles that name no job (or a block of another kind), rows laid
// out with odd strides in blocks of exactly the described size, headers at the limits, and
// hundreds of jobs open at once, which must write what the same jobs write one at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "fuzz/targets.h"
#include "platform/memory.h"
#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/figures.h"

namespace {

uint32_t RowBytes(int32_t nWidth, uint16_t wBits) { return (static_cast<uint32_t>(nWidth) * wBits + 7) / 8; }

// Host rows in a block of exactly the bytes they describe: nRows rows of nStride, each row
// RowBytes long, so that a read outside them shows in the sanitizer build.
struct HOSTBLOCK {
    std::unique_ptr<uint8_t[]> ab;
    const uint8_t *lpFirst; // row 0 of the call
};

HOSTBLOCK MakeHostBlock(uint32_t dwRowBytes, uint16_t wRows, int16_t nStride, uint32_t dwSeed) {
    uint32_t dwStep = static_cast<uint32_t>(nStride < 0 ? -nStride : nStride);
    size_t cb = static_cast<size_t>(wRows - 1) * dwStep + dwRowBytes;
    HOSTBLOCK block{std::unique_ptr<uint8_t[]>(new uint8_t[cb]), nullptr};
    for (size_t i = 0; i < cb; ++i) {
        dwSeed = dwSeed * 1103515245u + 12345u;
        block.ab[i] = static_cast<uint8_t>(dwSeed >> 16);
    }
    block.lpFirst = block.ab.get() + (nStride < 0 ? cb - dwRowBytes : 0);
    return block;
}

// The image a reader must show: image row y is the call's row nRows - 1 - y.
TESTIMAGE ExpectedImage(const TESTIMAGE &shape, const HOSTBLOCK &block, uint16_t wRows, int16_t nStride) {
    TESTIMAGE img = shape;
    uint32_t dwRowBytes = RowBytes(img.nWidth, img.wBitCount);
    for (int32_t y = 0; y < img.nHeight; ++y)
        std::memcpy(img.Row(y), block.lpFirst + int64_t{nStride} * (wRows - 1 - y), dwRowBytes);
    return img;
}

// Counts the pixels of page 0 that differ from what the image shows.
uint32_t CountWrongPixels(const std::string &path, const TESTIMAGE &img) {
    PAGEVIEW page;
    if (!ReadPage(path, 0, &page) || page.dwWidth != uint32_t(img.nWidth) || page.dwHeight != uint32_t(img.nHeight))
        return UINT32_MAX;
    uint32_t dwWrong = 0;
    for (int32_t y = 0; y < img.nHeight; ++y)
        for (int32_t x = 0; x < img.nWidth; ++x)
            dwWrong += page.adwPixels[static_cast<size_t>(y * img.nWidth + x)] != ShownColor(img, x, y);
    return dwWrong;
}

// Every coding and several widths, with rows passed at full, zero, negative and short strides
// and with more rows than the image has: the file shows exactly the rows described.
TEST(Reliability, RowsAreReadOnlyWhereTheHostDescribedThem) {
    constexpr int32_t kHeight = 6;
    uint32_t dwCases = 0;
    for (const CODING &coding : Codings()) {
        for (int32_t nWidth : {1, 7, 9, 63, 65, 130, 1001}) {
            uint32_t dwRowBytes = RowBytes(nWidth, coding.wBits);
            auto nFull = static_cast<int16_t>(dwRowBytes);
            auto nShort = static_cast<int16_t>((dwRowBytes + 1) / 2);
            struct { const char *pszLayout; uint16_t wRows; int16_t nStride; } aLayouts[] = {
                {"full", kHeight, nFull},
                {"zero", kHeight, 0},
                {"negative", kHeight, static_cast<int16_t>(-nFull)},
                {"short", kHeight, nShort},
                {"negative_short", kHeight, static_cast<int16_t>(-nShort)},
                {"extra_rows", kHeight + 3, nFull},
            };
            for (auto &layout : aLayouts) {
                SCOPED_TRACE(testing::Message() << coding.pszName << " width " << nWidth << " "
                                                << layout.pszLayout);
                TESTIMAGE shape = MakeImage(nWidth, kHeight, coding.wBits, [](int32_t, int32_t) { return 0u; });
                HOSTBLOCK block = MakeHostBlock(dwRowBytes, layout.wRows, layout.nStride, dwCases);
                BindTestHost();
                std::string path = TempPath("rows.tif");
                uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), shape.Header(), MakeOptions(coding.options), nullptr);
                ASSERT_NE(hJob, 0);
                EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 1, layout.nStride, nullptr, nullptr), 0);
                EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, layout.wRows, layout.nStride, block.lpFirst, nullptr), 1);
                ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
                EXPECT_TRUE(ReportedErrors().empty());
                EXPECT_EQ(CountWrongPixels(path, ExpectedImage(shape, block, layout.wRows, layout.nStride)), 0u);
                ++dwCases;
            }
        }
    }
    PrintFigures("host rows: %u layouts of exactly described rows written and decoded", dwCases);
}

// Headers at and past the limits: no size computed from them overflows. The widest rows go one
// to a call with stride 0, from a block of exactly one row.
TEST(Reliability, HeadersAtTheLimitsNeverOverflow) {
    struct { uint16_t wBits; int32_t nWidth, nHeight; bool bAccepted; } aCases[] = {
        {24, 0x7FFFFFFF, 1, false}, {24, 0x20000000, 1, false}, {1, INT32_MIN, 1, false},
        {8, 4, INT32_MIN, false},   {24, 65535, 0x7FFFFFFF, false}, {0xFFFF, 4, 4, false},
        {24, 65535, 2, true},       {1, 65535, 3, true},        {8, 65535, 65535, true},
    };
    for (auto &c : aCases) {
        SCOPED_TRACE(testing::Message() << c.wBits << " x " << c.nWidth << " x " << c.nHeight);
        TESTIMAGE shape = MakeImage(1, 1, c.wBits == 0xFFFF ? 8 : c.wBits, [](int32_t, int32_t) { return 1u; });
        auto *header = reinterpret_cast<BITMAPINFOHEADER *>(shape.abHeader.data());
        header->biBitCount = c.wBits;
        header->biWidth = c.nWidth;
        header->biHeight = c.nHeight;
        BindTestHost();
        std::string path = TempPath("limits.tif");
        uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), header, MakeOptions({{"COMPRESS", "ON"}}), nullptr);
        ASSERT_EQ(hJob != 0, c.bAccepted);
        if (!c.bAccepted)
            continue;
        // Two rows at most: a page cut short describes the rows it got.
        uint32_t dwRowBytes = RowBytes(c.nWidth, c.wBits);
        HOSTBLOCK block = MakeHostBlock(dwRowBytes, 1, 0, 7);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 1, 0, block.lpFirst, nullptr), 1);
        ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
        TESTIMAGE shown = MakeImage(c.nWidth, 2, c.wBits, [](int32_t, int32_t) { return 0u; });
        EXPECT_EQ(CountWrongPixels(path, ExpectedImage(shown, block, 1, 0)), 0u);
    }
}

// Every handle value that is not an open job, whatever block it names, is refused by the job
// exports, and the option-block routines refuse a job's handle; the open job is not disturbed.
TEST(Reliability, HandlesThatAreNoJobAreRefused) {
    TESTIMAGE img = MakeImage(30, 8, 8, [](int32_t x, int32_t y) { return uint32_t(x * 5 + y * 9); });
    std::string reference = TempPath("handles_reference.tif");
    BindTestHost();
    uint16_t hOptions = MakeOptions({{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "3"}});
    ASSERT_EQ(WriteImage(reference, img, hOptions), 1);

    std::string path = TempPath("handles.tif");
    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), hOptions, nullptr);
    ASSERT_NE(hJob, 0);
    auto nStride = static_cast<int16_t>(img.dwStride);
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, 4, nStride, img.Row(3), nullptr), 1);
    char szKey[] = "\rKEY = VALUE";
    uint16_t hBlock = OptBlkCreate(szKey);
    ASSERT_NE(hBlock, 0);
    uint32_t dwRefused = 0;
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        if (h == hJob)
            continue;
        auto wHandle = static_cast<uint16_t>(h);
        bool bRefused = VLKDLWRITE_BLOCK(wHandle, 1, nStride, img.Row(4), nullptr) == 0 &&
                        VLKDLEND_WRITE(wHandle, 0) == 0;
        EXPECT_TRUE(bRefused) << h;
        dwRefused += bRefused;
    }
    // The job's handle in the option-block routines.
    char szValue[8] = "UNTOUCH";
    EXPECT_EQ(OptBlkGet(hJob, "KEY", szValue), 1);
    EXPECT_STREQ(szValue, "UNTOUCH");
    EXPECT_EQ(OptBlkSet(hJob, "KEY", "X"), 0);
    EXPECT_EQ(OptBlkFree(hJob), hJob);
    EXPECT_EQ(OptBlkGet(hBlock, "KEY", szValue), 0);
    EXPECT_STREQ(szValue, "VALUE");
    EXPECT_EQ(OptBlkFree(hBlock), 0);

    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, 4, nStride, img.Row(7), nullptr), 1);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    EXPECT_TRUE(ReportedErrors().empty());
    EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(reference));
    // Ended: the handle, ended twice, stays refused.
    EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 1, nStride, img.Row(0), nullptr), 0);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 0);
    EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(reference));
    PrintFigures("handles: %u handle values refused as jobs while a job was open", dwRefused);
}

// A handle value comes back only after every other free value has been issued once: from the
// stale job handle on, the values come round-robin, skipping only the live ones.
TEST(Reliability, EndedJobHandlesAreNotReusedEarly) {
    TESTIMAGE img = MakeImage(3, 2, 1, [](int32_t x, int32_t) { return uint32_t(x & 1); });
    BindTestHost();
    uint16_t hJob = VLKDLBEGIN_WRITE(TempPath("stale.tif").c_str(), img.Header(), 0, nullptr);
    ASSERT_NE(hJob, 0);
    ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    std::vector<uint16_t> issued;
    for (;;) {
        uint16_t hBlock = OptBlkCreate(nullptr);
        ASSERT_NE(hBlock, 0);
        OptBlkFree(hBlock);
        if (hBlock == hJob)
            break;
        issued.push_back(hBlock);
        ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 0);
    }
    // Values after the job's own ones (the job's blocks took the few right after its record).
    ASSERT_FALSE(issued.empty());
    uint32_t dwJobBlocks = (issued[0] + 0xFFFFu - hJob - 1) % 0xFFFFu;
    EXPECT_LE(dwJobBlocks, 16u);
    std::vector<uint16_t> expected;
    for (uint32_t h = issued[0]; h != hJob; h = h % 0xFFFFu + 1)
        if (!MemIsLive(static_cast<uint16_t>(h), MEM_ANY))
            expected.push_back(static_cast<uint16_t>(h));
    EXPECT_EQ(issued, expected);
    PrintFigures("handles: a stale job handle came back after %zu other handles were issued", issued.size());
}

// Hundreds of jobs open together, their blocks interleaved, some appending: each file is the
// one that the same job writes alone.
TEST(Reliability, ManyOpenJobsWriteWhatSingleJobsWrite) {
    constexpr uint32_t kJobs = 300;
    struct MANYJOB {
        TESTIMAGE img;
        uint16_t hOptions, hJob;
        int32_t nTop;
        std::string sBase;
    };
    std::vector<MANYJOB> jobs;
    BindTestHost();
    std::string sBase = TempPath("many_base.tif");
    ASSERT_TRUE(WriteLibtiffPages(sBase, true, 2, 1));
    for (uint32_t j = 0; j < kJobs; ++j) {
        const CODING &coding = Codings()[j % Codings().size()];
        int32_t nWidth = 5 + static_cast<int32_t>(j * 13 % 90), nHeight = 3 + static_cast<int32_t>(j * 7 % 40);
        jobs.push_back({MakeImage(nWidth, nHeight, coding.wBits,
                                  [j](int32_t x, int32_t y) { return uint32_t(x * 31 + y * 17 + j * 0x10101) ^ uint32_t(y >> 2); }),
                        MakeOptions(coding.options), 0, 0, j % 5 == 0 ? sBase : ""});
    }
    auto pathOf = [](uint32_t j, const char *pszRun) { return TempPath("many_" + std::to_string(j) + pszRun + ".tif"); };
    auto start = [](const MANYJOB &job, const std::string &path) {
        if (!job.sBase.empty())
            std::filesystem::copy_file(job.sBase, path);
    };
    for (uint32_t j = 0; j < kJobs; ++j) {
        std::string path = pathOf(j, "_alone");
        start(jobs[j], path);
        ASSERT_EQ(WriteImage(path, jobs[j].img, jobs[j].hOptions), 1) << j;
    }
    for (uint32_t j = 0; j < kJobs; ++j) {
        std::string path = pathOf(j, "_together");
        start(jobs[j], path);
        jobs[j].hJob = VLKDLBEGIN_WRITE(path.c_str(), jobs[j].img.Header(), jobs[j].hOptions, nullptr);
        ASSERT_NE(jobs[j].hJob, 0) << j;
    }
    // Round by round, every job that has rows left takes a block of 1 to 3 rows.
    for (uint32_t dwRound = 0, dwBusy = kJobs; dwBusy > 0; ++dwRound) {
        dwBusy = 0;
        for (uint32_t j = 0; j < kJobs; ++j) {
            MANYJOB &job = jobs[(j * 7 + dwRound) % kJobs];
            int32_t nRows = std::min<int32_t>(1 + static_cast<int32_t>((j + dwRound) % 3), job.img.nHeight - job.nTop);
            if (nRows <= 0)
                continue;
            ++dwBusy;
            ASSERT_EQ(VLKDLWRITE_BLOCK(job.hJob, static_cast<uint16_t>(nRows), static_cast<int16_t>(job.img.dwStride),
                                       job.img.Row(job.nTop + nRows - 1), nullptr), 1);
            job.nTop += nRows;
        }
    }
    uint32_t dwSame = 0;
    for (uint32_t j = kJobs; j-- > 0;) {
        ASSERT_EQ(VLKDLEND_WRITE(jobs[j].hJob, 0), 1);
        bool bSame = ReadFileBytes(pathOf(j, "_together")) == ReadFileBytes(pathOf(j, "_alone"));
        EXPECT_TRUE(bSame) << j;
        dwSame += bSame;
    }
    EXPECT_TRUE(ReportedErrors().empty());
    PrintFigures("many jobs: %u jobs open at once, %u files identical to the same job alone", kJobs, dwSame);
}

} // namespace
