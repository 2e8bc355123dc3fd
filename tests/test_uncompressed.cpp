// Uncompressed pages of wide rows, which pass through the large buffer of their own: each strip
// holds exactly the rows' bytes in order, however the rows come in blocks and strips; every failed
// write is reported once and leaves no file; short writes are completed. The buffer's writes
// within a page, of any scheme, end on the file's 4 KiB blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "filter/job.h"
#include "platform/faults.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "support/shownpage.h"

namespace {

using OPTIONS = std::map<std::string, std::string>;

// Rows of several kilobytes, all different, and their garbage padding bits as the bitmap has them.
TESTIMAGE WideImage(uint16_t wBits) {
    const int32_t nWidth = wBits == 1 ? 20011 : wBits == 4 ? 5001 : 2501;
    return MakeImage(nWidth, 300, wBits, [](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * 7 + y * 13 + (x * y) / 5);
    });
}

// The packed rows of the image from the top, as an uncompressed page must hold them.
std::vector<uint8_t> PackedRows(const TESTIMAGE &img) {
    const uint32_t dwBytes = (uint32_t(img.nWidth) * img.wBitCount + 7) / 8;
    std::vector<uint8_t> rows;
    for (int32_t y = 0; y < img.nHeight; ++y)
        rows.insert(rows.end(), img.Row(y), img.Row(y) + dwBytes);
    return rows;
}

// The strips of page 0, one after another.
std::vector<uint8_t> StripBytes(const std::string &path) {
    PAGEVIEW page;
    EXPECT_TRUE(ReadPage(path, 0, &page));
    const std::vector<uint8_t> file = ReadFileBytes(path);
    std::vector<uint8_t> strips;
    for (uint32_t i = 0; i < page.dwStrips; ++i) {
        if (i > 0) {
            EXPECT_EQ(page.aqwStripOffsets[i], page.aqwStripOffsets[i - 1] + page.aqwStripBytes[i - 1]);
        }
        strips.insert(strips.end(), file.begin() + long(page.aqwStripOffsets[i]),
                      file.begin() + long(page.aqwStripOffsets[i] + page.aqwStripBytes[i]));
    }
    return strips;
}

TEST(Uncompressed, StripsHoldTheRowsAsTheyLie) {
    BindTestHost();
    const std::vector<OPTIONS> plans = {{}, {{"TIFF_ROWSPERSTRIP", "1"}}, {{"TIFF_ROWSPERSTRIP", "7"}}};
    const std::vector<std::vector<uint16_t>> splits = {{}, {1}, {3, 64, 5}};
    for (uint16_t wBits : {1, 4, 8}) {
        const TESTIMAGE img = WideImage(wBits);
        const std::vector<uint8_t> rows = PackedRows(img);
        for (const OPTIONS &plan : plans) {
            std::vector<uint8_t> first;
            for (const std::vector<uint16_t> &blocks : splits) {
                SCOPED_TRACE(testing::Message() << wBits << "-bit, blocks of " << (blocks.empty() ? 0 : blocks[0]));
                const std::string path = TempPath("uncompressed.tif");
                ASSERT_EQ(WriteImage(path, img, MakeOptions(plan), blocks), 1);
                EXPECT_EQ(StripBytes(path), rows);
                PAGEVIEW page;
                ASSERT_TRUE(ReadPage(path, 0, &page));
                EXPECT_TRUE(PageShowsImage(page, img));
                if (first.empty())
                    first = ReadFileBytes(path);
                EXPECT_EQ(ReadFileBytes(path), first) << "the same file for every split";
            }
        }
    }
}

TEST(Uncompressed, FailedAndShortWrites) {
    const TESTIMAGE img = WideImage(8);
    const OPTIONS plan = {{"TIFF_ROWSPERSTRIP", "9"}, {"TIFF_SYNC", "OFF"}};
    const std::string path = TempPath("uncompressed_fault.tif");
    BindTestHost();
    ClearFileFault();
    ASSERT_EQ(WriteImage(path, img, MakeOptions(plan), {40}), 1);
    const std::vector<uint8_t> whole = ReadFileBytes(path);
    const uint32_t dwWrites = CountFileOps(FILEOP_WRITE);
    ASSERT_GT(dwWrites, 3u);
    for (uint32_t k = 1; k <= dwWrites; ++k) {
        SCOPED_TRACE(k);
        for (FAULTKIND nKind : {FAULT_FAIL, FAULT_SHORT}) {
            std::remove(path.c_str());
            BindTestHost();
            SetFileFault(FILEOP_WRITE, k, nKind);
            const int nResult = WriteImage(path, img, MakeOptions(plan), {40});
            ClearFileFault();
            if (nKind == FAULT_SHORT) {
                EXPECT_EQ(nResult, 1);
                EXPECT_EQ(ReadFileBytes(path), whole);
                continue;
            }
            EXPECT_NE(nResult, 1);
            EXPECT_EQ(ReportedErrors().size(), 1u);
            EXPECT_FALSE(std::ifstream(path).good());
        }
    }
}

// Where each write of a job ended in the file.
void NoteWriteEnd(const FILECHANGE &change, void *lpContext) {
    if (change.nKind == CHANGE_WRITE)
        static_cast<std::vector<uint64_t> *>(lpContext)->push_back(change.qwPos + change.dwBytes);
}

TEST(Uncompressed, WritesWithinAPageEndOnFileBlocks) {
    struct BLOCKCASE {
        const char *lpszWhat;
        uint16_t wBits;
        OPTIONS options;
    };
    const std::vector<BLOCKCASE> cases = {
        {"uncompressed", 8, {}},
        {"uncompressed, fill order 2", 1, {{"TIFF_FILLORDER", "2"}}},
        {"LZW", 8, {{"COMPRESS", "ON"}}},
        {"PackBits on 4 threads", 8, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "PACKBITS"}, {"TIFF_THREADS", "4"}}},
    };
    SetMinParallelNs(0);
    for (const BLOCKCASE &c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        // Noise, so that even the compressed pages fill their buffer several times over.
        const TESTIMAGE img = MakeImage(c.wBits == 1 ? 20011 : 2501, 1500, c.wBits, [](int32_t x, int32_t y) {
            return (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u) >> 13;
        });
        const std::string path = TempPath("blocks.tif");
        std::remove(path.c_str());
        std::vector<uint64_t> ends;
        BindTestHost();
        SetFileRecorder(NoteWriteEnd, &ends);
        OPTIONS options = c.options;
        options["TIFF_SYNC"] = "OFF";
        const int nResult = WriteImage(path, img, MakeOptions(options), {37});
        SetFileRecorder(nullptr, nullptr);
        ASSERT_EQ(nResult, 1);
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, 0, &page));
        EXPECT_TRUE(PageShowsImage(page, img));
        // The header comes first; the page's last bytes, its directory and its link last.
        ASSERT_GE(ends.size(), 6u) << "the page must fill the buffer more than once";
        for (size_t i = 1; i + 3 < ends.size(); ++i)
            EXPECT_EQ(ends[i] % 4096, 0u) << "write " << i << " of " << ends.size();
    }
    ResetMinParallelNs();
}

} // namespace
