// The output buffer that one job leaves to the next: whatever bytes it holds, every compression
// writes the same file after it as with a new buffer (the library's exit hook frees the kept one).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "filter/output.h"
#include "filter/state.h"
#include "support/jobs.h"
#include "support/pageview.h"

namespace {

using OPTIONS = std::map<std::string, std::string>;

struct REUSECASE {
    const char *pszName;
    uint16_t wBitCount;
    OPTIONS options;
    uint32_t dwBufSize; // the output buffer that the page's job takes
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

// The page written after a job left a buffer of the page's size with every byte set to bFill:
// true when the page's job wrote into that very buffer, so that its bytes could have leaked.
bool WritesIntoALeftBuffer(const TESTIMAGE &img, const OPTIONS &options, uint32_t dwBufSize,
                           uint8_t bFill, std::vector<uint8_t> *lpBytes) {
    uint8_t *lpLeft = TakeOutBuf(dwBufSize);
    EXPECT_NE(lpLeft, nullptr);
    std::fill_n(lpLeft, dwBufSize, bFill);
    GiveBackOutBuf(lpLeft, dwBufSize);
    *lpBytes = WritePage(img, options);
    // A job that takes a buffer of another size keeps the left one as it was.
    uint8_t *lpAfter = TakeOutBuf(dwBufSize);
    const bool bWritten = lpAfter == lpLeft &&
                          std::any_of(lpAfter, lpAfter + 64, [=](uint8_t b) { return b != bFill; });
    GiveBackOutBuf(lpAfter, dwBufSize);
    return bWritten;
}

TEST(OutBuf, ALeftBufferChangesNoByte) {
    BindTestHost();
    const OPTIONS kNone = {};
    const OPTIONS kLzw = {{"COMPRESS", "ON"}};
    const REUSECASE cases[] = {
        {"none 1-bit", 1, kNone, kPlainOutBufSize},
        {"PackBits", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "PACKBITS"}}, kOutBufSize},
        {"MH", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}}, kOutBufSize},
        {"G3", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}}, kOutBufSize},
        {"G4", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}}, kOutBufSize},
        {"LZW 8-bit", 8, kLzw, kOutBufSize},
        {"none 24-bit", 24, kNone, kPlainOutBufSize},
        {"LZW 24-bit", 24, kLzw, kOutBufSize},
    };
    for (const REUSECASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        const TESTIMAGE img = PageOf(c.wBitCount);
        WEP(0);
        const std::vector<uint8_t> fresh = WritePage(img, c.options);
        ASSERT_GT(fresh.size(), 8u);
        for (uint8_t bFill : {0x00, 0xFF, 0xA5}) {
            std::vector<uint8_t> after;
            EXPECT_TRUE(WritesIntoALeftBuffer(img, c.options, c.dwBufSize, bFill, &after))
                << int(bFill);
            EXPECT_EQ(after, fresh) << int(bFill);
        }
    }
    EXPECT_TRUE(ReportedErrors().empty());
}

} // namespace
