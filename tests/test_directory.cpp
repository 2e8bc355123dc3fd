// The tag directory: entries as they are added and set, and the image file directory with its
// values and link as written in both byte orders, classic and BigTIFF.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/file.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "tiff/directory.h"

namespace {

// A job record with its tag table, writing into a scratch file that already holds a header (of
// 8 bytes, or of a BigTIFF file's 16).
struct DIRECTORYJOB {
    TIFFSTATE state{};
    TIFFTAG aTags[kMaxTags]{};
    std::string path;
    explicit DIRECTORYJOB(bool bIntel, uint32_t dwImageBytes, bool bBig = false) {
        path = TempPath(bIntel ? "dir_ii.bin" : "dir_mm.bin");
        state.out.hFile = FileCreate(path.c_str());
        state.lpTags = aTags;
        state.out.bIntel = bIntel;
        state.out.bBig = bBig;
        std::vector<uint8_t> header((bBig ? 16 : 8) + dwImageBytes, 0xAB);
        FileWrite(state.out.hFile, header.data(), static_cast<uint32_t>(header.size()));
        state.out.qwPos = header.size();
    }
    ~DIRECTORYJOB() { FileClose(state.out.hFile); }
    std::vector<uint8_t> Bytes() const { return ReadFileBytes(path); }
};

std::vector<uint8_t> Slice(const std::vector<uint8_t> &v, size_t at, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

// The entries of the directory tests: a SHORT, three SHORTs, StripOffsets of that type made for
// 4 values, a RATIONAL and a LONG.
void AddSampleEntries(TIFFSTATE *state, uint16_t wStripType) {
    const uint16_t awBits[3] = {8, 8, 8};
    const uint32_t adwRes[2] = {30000, 100};
    ASSERT_EQ(AddTag(state, 256, TYPE_SHORT, 1, 8), 0);
    ASSERT_EQ(AddArrayTag(state, 258, TYPE_SHORT, 3, awBits), 0);
    ASSERT_EQ(AddArrayTag(state, 273, wStripType, 4, nullptr), 0);
    ASSERT_EQ(AddArrayTag(state, 282, TYPE_RATIONAL, 1, adwRes), 0);
    ASSERT_EQ(AddTag(state, 292, TYPE_LONG, 1, 4), 0);
}

TEST(Directory, BigEndianEntriesAndValues) {
    DIRECTORYJOB job(false, 3); // odd image data: a pad byte at 11 before the values
    AddSampleEntries(&job.state, TYPE_LONG);
    ASSERT_EQ(SetTagValue(&job.state, 273, 0x01020304), 0); // one of the four filled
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
        EXPECT_EQ(job.state.out.qwIfdPos, c.nIfd);
    }
}

TEST(Directory, InlineOnlyDirectoryFollowsTheImageDataAndLinksWhereTold) {
    DIRECTORYJOB job(true, 10);
    job.state.out.bAppend = 1;
    job.state.out.qwLinkPos = 12; // a link field inside the "old content"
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
        ASSERT_EQ(SetTagValue(&job.state, 273, i), 0);
    EXPECT_EQ(SetTagValue(&job.state, 273, dwStrips), -1);
    EXPECT_EQ(SetTagValue(&job.state, 999, dwStrips), -1);
    ASSERT_EQ(WriteDirectory(&job.state), 0);
    ASSERT_TRUE(OutLink(&job.state.out));
    std::vector<uint8_t> b = job.Bytes();
    ASSERT_EQ(b.size(), 8 + 4 * dwStrips + 2 + 12 + 4);
    EXPECT_EQ(Slice(b, 8 + 4 * 19999, 4), (std::vector<uint8_t>{0x1F, 0x4E, 0, 0}));
}

// The field of nBytes at that offset, in the file's byte order.
uint64_t FieldAt(const std::vector<uint8_t> &b, size_t at, size_t nBytes, bool bIntel) {
    uint64_t v = 0;
    for (size_t i = 0; i < nBytes; ++i)
        v = v << 8 | b.at(at + (bIntel ? nBytes - 1 - i : i));
    return v;
}

// A BigTIFF directory after odd image data, in both byte orders: an 8-byte count, entries of 20
// bytes (tag, type, 8-byte count, 8-byte field), an 8-byte link; values of up to 8 bytes inside
// their fields (three SHORTs, a RATIONAL, a LONG8), longer ones before the IFD.
TEST(Directory, BigTiffEntriesAndValuesInBothByteOrders) {
    struct FIELD {
        size_t at, nBytes;
        uint64_t qwValue;
    };
    constexpr size_t kIfd = 36, kEntries = kIfd + 8; // header 16, image 3, pad 1, offsets 16
    const FIELD aFields[] = {
        {8, 8, kIfd},                // the header's link
        {19, 1, 0},                  // the pad byte
        {20, 8, 0x0102030405060708}, // StripOffsets' two values
        {28, 8, 0x0000000123456789},
        {kIfd, 8, 6}, // the count
        {kEntries, 2, 256},
        {kEntries + 2, 2, 3},
        {kEntries + 4, 8, 1},
        {kEntries + 12, 2, 8},
        {kEntries + 14, 6, 0},
        {kEntries + 20, 2, 258},
        {kEntries + 22, 2, 3},
        {kEntries + 24, 8, 3},
        {kEntries + 32, 2, 8},
        {kEntries + 34, 2, 8},
        {kEntries + 36, 2, 8},
        {kEntries + 38, 2, 0},
        {kEntries + 40, 2, 273},
        {kEntries + 42, 2, 16},
        {kEntries + 44, 8, 2},
        {kEntries + 52, 8, 20},
        {kEntries + 60, 2, 279}, // added last, placed in ascending order
        {kEntries + 62, 2, 16},
        {kEntries + 64, 8, 1},
        {kEntries + 72, 8, 0x100000002},
        {kEntries + 80, 2, 282},
        {kEntries + 82, 2, 5},
        {kEntries + 84, 8, 1},
        {kEntries + 92, 4, 30000},
        {kEntries + 96, 4, 100},
        {kEntries + 100, 2, 292},
        {kEntries + 102, 2, 4},
        {kEntries + 104, 8, 1},
        {kEntries + 112, 4, 4},
        {kEntries + 116, 4, 0},
        {kEntries + 120, 8, 0}, // the link
    };
    for (bool bIntel : {true, false}) {
        SCOPED_TRACE(bIntel ? "II" : "MM");
        DIRECTORYJOB job(bIntel, 3, true);
        AddSampleEntries(&job.state, TYPE_LONG8);
        ASSERT_EQ(AddTag(&job.state, 279, TYPE_LONG8, 1, 0), 0);
        ASSERT_EQ(SetTagValue(&job.state, 273, 0x0102030405060708), 0); // two of the four filled
        ASSERT_EQ(SetTagValue(&job.state, 273, 0x0000000123456789), 0);
        ASSERT_EQ(SetTagValue(&job.state, 279, 0x100000002), 0);
        // Room for the four offsets made for, the pad byte, the IFD: more than is written.
        EXPECT_EQ(DirectoryRoom(&job.state), 1u + 32 + 8 + 6 * 20 + 8);
        ASSERT_EQ(WriteDirectory(&job.state), 0);
        ASSERT_TRUE(OutLink(&job.state.out));
        EXPECT_EQ(job.state.out.qwIfdPos, kIfd);
        EXPECT_EQ(IfdLinkPos(&job.state), kEntries + 120);
        const std::vector<uint8_t> b = job.Bytes();
        EXPECT_EQ(b.size(), kEntries + 128);
        EXPECT_EQ(b[0], 0xAB) << "the header's other bytes are left alone";
        for (const FIELD &f : aFields)
            EXPECT_EQ(FieldAt(b, f.at, f.nBytes, bIntel), f.qwValue) << "at " << f.at;
    }
}

TEST(Directory, SwapsReverseBytes) {
    uint8_t ab[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SwapShorts(ab, 2);
    EXPECT_EQ(std::vector<uint8_t>(ab, ab + 8), (std::vector<uint8_t>{2, 1, 4, 3, 5, 6, 7, 8}));
    SwapLongs(ab, 2);
    EXPECT_EQ(std::vector<uint8_t>(ab, ab + 8), (std::vector<uint8_t>{3, 4, 1, 2, 8, 7, 6, 5}));
}

} // namespace
