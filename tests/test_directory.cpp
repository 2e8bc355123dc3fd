// The tag directory: entries as they are added and set, and the image file directory with its
// values and link as written in both byte orders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/file.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "tiff/directory.h"

namespace {

// A job record with its tag table, writing into a scratch file that already holds a header.
struct DIRECTORYJOB {
    TIFFSTATE state{};
    TIFFTAG aTags[kMaxTags]{};
    std::string path;
    explicit DIRECTORYJOB(bool bIntel, uint32_t dwImageBytes) {
        path = TempPath(bIntel ? "dir_ii.bin" : "dir_mm.bin");
        state.out.hFile = FileCreate(path.c_str());
        state.lpTags = aTags;
        state.out.bIntel = bIntel;
        std::vector<uint8_t> header(8 + dwImageBytes, 0xAB);
        FileWrite(state.out.hFile, header.data(), static_cast<uint32_t>(header.size()));
        state.out.dwPos = static_cast<uint32_t>(header.size());
    }
    ~DIRECTORYJOB() { FileClose(state.out.hFile); }
    std::vector<uint8_t> Bytes() const { return ReadFileBytes(path); }
};

std::vector<uint8_t> Slice(const std::vector<uint8_t> &v, size_t at, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

TEST(Directory, BigEndianEntriesAndValues) {
    DIRECTORYJOB job(false, 3); // odd image data: a pad byte at 11 before the values
    const uint16_t awBits[3] = {8, 8, 8};
    const uint32_t adwRes[2] = {30000, 100};
    ASSERT_EQ(AddTag(&job.state, 256, TYPE_SHORT, 1, 8), 0);
    ASSERT_EQ(AddArrayTag(&job.state, 258, TYPE_SHORT, 3, awBits), 0);
    ASSERT_EQ(AddArrayTag(&job.state, 273, TYPE_LONG, 4, nullptr), 0); // made for 4, one filled
    ASSERT_EQ(AddArrayTag(&job.state, 282, TYPE_RATIONAL, 1, adwRes), 0);
    ASSERT_EQ(AddTag(&job.state, 292, TYPE_LONG, 1, 4), 0);
    uint32_t dwOffset = 0x01020304;
    ASSERT_EQ(SetTagValue(&job.state, 273, &dwOffset), 0);
    ASSERT_EQ(WriteDirectory(&job.state), 0);
    ASSERT_TRUE(OutLink(&job.state.out));

    std::vector<uint8_t> b = job.Bytes();
    // Values: BitsPerSample at 12, XResolution at 18; the single strip offset stays inline.
    EXPECT_EQ(Slice(b, 11, 1), (std::vector<uint8_t>{0}));
    EXPECT_EQ(Slice(b, 12, 6), (std::vector<uint8_t>{0, 8, 0, 8, 0, 8}));
    EXPECT_EQ(Slice(b, 18, 8), (std::vector<uint8_t>{0, 0, 0x75, 0x30, 0, 0, 0, 0x64}));
    const size_t ifd = 26;
    EXPECT_EQ(Slice(b, 4, 4), (std::vector<uint8_t>{0, 0, 0, 26})); // the header's link
    EXPECT_EQ(Slice(b, ifd, 2), (std::vector<uint8_t>{0, 5}));
    EXPECT_EQ(Slice(b, ifd + 2, 12), (std::vector<uint8_t>{1, 0, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0}));
    EXPECT_EQ(Slice(b, ifd + 14, 12), (std::vector<uint8_t>{1, 2, 0, 3, 0, 0, 0, 3, 0, 0, 0, 12}));
    EXPECT_EQ(Slice(b, ifd + 26, 12), (std::vector<uint8_t>{1, 0x11, 0, 4, 0, 0, 0, 1, 1, 2, 3, 4}));
    EXPECT_EQ(Slice(b, ifd + 38, 12), (std::vector<uint8_t>{1, 0x1A, 0, 5, 0, 0, 0, 1, 0, 0, 0, 18}));
    EXPECT_EQ(Slice(b, ifd + 50, 12), (std::vector<uint8_t>{1, 0x24, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4}));
    EXPECT_EQ(Slice(b, ifd + 62, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(b.size(), ifd + 66);
}

// A value of odd length followed by another, written after image data of either parity: zero
// bytes put each value and the IFD on a word boundary.
struct PADCASE {
    bool bIntel;
    uint32_t dwImageBytes;
    size_t nText, nRational, nIfd; // where the values and the IFD must stand
    std::vector<uint8_t> abTextAt, abRationalAt; // their offsets as the entries hold them
};

TEST(Directory, PadBytesPutValuesAndTheIfdOnWordBoundaries) {
    const PADCASE aCases[] = {
        {true, 0, 8, 16, 24, {8, 0, 0, 0}, {16, 0, 0, 0}},   // a pad byte after the text only
        {false, 1, 10, 18, 26, {0, 0, 0, 10}, {0, 0, 0, 18}}, // one before the text too
    };
    const uint8_t abText[7] = {'V', 'a', 'l', 'u', 'e', 's', 0};
    const uint32_t adwRes[2] = {1, 1};
    for (const PADCASE &c : aCases) {
        DIRECTORYJOB job(c.bIntel, c.dwImageBytes);
        ASSERT_EQ(AddArrayTag(&job.state, 269, TYPE_ASCII, sizeof(abText), abText), 0);
        ASSERT_EQ(AddArrayTag(&job.state, 282, TYPE_RATIONAL, 1, adwRes), 0);
        ASSERT_EQ(WriteDirectory(&job.state), 0);
        std::vector<uint8_t> b = job.Bytes();
        ASSERT_EQ(b.size(), c.nIfd + 2 + 24 + 4);
        const size_t nLead = c.nText - 8 - c.dwImageBytes; // the image data are 0xAB
        EXPECT_EQ(Slice(b, 8 + c.dwImageBytes, nLead), std::vector<uint8_t>(nLead, 0));
        EXPECT_EQ(b[c.nText + sizeof(abText)], 0);
        EXPECT_EQ(Slice(b, c.nText, sizeof(abText)),
                  std::vector<uint8_t>(abText, abText + sizeof(abText)));
        EXPECT_EQ(Slice(b, c.nRational + 3 * !c.bIntel, 1), (std::vector<uint8_t>{1}));
        EXPECT_EQ(Slice(b, c.nIfd + 2 + 8, 4), c.abTextAt);
        EXPECT_EQ(Slice(b, c.nIfd + 14 + 8, 4), c.abRationalAt);
        EXPECT_EQ(job.state.out.lIfdPos, c.nIfd);
    }
}

TEST(Directory, InlineOnlyDirectoryFollowsTheImageDataAndLinksWhereTold) {
    DIRECTORYJOB job(true, 10);
    job.state.out.bAppend = 1;
    job.state.out.lLinkPos = 12; // a link field inside the "old content"
    ASSERT_EQ(AddTag(&job.state, 254, TYPE_LONG, 1, 0), 0);
    ASSERT_EQ(AddArrayTag(&job.state, 279, TYPE_LONG, 2, nullptr), 0); // nothing filled
    ASSERT_EQ(WriteDirectory(&job.state), 0);
    ASSERT_TRUE(OutLink(&job.state.out));
    std::vector<uint8_t> b = job.Bytes();
    EXPECT_EQ(Slice(b, 12, 4), (std::vector<uint8_t>{18, 0, 0, 0}));
    EXPECT_EQ(Slice(b, 4, 4), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB})); // header untouched
    EXPECT_EQ(Slice(b, 18 + 14, 12), (std::vector<uint8_t>{0x17, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Directory, ArrayValuesBeyondSixtyFiveKilobytesAndFullArraysRefused) {
    DIRECTORYJOB job(true, 0);
    const uint32_t dwStrips = 20000; // 80000 bytes of offsets
    ASSERT_EQ(AddArrayTag(&job.state, 273, TYPE_LONG, dwStrips, nullptr), 0);
    for (uint32_t i = 0; i < dwStrips; ++i)
        ASSERT_EQ(SetTagValue(&job.state, 273, &i), 0);
    EXPECT_EQ(SetTagValue(&job.state, 273, &dwStrips), -1);
    EXPECT_EQ(SetTagValue(&job.state, 999, &dwStrips), -1);
    ASSERT_EQ(WriteDirectory(&job.state), 0);
    ASSERT_TRUE(OutLink(&job.state.out));
    std::vector<uint8_t> b = job.Bytes();
    ASSERT_EQ(b.size(), 8 + 4 * dwStrips + 2 + 12 + 4);
    EXPECT_EQ(Slice(b, 8 + 4 * 19999, 4), (std::vector<uint8_t>{0x1F, 0x4E, 0, 0}));
}

TEST(Directory, SwapsReverseBytes) {
    uint8_t ab[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SwapShorts(ab, 2);
    EXPECT_EQ(std::vector<uint8_t>(ab, ab + 8), (std::vector<uint8_t>{2, 1, 4, 3, 5, 6, 7, 8}));
    SwapLongs(ab, 2);
    EXPECT_EQ(std::vector<uint8_t>(ab, ab + 8), (std::vector<uint8_t>{3, 4, 1, 2, 8, 7, 6, 5}));
}

} // namespace
