// End to end: images written through the filter's entry points and read back by libtiff, new
// and appended, compared pixel by pixel with what went in.
#include <gtest/gtest.h>

#include <random>

#include "support/jobs.h"
#include "support/pageview.h"

namespace {

// One row drives all three RoundTrip tests. pszName goes into both the generated test name and the
// file names, so it must be unique in its table and hold only letters, digits and underscores.
struct ROUNDTRIP {
    const char *pszName;
    uint16_t wBitCount;
    int32_t nWidth, nHeight;
    std::map<std::string, std::string> options;
    uint16_t wCompression; // what the file must declare
};

// Photo-like content: smooth gradients with a little noise, so that every encoder sees runs
// and changes.
PIXELFN PhotoLike(uint16_t wBitCount, uint32_t dwSalt) {
    // The salt and depth are captured by value because the returned function outlives this call.
    // The colour depends on nothing but these and the coordinates, so the same arguments give the
    // same image again.
    return [wBitCount, dwSalt](int32_t x, int32_t y) -> uint32_t {
        // Unsigned products wrap modulo 2^32, and the shift keeps the top three bits, so n lies in
        // 0..7.
        uint32_t n = (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^ dwSalt) >> 29;
        uint32_t v = static_cast<uint32_t>(x / 3 + y / 2) + n;
        switch (wBitCount) {
        // Both operands are truth values, so the result is a legal 1-bit pixel: the pattern,
        // inverted where n is 7.
        case 1: return ((x / 5 + y / 7) % 3 == 0) ^ (n == 7);
        case 4: return v & 0x0F;
        case 8: return v & 0xFF;
        // For 24 bits, x = 10, y = 4 and salt 1 give n = 1 and v = 3 + 2 + 1 = 6, hence 6 << 16 |
        // 30 << 8 | 21, which is 0x061E15.
        default: return (v & 0xFF) << 16 | ((x * 3) & 0xFF) << 8 | ((y * 5 + n) & 0xFF);
        }
    };
}

// A failed ASSERT leaves only this helper, and the calling test goes on. The sizes are compared
// first because the loop indexes the page's pixels by the image's dimensions.
void ExpectShows(const TESTIMAGE &img, const PAGEVIEW &page) {
    ASSERT_EQ(page.dwWidth, static_cast<uint32_t>(img.nWidth));
    ASSERT_EQ(page.dwHeight, static_cast<uint32_t>(img.nHeight));
    for (int32_t y = 0; y < img.nHeight; ++y)
        for (int32_t x = 0; x < img.nWidth; ++x)
            ASSERT_EQ(page.adwPixels[static_cast<size_t>(y) * img.nWidth + x], ShownColor(img, x, y))
                << "at " << x << "," << y;
}

// No row asks for compression, so each expects 1. The sizes aim at edges: 37 bilevel pixels leave
// 3 bits of the fifth byte unused, 5 rows in strips of 3 leave a last strip of 2, and 11000 RGB
// pixels take 33000 bytes, more than a signed 16-bit stride can express.
const ROUNDTRIP kRoundTrips[] = {
    {"bilevel_odd", 1, 37, 23, {}, 1},
    {"bilevel_one_pixel", 1, 1, 1, {}, 1},
    {"bilevel_fill2", 1, 61, 40, {{"TIFF_FILLORDER", "1"}}, 1},
    {"nibble", 4, 13, 9, {}, 1},
    {"byte", 8, 255, 70, {}, 1},
    {"rgb", 24, 101, 57, {}, 1},
    {"rgb_strips_of_3", 24, 6, 5, {{"TIFF_ROWSPERSTRIP", "3"}}, 1},
    {"rgb_wide_row", 24, 11000, 3, {}, 1},
    {"byte_many_strips", 8, 300, 400, {}, 1},
};

// COMPRESS alone leaves the scheme to the depth: the tables expect LZW (5) for 4, 8 and 24 bits,
// but PackBits (32773) for 1 bit. These maps must stay above kCompressed, which copies them while
// it is initialised.
const std::map<std::string, std::string> kLzw = {{"COMPRESS", "ON"}};
const std::map<std::string, std::string> kPackBits = {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "PACKBITS"}};

// Takes the base map by value, so the shared constants stay unchanged. insert skips keys already
// present: on a conflict the base option wins, so this can add an option but not override one.
std::map<std::string, std::string> With(std::map<std::string, std::string> options,
                                        const std::map<std::string, std::string> &more) {
    options.insert(more.begin(), more.end());
    return options;
}

const std::map<std::string, std::string> kMh = {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}};
const std::map<std::string, std::string> kG3 = {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}};
const std::map<std::string, std::string> kG4 = {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}};

// The last strip is often short: 30 rows in strips of 4 end with 2 rows, and 31 rows in strips of
// 5 end with 1. lzw_byte_one_strip puts 90000 bytes into one strip, past what 16 bits can count.
const ROUNDTRIP kCompressed[] = {
    {"lzw_nibble", 4, 13, 9, kLzw, 5},
    {"lzw_nibble_wide", 4, 4000, 40, kLzw, 5},
    {"lzw_byte", 8, 255, 70, kLzw, 5},
    {"lzw_byte_one_strip", 8, 300, 300, With(kLzw, {{"TIFF_ROWSPERSTRIP", "300"}}), 5},
    {"lzw_rgb", 24, 101, 57, kLzw, 5},
    {"lzw_rgb_rows_of_one", 24, 77, 9, With(kLzw, {{"TIFF_ROWSPERSTRIP", "1"}}), 5},
    {"lzw_rgb_wide_row", 24, 12000, 4, kLzw, 5},
    {"lzw_byte_predictor", 8, 255, 70, With(kLzw, {{"TIFF_PREDICTOR", "2"}}), 5},
    {"lzw_rgb_predictor", 24, 101, 57, With(kLzw, {{"TIFF_PREDICTOR", "2"}}), 5},
    {"lzw_rgb_wide_row_predictor", 24, 12000, 4, With(kLzw, {{"TIFF_PREDICTOR", "2"}}), 5},
    {"packbits_odd", 1, 37, 23, kPackBits, 32773},
    {"packbits_default", 1, 200, 64, kLzw, 32773},
    {"packbits_fill2", 1, 61, 40, With(kPackBits, {{"TIFF_FILLORDER", "1"}}), 32773},
    {"packbits_wide", 1, 65535, 5, kPackBits, 32773},
    {"mh_odd", 1, 37, 23, kMh, 2},
    {"mh_fax_width", 1, 1728, 60, kMh, 2},
    {"g3_odd", 1, 37, 23, kG3, 3},
    {"g3_strips_of_4", 1, 300, 30, With(kG3, {{"TIFF_ROWSPERSTRIP", "4"}}), 3},
    {"g3_fill2", 1, 61, 40, With(kG3, {{"TIFF_FILLORDER", "1"}}), 3},
    {"g4_odd", 1, 37, 23, kG4, 4},
    {"g4_strips_of_5", 1, 300, 31, With(kG4, {{"TIFF_ROWSPERSTRIP", "5"}}), 4},
    {"g4_fill2", 1, 61, 40, With(kG4, {{"TIFF_FILLORDER", "1"}}), 4},
    {"g4_widest", 1, 65535, 6, kG4, 4},
};

class RoundTrip : public testing::TestWithParam<ROUNDTRIP> {};

TEST_P(RoundTrip, NewFileReadsBackAsWritten) {
    const ROUNDTRIP &c = GetParam();
    BindTestHost();
    TESTIMAGE img = MakeImage(c.nWidth, c.nHeight, c.wBitCount, PhotoLike(c.wBitCount, 1));
    std::string path = TempPath(std::string(c.pszName) + ".tif");
    ASSERT_EQ(WriteImage(path, img, MakeOptions(c.options)), 1);
    PAGEVIEW page;
    std::string sError;
    ASSERT_TRUE(ReadPage(path, 0, &page, &sError)) << sError;
    EXPECT_EQ(page.wCompression, c.wCompression);
    ExpectShows(img, page);
    EXPECT_TRUE(ReportedErrors().empty());
}

// Compares whole files rather than pixels, so strip boundaries, offsets and tags must not depend
// on how the rows arrive. The same options handle serves every write and therefore has to outlast
// each job.
TEST_P(RoundTrip, BlocksSplitAnywhereGiveTheSameFile) {
    const ROUNDTRIP &c = GetParam();
    BindTestHost();
    TESTIMAGE img = MakeImage(c.nWidth, c.nHeight, c.wBitCount, PhotoLike(c.wBitCount, 2));
    uint16_t hOptions = MakeOptions(c.options);
    std::string whole = TempPath(std::string(c.pszName) + "_whole.tif");
    ASSERT_EQ(WriteImage(whole, img, hOptions), 1);
    // The first element names its type so that the list's type can be deduced. Sizes 2 and 5
    // against strips of 3 rows make the first block end inside a strip.
    for (std::vector<uint16_t> blocks : {std::vector<uint16_t>{1}, {2, 5}, {7, 1, 3}}) {
        // The path must name no existing file in each round: writing to an existing TIFF appends a
        // page, and the bytes would then differ from the whole file.
        std::string split = TempPath(std::string(c.pszName) + "_split.tif");
        ASSERT_EQ(WriteImage(split, img, hOptions, blocks), 1);
        EXPECT_EQ(ReadFileBytes(split), ReadFileBytes(whole)) << "blocks of " << blocks[0];
    }
}

TEST_P(RoundTrip, AppendedPagesInBothByteOrders) {
    const ROUNDTRIP &c = GetParam();
    BindTestHost();
    for (const char *pszOrder : {"l", "b"}) {
        // A two-page file written by libtiff in that byte order.
        std::string path = TempPath(std::string(c.pszName) + "_append_" + pszOrder + ".tif");
        // The two old pages differ in size and depth, so a swapped or damaged page cannot pass for
        // the other.
        TESTIMAGE first = MakeImage(9, 4, 8, PhotoLike(8, 3));
        TESTIMAGE second = MakeImage(5, 6, 24, PhotoLike(24, 4));
        ASSERT_EQ(WriteImage(path + ".a", first, MakeOptions({})), 1);
        ASSERT_EQ(WriteImage(path + ".b", second, MakeOptions({})), 1);
        // tiffcp takes the output last, and -L or -B forces its byte order: for "b" the command is
        // tiffcp -B path.a path.b path. The shell splits it at spaces, so the paths must contain
        // none.
        std::string cmd = std::string("tiffcp -") + (pszOrder[0] == 'b' ? "B " : "L ") + path +
                          ".a " + path + ".b " + path;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // Must be read before the append, since the next write changes this same file.
        std::vector<uint8_t> before = ReadFileBytes(path);

        TESTIMAGE img = MakeImage(c.nWidth, c.nHeight, c.wBitCount, PhotoLike(c.wBitCount, 5));
        ASSERT_EQ(WriteImage(path, img, MakeOptions(c.options)), 1);
        ASSERT_EQ(CountPages(path), 3);
        std::vector<uint8_t> after = ReadFileBytes(path);
        // Has to stop the test on failure, because the loop below reads after at every index of
        // before.
        ASSERT_GT(after.size(), before.size());
        // Only the old last link may change.
        size_t nDiffer = 0;
        for (size_t i = 0; i < before.size(); ++i)
            nDiffer += before[i] != after[i];
        // A directory's link to the next one is a 4-byte offset, zero in the last directory. Fewer
        // bytes may differ: a new offset of 0x1234 replaces only two of the zeros.
        EXPECT_LE(nDiffer, 4u);
        EXPECT_EQ(after[0], pszOrder[0] == 'b' ? 'M' : 'I');

        PAGEVIEW page;
        std::string sError;
        ASSERT_TRUE(ReadPage(path, 0, &page, &sError)) << sError;
        ExpectShows(first, page);
        ASSERT_TRUE(ReadPage(path, 1, &page, &sError)) << sError;
        ExpectShows(second, page);
        ASSERT_TRUE(ReadPage(path, 2, &page, &sError)) << sError;
        ExpectShows(img, page);
    }
}

INSTANTIATE_TEST_SUITE_P(Uncompressed, RoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const auto &p) { return std::string(p.param.pszName); });
INSTANTIATE_TEST_SUITE_P(Compressed, RoundTrip, testing::ValuesIn(kCompressed),
                         [](const auto &p) { return std::string(p.param.pszName); });

// The predictor is written only where it is defined, LZW pages of 8 and 24 bits, and only for
// the value 2; everywhere else the option changes no byte of the file.
TEST(Predictor, OnlyLzwPagesOfWholeBytesTakeIt) {
    // pszName is only a trace label here, not a test or file name, so it may hold spaces and
    // commas.
    struct PREDICTORCASE {
        const char *pszName;
        uint16_t wBitCount;
        std::map<std::string, std::string> options;
        const char *pszValue;
        uint16_t wExpected;
    };
    // An expected 1 means no prediction, which is also what a TIFF without the tag declares. The
    // value 22 shows that a leading 2 is not enough.
    const PREDICTORCASE cases[] = {
        {"lzw 8-bit", 8, kLzw, "2", 2},
        {"lzw 24-bit", 24, kLzw, "2", 2},
        {"lzw 4-bit", 4, kLzw, "2", 1},
        {"uncompressed 8-bit", 8, {}, "2", 1},
        {"uncompressed 24-bit", 24, {}, "2", 1},
        {"packbits 1-bit", 1, kPackBits, "2", 1},
        {"g4 1-bit", 1, kG4, "2", 1},
        {"lzw 8-bit, value 1", 8, kLzw, "1", 1},
        {"lzw 24-bit, value 3", 24, kLzw, "3", 1},
        {"lzw 8-bit, value 22", 8, kLzw, "22", 1},
        {"lzw 8-bit, empty value", 8, kLzw, "", 1},
    };
    BindTestHost();
    for (const PREDICTORCASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        TESTIMAGE img = MakeImage(67, 31, c.wBitCount, PhotoLike(c.wBitCount, 6));
        const std::string plain = TempPath("plain.tif"), asked = TempPath("asked.tif");
        ASSERT_EQ(WriteImage(plain, img, MakeOptions(c.options)), 1);
        ASSERT_EQ(WriteImage(asked, img, MakeOptions(With(c.options, {{"TIFF_PREDICTOR", c.pszValue}}))), 1);
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(asked, 0, &page));
        EXPECT_EQ(page.wPredictor, c.wExpected);
        ExpectShows(img, page);
        // Where no predictor applies, the files must be identical, so even an explicit tag with
        // value 1 would fail. Where it applies, the smaller size relies on this smooth content,
        // whose neighbour differences repeat; noise might not shrink.
        if (c.wExpected == 1)
            EXPECT_EQ(ReadFileBytes(asked), ReadFileBytes(plain));
        else
            EXPECT_LT(ReadFileBytes(asked).size(), ReadFileBytes(plain).size());
    }
}

} // namespace
