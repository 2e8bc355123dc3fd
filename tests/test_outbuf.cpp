// The output buffer that one job leaves to the next: whatever bytes it holds, every compression
// writes the same file after it as with a new buffer (the library's exit hook frees the kept one).
#include <gtest/gtest.h>

#include <map>

#include "support/jobs.h"
#include "support/pageview.h"

namespace {

using OPTIONS = std::map<std::string, std::string>;

struct REUSECASE {
    const char *pszName;
    uint16_t wBitCount;
    OPTIONS options;
};

// Rows that all differ, in every depth.
TESTIMAGE PageOf(uint16_t wBitCount) {
    return MakeImage(1003, 37, wBitCount, [](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * 7 + y * 13 + (x * y) / 5) * 0x010203u;
    });
}

std::vector<uint8_t> WritePage(const TESTIMAGE &img, const OPTIONS &options) {
    const std::string path = TempPath("outbuf_page.tif");
    EXPECT_EQ(WriteImage(path, img, MakeOptions(options)), 1);
    return ReadFileBytes(path);
}

TEST(OutBuf, ALeftBufferChangesNoByte) {
    BindTestHost();
    // Uncompressed white rows leave the whole buffer full of ones.
    const TESTIMAGE white = MakeImage(1600, 1400, 8, [](int32_t, int32_t) { return 0xFFFFFFu; });
    const OPTIONS kNone = {};
    const OPTIONS kLzw = {{"COMPRESS", "ON"}};
    const REUSECASE cases[] = {
        {"none 1-bit", 1, kNone},
        {"PackBits", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "PACKBITS"}}},
        {"MH", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}}},
        {"G3", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}}},
        {"G4", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}}},
        {"LZW 8-bit", 8, kLzw},
        {"none 24-bit", 24, kNone},
        {"LZW 24-bit", 24, kLzw},
    };
    for (const REUSECASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        const TESTIMAGE img = PageOf(c.wBitCount);
        WEP(0);
        const std::vector<uint8_t> fresh = WritePage(img, c.options);
        ASSERT_EQ(WriteImage(TempPath("outbuf_white.tif"), white, MakeOptions(kNone)), 1);
        const std::vector<uint8_t> afterOnes = WritePage(img, c.options);
        ASSERT_GT(fresh.size(), 8u);
        EXPECT_EQ(afterOnes, fresh);
    }
    EXPECT_TRUE(ReportedErrors().empty());
}

} // namespace
