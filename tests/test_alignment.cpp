// Word alignment: every directory and every out-of-line value the filter writes starts at an even
// offset, in new files, in multi-page files and in pages appended to files of both byte orders
// that end at an odd offset, for every depth and compression; every page reads back as it went in.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "support/jobs.h"
#include "support/pageview.h"
#include "support/shownpage.h"
#include "support/tiffwalk.h"

namespace {

// A one-page 8-bit grey file laid out by hand: header, a junk byte when bOddIfd, the IFD, its two
// resolutions, and the strip last, so that the file ends where the strip does.
struct HANDFILE {
    std::vector<uint8_t> ab;
    uint32_t dwIfd, dwRes; // where the IFD and the XResolution value stand
};

constexpr uint32_t kHandWidth = 5, kHandHeight = 3; // a strip of 15 bytes

uint8_t HandGrey(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 37 + y * 11 + 3); }

// Puts dwValue's nBytes low bytes at dwAt in the file's byte order.
void PutOrdered(std::vector<uint8_t> &ab, uint32_t dwAt, uint32_t dwValue, int nBytes,
                bool bIntel) {
    for (int i = 0; i < nBytes; ++i)
        ab[dwAt + static_cast<uint32_t>(bIntel ? i : nBytes - 1 - i)] =
            static_cast<uint8_t>(dwValue >> (8 * i));
}

HANDFILE MakeHandFile(bool bIntel, bool bOddIfd) {
    struct ENTRY {
        uint16_t wTag, wType;
        uint32_t dwValue;
    };
    HANDFILE hand{{}, bOddIfd ? 9u : 8u, 0};
    constexpr uint32_t nEntries = 11, dwStripBytes = kHandWidth * kHandHeight;
    hand.dwRes = hand.dwIfd + 2 + 12 * nEntries + 4;
    const uint32_t dwStrip = hand.dwRes + 16;
    const ENTRY aEntries[nEntries] = {{256, 4, kHandWidth},
                                      {257, 4, kHandHeight},
                                      {258, 3, 8},
                                      {259, 3, 1},
                                      {262, 3, 1},
                                      {273, 4, dwStrip},
                                      {277, 3, 1},
                                      {278, 4, kHandHeight},
                                      {279, 4, dwStripBytes},
                                      {282, 5, hand.dwRes},
                                      {283, 5, hand.dwRes + 8}};
    hand.ab.assign(dwStrip + dwStripBytes, 0xEE);
    hand.ab[0] = hand.ab[1] = bIntel ? 'I' : 'M';
    PutOrdered(hand.ab, 2, 42, 2, bIntel);
    PutOrdered(hand.ab, 4, hand.dwIfd, 4, bIntel);
    PutOrdered(hand.ab, hand.dwIfd, nEntries, 2, bIntel);
    for (uint32_t i = 0; i < nEntries; ++i) {
        const uint32_t dwAt = hand.dwIfd + 2 + 12 * i;
        const ENTRY &e = aEntries[i];
        PutOrdered(hand.ab, dwAt, e.wTag, 2, bIntel);
        PutOrdered(hand.ab, dwAt + 2, e.wType, 2, bIntel);
        PutOrdered(hand.ab, dwAt + 4, 1, 4, bIntel);
        PutOrdered(hand.ab, dwAt + 8, 0, 4, bIntel);
        PutOrdered(hand.ab, dwAt + 8, e.dwValue, e.wType == 3 ? 2 : 4, bIntel);
    }
    PutOrdered(hand.ab, hand.dwIfd + 2 + 12 * nEntries, 0, 4, bIntel);
    for (uint32_t dwAt = hand.dwRes; dwAt < dwStrip; dwAt += 8) { // 72 dpi
        PutOrdered(hand.ab, dwAt, 72, 4, bIntel);
        PutOrdered(hand.ab, dwAt + 4, 1, 4, bIntel);
    }
    for (uint32_t y = 0; y < kHandHeight; ++y)
        for (uint32_t x = 0; x < kHandWidth; ++x)
            hand.ab[dwStrip + y * kHandWidth + x] = HandGrey(x, y);
    return hand;
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &ab) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(ab.data()), static_cast<std::streamsize>(ab.size()));
}

void ExpectHandPage(const std::string &path) {
    PAGEVIEW page;
    std::string sError;
    ASSERT_TRUE(ReadPage(path, 0, &page, &sError)) << sError;
    ASSERT_EQ(page.dwWidth, kHandWidth);
    ASSERT_EQ(page.dwHeight, kHandHeight);
    for (uint32_t y = 0; y < kHandHeight; ++y)
        for (uint32_t x = 0; x < kHandWidth; ++x)
            EXPECT_EQ(page.adwPixels[y * kHandWidth + x], HandGrey(x, y) * 0x010101u)
                << x << "," << y;
}

// The walker over the hand-made files, checked against where they were laid out and read back by
// libtiff: it lists odd offsets where there are some.
TEST(AlignmentWalk, FindsWhereFilesLaidOutByHandPutTheirDirectoryAndValues) {
    const std::string path = TempPath("hand.tif");
    for (bool bIntel : {true, false}) {
        for (bool bOddIfd : {false, true}) {
            const HANDFILE hand = MakeHandFile(bIntel, bOddIfd);
            WriteBytes(path, hand.ab);
            ExpectHandPage(path);
            std::vector<STOREDOFFSET> offsets;
            ASSERT_TRUE(WalkStoredOffsets(hand.ab, &offsets));
            ASSERT_EQ(offsets.size(), 3u);
            EXPECT_EQ(offsets[0].qwOffset, hand.dwIfd);
            EXPECT_EQ(offsets[0].wTag, 0);
            EXPECT_EQ(offsets[1].qwOffset, hand.dwRes);
            EXPECT_EQ(offsets[1].wTag, 282);
            EXPECT_EQ(offsets[2].qwOffset, hand.dwRes + 8);
            EXPECT_EQ(offsets[2].wTag, 283);
            for (const STOREDOFFSET &o : offsets)
                EXPECT_EQ(o.qwOffset % 2, bOddIfd ? 1u : 0u);
            std::vector<uint8_t> abCut(hand.ab.begin(), hand.ab.begin() + hand.dwRes + 15);
            EXPECT_FALSE(WalkStoredOffsets(abCut, &offsets)); // YResolution runs past the end
        }
    }
}

struct SCHEME {
    const char *pszName;
    uint16_t wBitCount;
    std::map<std::string, std::string> options;
};

void PrintTo(const SCHEME &scheme, std::ostream *os) { *os << scheme.pszName; }

const SCHEME kSchemes[] = {
    {"bilevel_none", 1, {}},
    {"bilevel_packbits", 1, {{"COMPRESS", "ON"}}},
    {"bilevel_mh", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}}},
    {"bilevel_g3", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}}},
    {"bilevel_g4", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}}},
    {"nibble_none", 4, {}},
    {"nibble_lzw", 4, {{"COMPRESS", "ON"}}},
    {"byte_none", 8, {}},
    {"byte_lzw", 8, {{"COMPRESS", "ON"}}},
    {"rgb_none", 24, {}},
    {"rgb_lzw", 24, {{"COMPRESS", "ON"}}},
};

// Sizes whose strip data come out at odd and even lengths; strips of 2 rows put the strip arrays
// out of line wherever there are two strips or more.
const int32_t kSizes[][2] = {{1, 1}, {3, 3}, {5, 3}, {8, 4}, {13, 7}, {40, 9}, {61, 11}};

TESTIMAGE SchemeImage(const SCHEME &scheme, int32_t nWidth, int32_t nHeight) {
    return MakeImage(nWidth, nHeight, scheme.wBitCount,
                     [&scheme](int32_t x, int32_t y) -> uint32_t {
                         const auto v = static_cast<uint32_t>(x * 29 + y * 7 + (x * y) % 5);
                         switch (scheme.wBitCount) {
                         case 1:
                             return (x + y) % 3 == 0;
                         case 4:
                             return v & 0x0F;
                         case 8:
                             return v & 0xFF;
                         default:
                             return (v * 0x1F3A5u) & 0xFFFFFF;
                         }
                     });
}

// Checks the file that the filter just gave its page nPages - 1: the chain holds nPages
// directories, every directory and out-of-line value starts at an even offset, and the walk saw
// what the last directory keeps out of line.
void ExpectWordAligned(const std::string &path, int nPages, uint32_t dwStrips, uint16_t wBitCount) {
    std::vector<STOREDOFFSET> offsets;
    ASSERT_TRUE(WalkStoredOffsets(ReadFileBytes(path), &offsets)) << path;
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets.back().iIfd, nPages - 1);
    std::set<uint16_t> lastTags;
    for (const STOREDOFFSET &o : offsets) {
        EXPECT_EQ(o.qwOffset % 2, 0u) << path << ": directory " << o.iIfd << ", tag " << o.wTag;
        if (o.iIfd == nPages - 1)
            lastTags.insert(o.wTag);
    }
    std::set<uint16_t> wanted = {0, 282, 283, 305}; // the IFD, resolutions, Software
    if (dwStrips > 1)
        wanted.insert({273, 279});
    wanted.insert(wBitCount == 24 ? 258 : wBitCount == 1 ? 0 : 320); // BitsPerSample, ColorMap
    for (uint16_t wTag : wanted)
        EXPECT_EQ(lastTags.count(wTag), 1u) << path << ": tag " << wTag;
}

// Adds the image as page nOld of the file (0: a new file), checks the whole file's alignment and
// the page as libtiff shows it, and returns the parity of the offset where its strips end.
uint64_t AddCheckedPage(const std::string &path, int nOld, const TESTIMAGE &img,
                        const SCHEME &scheme) {
    const uint64_t qwOldEnd = nOld == 0 ? 8 : ReadFileBytes(path).size();
    std::map<std::string, std::string> options = scheme.options;
    options.insert({{"TIFF_ROWSPERSTRIP", "2"}, {"TIFF_SYNC", "OFF"}});
    BindTestHost();
    EXPECT_EQ(WriteImage(path, img, MakeOptions(options)), 1) << path;
    PAGEVIEW page;
    std::string sError;
    if (!ReadPage(path, nOld, &page, &sError)) {
        ADD_FAILURE() << path << ": " << sError;
        return 0;
    }
    EXPECT_TRUE(PageShowsImage(page, img)) << path;
    EXPECT_EQ(page.aqwStripOffsets.front(), qwOldEnd) << path; // the strips where they always went
    ExpectWordAligned(path, nOld + 1, page.dwStrips, scheme.wBitCount);
    return (page.aqwStripOffsets.back() + page.aqwStripBytes.back()) & 1;
}

enum TARGET { TARGET_NEW, TARGET_ODD_INTEL, TARGET_ODD_MOTOROLA, TARGET_PAGES, TARGET_COUNT };

class Alignment : public testing::TestWithParam<SCHEME> {};

TEST_P(Alignment, EveryDirectoryAndValueStartsAtAnEvenOffset) {
    const SCHEME &scheme = GetParam();
    const std::string sName = scheme.pszName;
    const std::string paths[TARGET_COUNT] = {
        TempPath(sName + "_new.tif"), TempPath(sName + "_ii.tif"), TempPath(sName + "_mm.tif"),
        TempPath(sName + "_pages.tif")};
    std::remove(paths[TARGET_PAGES].c_str());
    std::vector<TESTIMAGE> pages;
    std::set<uint64_t> stripEnds[TARGET_COUNT];
    for (const auto &size : kSizes) {
        const TESTIMAGE img = SchemeImage(scheme, size[0], size[1]);
        std::remove(paths[TARGET_NEW].c_str());
        stripEnds[TARGET_NEW].insert(AddCheckedPage(paths[TARGET_NEW], 0, img, scheme));
        for (TARGET target : {TARGET_ODD_INTEL, TARGET_ODD_MOTOROLA}) {
            const HANDFILE hand = MakeHandFile(target == TARGET_ODD_INTEL, false);
            ASSERT_EQ(hand.ab.size() % 2, 1u);
            WriteBytes(paths[target], hand.ab);
            stripEnds[target].insert(AddCheckedPage(paths[target], 1, img, scheme));
            ExpectHandPage(paths[target]);
        }
        stripEnds[TARGET_PAGES].insert(
            AddCheckedPage(paths[TARGET_PAGES], static_cast<int>(pages.size()), img, scheme));
        pages.push_back(img);
    }
    ASSERT_EQ(CountPages(paths[TARGET_PAGES]), static_cast<int>(pages.size()));
    for (size_t i = 0; i < pages.size(); ++i) {
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(paths[TARGET_PAGES], static_cast<int>(i), &page));
        EXPECT_TRUE(PageShowsImage(page, pages[i])) << "page " << i;
    }
    // Each kind of file met strips that ended at an odd offset and at an even one.
    for (const std::set<uint64_t> &ends : stripEnds)
        EXPECT_EQ(ends.size(), 2u);
    for (const std::string &path : paths)
        std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Schemes, Alignment, testing::ValuesIn(kSchemes),
                         [](const testing::TestParamInfo<SCHEME> &param) {
                             return param.param.pszName;
                         });

} // namespace
