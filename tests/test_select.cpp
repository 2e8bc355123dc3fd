// Tag selection: compression, photometric interpretation, fill order, strip plan and
// resolution chosen from the header and the options, and the tag set they give.
#include <gtest/gtest.h>

#include "support/jobs.h"
#include "tiff/directory.h"
#include "tiff/select.h"
#include <cstring>

namespace {

// Runs SelectTags on a table of headers and option sets and compares what it leaves in the state
// and in the tag array with the expected choices, without writing a file. Each case becomes a test
// of its own. The caller must attach a zeroed tag array and set the bytes per row before the call,
// and free the values blocks after it. The same case is then selected again as a classic and as a
// BigTIFF page, and a last test covers the number conversions behind the options and the
// resolution.
struct SELECTCASE {
    const char *pszName;
    uint16_t wBitCount;
    int32_t nWidth, nHeight;
    int32_t nXPelsPerMeter;
    std::map<std::string, std::string> options;
    // The strips are a plan and may exceed what the rows fill: 2200 rows at 38 a strip fill 58,
    // yet 59 are expected. A rows option above the height is kept as given, as with 5000 for 100
    // rows.
    uint16_t wCompression, wPhotometric, wFillOrder, wRowsPerStrip, wStrips;
    // Pixels per inch times 100: 2835 per metre / 39.37 = 72.01, rounded to 72, gives 7200. With
    // no usable value the result is 300 per inch: 0, -5000, or 19, which comes to 0.48 and rounds
    // to 0.
    uint32_t dwXResNumerator;
    // 14 tags are common to all cases; FillOrder, T4Options and ColorMap each add one where they
    // apply.
    int16_t nTags;
};

const SELECTCASE kCases[] = {
    {"plain_bilevel", 1, 8, 8, 0, {}, 1, 1, 1, 8, 1, 30000, 14},
    {"on_lower_case", 1, 8, 8, 2835, {{"COMPRESS", "on"}}, 1, 1, 1, 8, 1, 7200, 14},
    {"packbits_default", 1, 8, 8, 3780, {{"COMPRESS", "ON"}}, 32773, 1, 1, 8, 1, 9600, 14},
    {"unknown_scheme", 1, 8, 8, 19, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "ZIP"}}, 32773, 1, 1, 8, 1, 30000, 14},
    {"mh_white_is_zero", 1, 8, 8, 6437, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}}, 2, 0, 1, 8, 1, 16400, 14},
    {"g3_t4options", 1, 1728, 2200, 0, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}}, 3, 0, 1, 38, 59, 30000, 15},
    {"g4_fax", 1, 1728, 2200, 0, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}}, 4, 0, 1, 38, 59, 30000, 14},
    {"fill_order_bilevel", 1, 8, 8, 0, {{"TIFF_FILLORDER", "1"}}, 1, 1, 2, 8, 1, 30000, 15},
    {"fill_order_ignored", 8, 8, 8, 0, {{"TIFF_FILLORDER", "1"}}, 1, 3, 1, 8, 1, 30000, 15},
    {"lzw_palette", 8, 8, 8, 0, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}}, 5, 3, 1, 8, 1, 30000, 15},
    {"rgb_capped_strips", 24, 1024, 768, 0, {}, 1, 2, 1, 4, 200, 30000, 14},
    {"rows_option", 4, 16, 100, 0, {{"TIFF_ROWSPERSTRIP", "16"}}, 1, 3, 1, 16, 7, 30000, 15},
    {"rows_option_one_strip", 4, 16, 10, 0, {{"TIFF_ROWSPERSTRIP", "16"}}, 1, 3, 1, 16, 1, 30000, 15},
    {"rows_option_large", 4, 16, 100, 0, {{"TIFF_ROWSPERSTRIP", "5000"}}, 1, 3, 1, 5000, 1, 30000, 15},
    {"rows_option_zero_is_default", 8, 100, 200, 0, {{"TIFF_ROWSPERSTRIP", "0"}}, 1, 3, 1, 67, 3, 30000, 15},
    {"xres_option", 1, 8, 8, 2835, {{"TIFF_XRES", "300"}}, 1, 1, 1, 8, 1, 30000, 14},
    {"xres_zero", 1, 8, 8, 2835, {{"TIFF_XRES", "0"}}, 1, 1, 1, 8, 1, 30000, 14},
    {"xres_not_digits", 1, 8, 8, 2835, {{"TIFF_XRES", "12A"}}, 1, 1, 1, 8, 1, 13700, 14},
    {"negative_pels", 1, 8, 8, -5000, {}, 1, 1, 1, 8, 1, 30000, 14},
    {"wide_rgb_rows", 24, 65535, 3, 0, {}, 1, 2, 1, 1, 73, 30000, 14},
    {"single_long_row", 24, 3000, 1, 0, {}, 1, 2, 1, 1, 2, 30000, 14},
};

// An absent tag reads as 0xFFFFFFFF, which lets one comparison state either a value or that the
// tag is missing.
uint32_t TagValue(TIFFSTATE *state, uint16_t wTag) {
    TIFFTAG *pTag = FindTag(state, wTag);
    return pTag == nullptr ? 0xFFFFFFFF : static_cast<uint32_t>(pTag->qwValue);
}

class Select : public testing::TestWithParam<SELECTCASE> {};

TEST_P(Select, ChoosesAsTheHeaderAndOptionsSay) {
    const SELECTCASE &c = GetParam();
    BindTestHost();
    TESTIMAGE img = MakeImage(c.nWidth, c.nHeight, c.wBitCount, [](int32_t, int32_t) { return 0u; });
    // Points into the image's own header bytes, so img must outlive every SelectTags call below.
    auto *header = reinterpret_cast<BITMAPINFOHEADER *>(img.abHeader.data());
    header->biXPelsPerMeter = c.nXPelsPerMeter;
    TIFFTAG aTags[kMaxTags]{};
    TIFFSTATE state{};
    state.lpTags = aTags;
    // Rounded up to whole bytes, without padding to four: 3000 pixels of 24 bits give 9000.
    state.wBytesPerRow = (static_cast<uint32_t>(c.nWidth) * c.wBitCount + 7) / 8;
    ASSERT_EQ(SelectTags(&state, header, MakeOptions(c.options)), 0);

    EXPECT_EQ(state.wCompression, c.wCompression);
    EXPECT_EQ(TagValue(&state, 259), c.wCompression);
    EXPECT_EQ(TagValue(&state, 262), c.wPhotometric);
    EXPECT_EQ(state.out.wFillOrder, c.wFillOrder);
    // 1 is TIFF's default fill order, so the tag is written only for 2.
    EXPECT_EQ(TagValue(&state, 266), c.wFillOrder == 2 ? 2u : 0xFFFFFFFFu);
    EXPECT_EQ(state.wRowsPerStrip, c.wRowsPerStrip);
    EXPECT_EQ(TagValue(&state, 278), c.wRowsPerStrip);
    EXPECT_EQ(state.wStripsPlanned, c.wStrips);
    EXPECT_EQ(state.wRowsLeft, 0);
    EXPECT_EQ(aTags[0].wTag, 254); // entries in ascending order, from NewSubfileType
    // TIFF wants entries sorted by tag; the strict comparison also rules out duplicates.
    for (int i = 1; i < state.nTags; ++i)
        EXPECT_LT(aTags[i - 1].wTag, aTags[i].wTag);
    // Arrays hold a values block; strips are arrays exactly when there are several.
    EXPECT_EQ(state.aValues[FindTag(&state, 273) - aTags].lpValues != nullptr, c.wStrips > 1);
    EXPECT_EQ(FindTag(&state, 292) != nullptr, c.wCompression == 3);
    EXPECT_EQ(FindTag(&state, 320) != nullptr, c.wBitCount == 4 || c.wBitCount == 8);
    EXPECT_EQ(state.nTags, c.nTags);
    // The X resolution's numerator, read back through the directory's values block.
    TIFFTAG *pXRes = FindTag(&state, 282);
    // A RATIONAL is two 32-bit numbers, numerator first. The values blocks run parallel to the tag
    // array, so the entry's index finds its block.
    uint32_t adwRational[2];
    std::memcpy(adwRational, state.aValues[pXRes - aTags].lpValues, 8);
    EXPECT_EQ(adwRational[0], c.dwXResNumerator);
    EXPECT_EQ(adwRational[1], 100u);
    FreeTagValues(&state);
    // A BigTIFF page: the same tags, its strip offsets and byte counts of 8 bytes each.
    for (bool bBig : {false, true}) {
        // Each pass starts from an empty state, so nothing chosen earlier carries over; only bBig
        // differs between the two.
        TIFFSTATE again{};
        TIFFTAG aAgain[kMaxTags]{};
        again.lpTags = aAgain;
        again.wBytesPerRow = state.wBytesPerRow;
        again.out.bBig = bBig;
        ASSERT_EQ(SelectTags(&again, header, MakeOptions(c.options)), 0);
        EXPECT_EQ(again.nTags, c.nTags);
        // 273 and 279 are StripOffsets and StripByteCounts; type 16 is LONG8 and type 4 is LONG.
        for (uint16_t wTag : {273, 279})
            EXPECT_EQ(FindTag(&again, wTag)->wType, bBig ? 16 : 4) << wTag;
        FreeTagValues(&again);
    }
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Select, testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.pszName); });

TEST(Select, NumberConversions) {
    EXPECT_EQ(DecimalToInt("137"), 137);
    // Characters are not checked: 'A' lies 17 above '0', so 12 * 10 + 17 = 137, which is why the
    // xres_not_digits case expects 13700.
    EXPECT_EQ(DecimalToInt("12A"), 137);
    EXPECT_EQ(DecimalToInt(""), 0);
    EXPECT_EQ(RoundToInt(2834.5), 2835);
    EXPECT_EQ(RoundToInt(72.49), 72);
    // Consistent with adding a half and cutting towards zero: -3.7 + 0.5 = -3.2 gives -3, where
    // rounding to nearest would give -4.
    EXPECT_EQ(RoundToInt(-3.7), -3);
}

} // namespace
