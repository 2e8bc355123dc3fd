// What a page says of itself: grey pages written as grey ("TIFF_GREY"), and the extra tags that
// a host gives a job (VLKDLSET_TAG), each read back by libtiff in both byte orders, from classic
// and BigTIFF pages, without a warning, the directory in ascending order and every value on a
// word boundary; the refusals, which leave the job's page as if they had not been made.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <algorithm>
#include <cstring>

#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/tiffwalk.h"

namespace {

using BYTES = std::vector<uint8_t>;

// The length passed on includes the closing NUL, so Text("HP") is 3 bytes and Text("") is 1 byte;
// ShownValues builds its texts the same way, which lets the two be compared directly.
BYTES Text(const char *psz) { return BYTES(psz, psz + std::strlen(psz) + 1); }

// The values are copied as they lie in memory, in the host's byte order, so {2, 10} as uint16_t
// gives 4 bytes. T has to match the tag type given along with them, as SetTag works out the count
// from the number of bytes.
template <typename T> BYTES ValuesOf(std::initializer_list<T> values) {
    BYTES ab(values.size() * sizeof(T));
    std::memcpy(ab.data(), std::data(values), ab.size());
    return ab;
}

// An ICC profile's header, as the filter checks it: its size, its colour space and "acsp", and
// room for the rest of a profile of n bytes.
BYTES Profile(uint32_t n, const char *pszSpace) {
    // The filler is there to be overwritten at 0, 16 and 36; n must be at least 40, or the copy of
    // the signature runs past the end. The smallest profile asked for here is 131 bytes.
    BYTES ab(n, 0x5A);
    // The size goes in most significant byte first whatever the host's order, as ICC profiles
    // store their numbers: 140 becomes 00 00 00 8C.
    const uint8_t abSize[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    std::memcpy(ab.data(), abSize, 4);
    // Exactly four characters are copied without a NUL, which is why the callers write "RGB " with
    // its trailing space.
    std::memcpy(ab.data() + 16, pszSpace, 4);
    std::memcpy(ab.data() + 36, "acsp", 4);
    return ab;
}

// Gives the palette of a 4- or 8-bit image the grey ramp, entry iOff one level off (-1: none).
void SetGreyRamp(TESTIMAGE &img, int iOff) {
    // The step makes the last entry land on 255: 16 entries go up by 17 (0, 17, ... 255), 256
    // entries by 1.
    const uint32_t n = 1u << img.wBitCount, dwStep = 255 / (n - 1);
    // The palette begins right after the BITMAPINFOHEADER, in entries of four bytes: blue, green,
    // red and a reserved byte that is left as it was.
    uint8_t *q = img.abHeader.data() + sizeof(BITMAPINFOHEADER);
    for (uint32_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint8_t>(i * dwStep);
        q[4 * i] = q[4 * i + 1] = v;
        // Flipping the lowest bit of red alone moves the entry by one level and cannot leave the
        // range of a byte: entry 200 of 256 gets red 201, the last of 16 goes from 255 to 254, the
        // first from 0 to 1. With iOff at -1 no index matches.
        q[4 * i + 2] = static_cast<int>(i) == iOff ? static_cast<uint8_t>(v ^ 1) : v;
    }
}

// The user pointer is the string that ReadTags registered, and messages are appended so that
// several from one file are all kept.
int KeepWarning(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
    char sz[512];
    // A message longer than the buffer is cut at 511 characters, not written past its end.
    std::vsnprintf(sz, sizeof sz, fmt, ap);
    *static_cast<std::string *>(user) += std::string(module != nullptr ? module : "") + ": " + sz + "\n";
    // A result other than 0 tells libtiff that the message is dealt with, so it does not go on to
    // the global handler and print it.
    return 1;
}

// A page as libtiff reads its directory: each asked tag's values as bytes in the host's order
// (texts with their NUL), whether it has a ColorMap, its directory's offset, and every warning
// or error that libtiff gave on the way.
struct SHOWNTAGS {
    // A tag that was asked for but is not in the page has an empty entry here; a tag that was not
    // asked for has none, and at() throws for it.
    std::map<uint16_t, BYTES> values;
    bool bColorMap = false;
    // Complaints needs this offset to find the same directory again in the raw bytes of the file.
    uint64_t qwIfd = 0;
    std::string sMessages;
};

// An absent tag gives an empty result, which no value that the tests expect to read back can
// equal, so a lost tag shows up as a difference.
BYTES ShownValues(TIFF *tif, uint16_t wTag) {
    char *psz = nullptr;
    uint16_t w0 = 0, w1 = 0;
    uint32_t dw = 0;
    void *lp = nullptr;
    // TIFFGetField takes variable arguments and writes through as many pointers, of such types, as
    // the tag calls for; the compiler checks none of it. A tag that is not a text therefore needs
    // a case of its own, since the default reads a char pointer.
    switch (wTag) {
    case VAVEVAR_TAG_NEWSUBFILETYPE:
        return TIFFGetField(tif, wTag, &dw) == 1 ? ValuesOf<uint32_t>({dw}) : BYTES{};
    case VAVEVAR_TAG_ORIENTATION:
        return TIFFGetField(tif, wTag, &w0) == 1 ? ValuesOf<uint16_t>({w0}) : BYTES{};
    case VAVEVAR_TAG_PAGENUMBER:
        return TIFFGetField(tif, wTag, &w0, &w1) == 1 ? ValuesOf<uint16_t>({w0, w1}) : BYTES{};
    case VAVEVAR_TAG_XMP:
    case VAVEVAR_TAG_ICCPROFILE:
        if (TIFFGetField(tif, wTag, &dw, &lp) != 1)
            return {};
        // The blob belongs to the TIFF handle, so its bytes are copied out before ReadTags closes
        // the file.
        return BYTES(static_cast<uint8_t *>(lp), static_cast<uint8_t *>(lp) + dw);
    default:
        // The text is measured up to its first NUL and gets that NUL back, in the form that Text
        // gives the expected values.
        return TIFFGetField(tif, wTag, &psz) == 1 ? Text(psz) : BYTES{};
    }
}

// The tags are read from the directory that TIFFSetDirectory makes current, counted from 0; an
// empty list still yields the ColorMap flag, the offset and the messages.
SHOWNTAGS ReadTags(const std::string &path, int iPage, const std::vector<uint16_t> &tags) {
    SHOWNTAGS shown;
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    // The handlers are set in the open options, not after opening, so that what libtiff says while
    // it opens the file and reads the first directory is caught too. They write into shown until
    // TIFFClose, so shown has to outlive the handle.
    TIFFOpenOptionsSetErrorHandlerExtR(opts, KeepWarning, &shown.sMessages);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, KeepWarning, &shown.sMessages);
    TIFF *tif = TIFFOpenExt(path.c_str(), "r", opts);
    // The handle has taken over the handlers by now, so the options can go whether the open
    // succeeded or not.
    TIFFOpenOptionsFree(opts);
    if (tif == nullptr || TIFFSetDirectory(tif, static_cast<tdir_t>(iPage)) != 1) {
        // The failure is added to the messages, next to what libtiff gave as the cause, and the
        // handle is closed if the open itself had worked.
        shown.sMessages += "cannot read page " + std::to_string(iPage);
        if (tif != nullptr)
            TIFFClose(tif);
        return shown;
    }
    for (uint16_t wTag : tags)
        shown.values[wTag] = ShownValues(tif, wTag);
    // libtiff hands out a palette as three separate arrays, so three pointers are needed even
    // though just the presence of the tag matters here.
    uint16_t *apwMap[3] = {};
    shown.bColorMap = TIFFGetField(tif, TIFFTAG_COLORMAP, &apwMap[0], &apwMap[1], &apwMap[2]) == 1;
    shown.qwIfd = TIFFCurrentDirOffset(tif);
    TIFFClose(tif);
    return shown;
}

// The tag numbers of the directory at that offset, in the order the file holds them: after a
// count of 2 bytes and in entries of 12 in a classic file, after one of 8 and in entries of 20
// in a BigTIFF file (whose counts here are below 65536, so their low 2 bytes are the count).
std::vector<uint16_t> StoredTagOrder(const BYTES &abFile, uint64_t qwIfd) {
    // A TIFF file starts with "II" for least significant byte first or "MM" for the other way
    // round. The bytes are read with at(), so an offset past the end throws and fails the test
    // instead of reading foreign memory.
    const bool bIntel = abFile.at(0) == 'I', bBig = IsBigTiff(abFile);
    auto Short = [&](uint64_t at) {
        return static_cast<uint16_t>(bIntel ? abFile.at(at) | abFile.at(at + 1) << 8
                                            : abFile.at(at) << 8 | abFile.at(at + 1));
    };
    const uint64_t qwCountBytes = bBig ? 8 : 2, qwEntryBytes = bBig ? 20 : 12;
    std::vector<uint16_t> order;
    // In Intel order the low 2 bytes of the count come first, in the other order last, and for a
    // classic count of 2 bytes both are the same place. For a BigTIFF "MM" directory at 16 the
    // count is read at 16 + 6 = 22, the first tag at 24 and the second at 44.
    for (uint16_t i = 0, n = Short(qwIfd + (bIntel ? 0 : qwCountBytes - 2)); i < n; ++i)
        order.push_back(Short(qwIfd + qwCountBytes + qwEntryBytes * i));
    return order;
}

// What libtiff and the tests' own walker find wrong with the page: warnings, tags out of order,
// offsets of directories or values that are odd.
std::string Complaints(const std::string &path, const SHOWNTAGS &shown) {
    // Each finding is added to one string, so the callers compare it with "" and a failure prints
    // everything at once. The file must still be the one that shown was read from, as it is opened
    // again here.
    std::string sWhy = shown.sMessages;
    const BYTES abFile = ReadFileBytes(path);
    const std::vector<uint16_t> order = StoredTagOrder(abFile, shown.qwIfd);
    // Equal neighbours count as a fault as well, so a tag written twice is reported along with one
    // out of order.
    for (size_t i = 1; i < order.size(); ++i)
        if (order[i - 1] >= order[i])
            sWhy += "tag " + std::to_string(order[i]) + " after " + std::to_string(order[i - 1]) + "\n";
    std::vector<STOREDOFFSET> offsets;
    // The walker is a second reader, independent of libtiff, and gives the offsets as stored,
    // which libtiff's own interface does not show.
    if (!WalkStoredOffsets(abFile, &offsets))
        sWhy += "the walker cannot read the file\n";
    for (const STOREDOFFSET &at : offsets)
        if (at.qwOffset % 2 != 0)
            sWhy += "tag " + std::to_string(at.wTag) + " at odd offset " + std::to_string(at.qwOffset) + "\n";
    return sWhy;
}

int16_t SetTag(uint16_t hJob, uint16_t wTag, uint16_t wType, const BYTES &values) {
    // The count is in values, not bytes: {2, 10} as SHORT is 4 bytes and a count of 2, one LONG is
    // 4 bytes and a count of 1, and texts and blobs count their bytes. Types the tag does not take
    // go through unchanged, as the refusals rely on that.
    const uint32_t dwCount = static_cast<uint32_t>(values.size() / (wType == VAVEVAR_TYPE_SHORT   ? 2
                                                                    : wType == VAVEVAR_TYPE_LONG ? 4
                                                                                                 : 1));
    return VLKDLSET_TAG(hJob, wTag, wType, dwCount, values.data());
}

// ---- Grey pages ---------------------------------------------------------------------------

struct GREYCASE {
    // The name becomes part of the file's name and of the test's name, so it has to be unique in
    // its table and made of letters, digits and underscores.
    const char *pszName;
    uint16_t wBitCount;
    int iOff; // the palette entry that is off the ramp, -1 for none
    std::map<std::string, std::string> options;
    // The expected value also decides whether the page must have a ColorMap, so the table needs no
    // field for that.
    uint16_t wPhotometric;
};

// The altered entries lie at the start, at the end and in the middle of the ramp, so a comparison
// that skips either end is caught. Leaving the option out and setting it to OFF must both keep the
// palette.
const GREYCASE kGreyCases[] = {
    {"ramp8", 8, -1, {{"TIFF_GREY", "ON"}}, PHOTOMETRIC_MINISBLACK},
    {"ramp4", 4, -1, {{"TIFF_GREY", "ON"}}, PHOTOMETRIC_MINISBLACK},
    {"ramp8_lzw_predictor", 8, -1, {{"TIFF_GREY", "ON"}, {"COMPRESS", "ON"}, {"TIFF_PREDICTOR", "2"}}, PHOTOMETRIC_MINISBLACK},
    {"ramp4_lzw", 4, -1, {{"TIFF_GREY", "ON"}, {"COMPRESS", "ON"}}, PHOTOMETRIC_MINISBLACK},
    {"ramp8_without_option", 8, -1, {}, PHOTOMETRIC_PALETTE},
    {"ramp8_option_off", 8, -1, {{"TIFF_GREY", "OFF"}}, PHOTOMETRIC_PALETTE},
    {"ramp8_one_entry_off", 8, 200, {{"TIFF_GREY", "ON"}}, PHOTOMETRIC_PALETTE},
    {"ramp4_last_entry_off", 4, 15, {{"TIFF_GREY", "ON"}}, PHOTOMETRIC_PALETTE},
    {"ramp4_first_entry_off", 4, 0, {{"TIFF_GREY", "ON"}}, PHOTOMETRIC_PALETTE},
};

class GreyPages : public testing::TestWithParam<GREYCASE> {};

// The depth must stay as it was whichever way the page is written, and the pixels must look the
// same; what changes is how the page describes them.
TEST_P(GreyPages, AreGreyExactlyWhenAskedAndThePaletteIsTheRamp) {
    const GREYCASE &c = GetParam();
    BindTestHost();
    // The remainder keeps each pixel a valid palette index, and the altered entries are in use:
    // pixel (23, 3) gives 161 + 39 = 200, pixel (0, 0) gives 0. A page wrongly written as grey
    // would thus show a wrong colour too.
    TESTIMAGE img = MakeImage(37, 21, c.wBitCount, [&](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * 7 + y * 13) % (1u << c.wBitCount);
    });
    SetGreyRamp(img, c.iOff);
    const std::string path = TempPath(std::string("grey_") + c.pszName + ".tif");
    ASSERT_EQ(WriteImage(path, img, MakeOptions(c.options)), 1);
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(path, 0, &page));
    EXPECT_EQ(page.wPhotometric, c.wPhotometric);
    EXPECT_EQ(page.wBitsPerSample, c.wBitCount);
    // No tag is asked for by number; the ColorMap flag, the directory's offset and the messages
    // come with any call.
    const SHOWNTAGS shown = ReadTags(path, 0, {});
    EXPECT_EQ(shown.bColorMap, c.wPhotometric == PHOTOMETRIC_PALETTE);
    EXPECT_EQ(Complaints(path, shown), "");
    std::string sWhy;
    EXPECT_TRUE(ShowsImages(path, 0, {img}, &sWhy)) << sWhy;
}

INSTANTIATE_TEST_SUITE_P(Cases, GreyPages, testing::ValuesIn(kGreyCases),
                         [](const auto &p) { return std::string(p.param.pszName); });

// ---- Extra tags ---------------------------------------------------------------------------

struct GIVENTAG {
    uint16_t wTag, wType;
    BYTES values;
};

// Every tag, given out of order, texts and blobs of odd and even lengths, some held in their
// entry (at most 4 bytes in a classic directory, 8 in a BigTIFF one) and some outside it.
const std::vector<GIVENTAG> kEveryTag = {
    {VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, Profile(135, "RGB ")},
    {VAVEVAR_TAG_PAGENUMBER, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({2, 10})},
    {VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, Text("HP")},
    {VAVEVAR_TAG_DOCUMENTNAME, VAVEVAR_TYPE_ASCII, Text("scans/batch 7")},
    {VAVEVAR_TAG_IMAGEDESCRIPTION, VAVEVAR_TYPE_ASCII, Text("A")},
    {VAVEVAR_TAG_MODEL, VAVEVAR_TYPE_ASCII, Text("SJ 5590")}, // a BigTIFF entry's 8 bytes
    // The first row the top, as the pixels are compared so (libtiff's rendering turns pages).
    {VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({1})},
    {VAVEVAR_TAG_PAGENAME, VAVEVAR_TYPE_ASCII, Text("p. 3")},
    {VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:02:29 23:59:59")},
    {VAVEVAR_TAG_ARTIST, VAVEVAR_TYPE_ASCII, Text(std::string(301, 'x').c_str())},
    {VAVEVAR_TAG_XMP, VAVEVAR_TYPE_BYTE, BYTES{'<', 'x', ':', 'x', 'm', 'p', 'm', 'e', 't', 'a', '/', '>', '\n'}},
    {VAVEVAR_TAG_COPYRIGHT, VAVEVAR_TYPE_ASCII, Text("(c) 2024 Archive")},
    {VAVEVAR_TAG_NEWSUBFILETYPE, VAVEVAR_TYPE_LONG, ValuesOf<uint32_t>({VAVEVAR_SUBFILE_PAGE})},
};

// The order of the list is kept, so a caller that needs ascending tags sorts the result itself.
std::vector<uint16_t> TagsOf(const std::vector<GIVENTAG> &given) {
    std::vector<uint16_t> tags;
    for (const GIVENTAG &t : given)
        tags.push_back(t.wTag);
    return tags;
}

// The file a page goes into: a new one, or one that libtiff wrote in either byte order; classic
// or BigTIFF (a new one made so by "TIFF_BIGTIFF", in the filter's Intel order).
struct TAGFILE {
    const char *pszName;
    // The byte order matters just for files that libtiff wrote; the rows for new files leave it
    // false.
    bool bLibtiff, bBigEndian, bBig;
};

// Each of the two forms, classic and BigTIFF, is tried as a new file and as an addition to a file
// in either byte order.
const TAGFILE kTagFiles[] = {
    {"new_file", false, false, false},      {"onto_ii", true, false, false},
    {"onto_mm", true, true, false},         {"new_bigtiff", false, false, true},
    {"onto_bigtiff_ii", true, false, true}, {"onto_bigtiff_mm", true, true, true},
};

class ExtraTags : public testing::TestWithParam<TAGFILE> {};

TEST_P(ExtraTags, EveryTagReadsBackAsGivenInAscendingOrderOnWordBoundaries) {
    const TAGFILE &f = GetParam();
    BindTestHost();
    const std::string path = TempPath(std::string("tags_") + f.pszName + ".tif");
    if (f.bLibtiff) {
        ASSERT_TRUE(WriteLibtiffPages(path, f.bBigEndian, 1, COMPRESSION_NONE, f.bBig));
    }
    // A libtiff file already holds one page, so the job's page is the second there, index 1, and
    // index 0 in a new file.
    const int iPage = f.bLibtiff ? 1 : 0;
    const TESTIMAGE img = MakeImage(29, 40, 24, [](int32_t x, int32_t y) { return uint32_t(x * 0x10305 + y * 0x70301); });
    // Half the tags before the rows, the rest between blocks and before the end, DateTime given
    // twice: the second value replaces the first.
    int16_t nWorst = VAVEVAR_TAG_SET;
    // WriteImage calls this with the job's handle and the rows written so far. Results are
    // gathered with |=, so the bits that a refusal sets are not wiped out by later successes.
    auto step = [&](uint16_t hJob, int32_t nRows) {
        // Of the 13 tags, 0 to 5 go in before the first row, 6 to 9 while rows are still to come,
        // and 10 to 12 once all 40 are in. A second call in the middle, at row 32 after row 16,
        // gives the same four tags the same values again.
        const size_t iFrom = nRows == 0 ? 0 : nRows < img.nHeight ? 6 : 10;
        const size_t iTo = nRows == 0 ? 6 : nRows < img.nHeight ? 10 : kEveryTag.size();
        // The real DateTime is entry 8 of the table and comes in the middle stage, so this early
        // value must be gone from the finished page.
        if (nRows == 0)
            nWorst |= SetTag(hJob, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("1999:12:31 00:00:00"));
        for (size_t i = iFrom; i < iTo && i < kEveryTag.size(); ++i)
            nWorst |= SetTag(hJob, kEveryTag[i].wTag, kEveryTag[i].wType, kEveryTag[i].values);
    };
    // The form asked for agrees with that of the file being added to, so the check of IsBigTiff
    // below holds for new and existing files alike.
    const std::map<std::string, std::string> options = {
        {"COMPRESS", "ON"}, {"TIFF_BIGTIFF", f.bBig ? "ON" : "OFF"}};
    ASSERT_EQ(WriteImage(path, img, MakeOptions(options), {16}, nullptr, step), 1);
    EXPECT_EQ(nWorst, VAVEVAR_TAG_SET);
    EXPECT_EQ(IsBigTiff(ReadFileBytes(path)), f.bBig);
    const SHOWNTAGS shown = ReadTags(path, iPage, TagsOf(kEveryTag));
    for (const GIVENTAG &t : kEveryTag)
        EXPECT_EQ(shown.values.at(t.wTag), t.values) << "tag " << t.wTag;
    EXPECT_EQ(Complaints(path, shown), "");
    std::string sWhy;
    EXPECT_TRUE(ShowsImages(path, iPage, {img}, &sWhy)) << sWhy;
}

INSTANTIATE_TEST_SUITE_P(Files, ExtraTags, testing::ValuesIn(kTagFiles),
                         [](const auto &p) { return std::string(p.param.pszName); });

// This ties the table of tags to kEveryTag: a tag added to one and not to the other fails here, so
// no tag can miss the read-back test unnoticed.
TEST(ExtraTags, TheTableListsEveryTagOnceInAscendingOrder) {
    std::vector<uint16_t> listed;
    // The loop ends at the first null, which vavevar_tag_at gives for an index past the table.
    for (size_t i = 0; const vavevar_tag *tag = vavevar_tag_at(i); ++i) {
        // The comparison is strict, so it refuses a tag listed twice as well as one out of order.
        EXPECT_TRUE(listed.empty() || listed.back() < tag->tag) << tag->name;
        listed.push_back(tag->tag);
    }
    std::vector<uint16_t> given = TagsOf(kEveryTag);
    std::sort(given.begin(), given.end());
    EXPECT_EQ(listed, given);
}

// A value given as the tag's rules allow or not: what VLKDLSET_TAG answers, on a job's page of
// that depth and with no job.
struct TAGCASE {
    const char *pszName;
    uint16_t wBitCount;
    uint16_t wTag, wType;
    BYTES values;
    // The two answers differ where the rule depends on the page's depth: a "GRAY" profile is
    // refused on a 24-bit page but taken when there is no page to hold it against.
    int16_t nResult, nResultWithoutJob;
};

BYTES Zeros(size_t n) { return BYTES(n, 0); }

// The rows go by answer: unknown tag, wrong type, wrong count, wrong value, then values that are
// taken. Many bounds appear from both sides. A text of VAVEVAR_TAG_MAX_TEXT characters is one too
// long with its NUL, and one character less is taken; a profile of 131 bytes is refused and one of
// 132 taken; 2100 has no 29 February, being divisible by 100 but not by 400, while 2000 has one.
const TAGCASE kTagCases[] = {
    {"software_is_the_filters", 24, 305, VAVEVAR_TYPE_ASCII, Text("me"), VAVEVAR_TAG_UNKNOWN, VAVEVAR_TAG_UNKNOWN},
    {"image_width", 24, 256, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({5}), VAVEVAR_TAG_UNKNOWN, VAVEVAR_TAG_UNKNOWN},
    {"host_computer", 24, 316, VAVEVAR_TYPE_ASCII, Text("pc"), VAVEVAR_TAG_UNKNOWN, VAVEVAR_TAG_UNKNOWN},
    {"make_as_bytes", 24, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_BYTE, Text("HP"), VAVEVAR_TAG_BAD_TYPE, VAVEVAR_TAG_BAD_TYPE},
    {"orientation_as_long", 24, VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_LONG, ValuesOf<uint32_t>({1}), VAVEVAR_TAG_BAD_TYPE, VAVEVAR_TAG_BAD_TYPE},
    {"profile_as_bytes", 24, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_BYTE, Profile(132, "RGB "), VAVEVAR_TAG_BAD_TYPE, VAVEVAR_TAG_BAD_TYPE},
    {"subfile_as_short", 24, VAVEVAR_TAG_NEWSUBFILETYPE, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({2}), VAVEVAR_TAG_BAD_TYPE, VAVEVAR_TAG_BAD_TYPE},
    {"empty_text", 24, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, Text(""), VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"no_values", 24, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, BYTES{}, VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"text_too_long", 24, VAVEVAR_TAG_ARTIST, VAVEVAR_TYPE_ASCII, Text(std::string(VAVEVAR_TAG_MAX_TEXT, 'a').c_str()), VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"datetime_short", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:01:01 00:00:0"), VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"page_number_alone", 24, VAVEVAR_TAG_PAGENUMBER, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({1}), VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"orientation_twice", 24, VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({1, 1}), VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"profile_shorter_than_its_header", 24, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, Profile(131, "RGB "), VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"xmp_too_large", 24, VAVEVAR_TAG_XMP, VAVEVAR_TYPE_BYTE, Zeros(VAVEVAR_TAG_MAX_BLOB + 1), VAVEVAR_TAG_BAD_COUNT, VAVEVAR_TAG_BAD_COUNT},
    {"text_without_nul", 24, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, BYTES{'H', 'P', 'x'}, VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"two_texts", 24, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, BYTES{'H', 0, 'P', 0}, VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"eight_bit_text", 24, VAVEVAR_TAG_ARTIST, VAVEVAR_TYPE_ASCII, Text("Caf\xe9"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_dashes", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024-02-29 23:59:59"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_not_leap", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2100:02:29 12:00:00"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_month_13", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:13:01 00:00:00"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_day_0", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:04:00 00:00:00"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_april_31", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:04:31 00:00:00"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_hour_24", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:01:01 24:00:00"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_minute_60", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:01:01 00:60:00"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"datetime_second_60", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2024:01:01 00:00:60"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"orientation_0", 24, VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({0}), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"orientation_9", 24, VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({9}), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"page_past_the_total", 24, VAVEVAR_TAG_PAGENUMBER, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({3, 3}), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"subfile_reduced", 24, VAVEVAR_TAG_NEWSUBFILETYPE, VAVEVAR_TYPE_LONG, ValuesOf<uint32_t>({1}), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"subfile_mask", 24, VAVEVAR_TAG_NEWSUBFILETYPE, VAVEVAR_TYPE_LONG, ValuesOf<uint32_t>({4}), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"subfile_page_and_reduced", 24, VAVEVAR_TAG_NEWSUBFILETYPE, VAVEVAR_TYPE_LONG, ValuesOf<uint32_t>({3}), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"profile_of_another_size", 24, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, [] { BYTES ab = Profile(140, "RGB "); ab.pop_back(); return ab; }(), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"profile_without_signature", 24, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, [] { BYTES ab = Profile(140, "RGB "); ab[36] = 'b'; return ab; }(), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    {"grey_profile_on_colour", 24, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, Profile(140, "GRAY"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_SET},
    {"colour_profile_on_bilevel", 1, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, Profile(140, "RGB "), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_SET},
    {"cmyk_profile_on_palette", 8, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, Profile(140, "CMYK"), VAVEVAR_TAG_BAD_VALUE, VAVEVAR_TAG_BAD_VALUE},
    // The bounds that are taken.
    {"grey_profile_on_bilevel", 1, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, Profile(132, "GRAY"), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"colour_profile_on_palette", 4, VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, Profile(133, "RGB "), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"text_of_one_character", 24, VAVEVAR_TAG_MODEL, VAVEVAR_TYPE_ASCII, Text("x"), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"longest_text", 24, VAVEVAR_TAG_ARTIST, VAVEVAR_TYPE_ASCII, Text(std::string(VAVEVAR_TAG_MAX_TEXT - 1, '~').c_str()), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"text_of_controls", 24, VAVEVAR_TAG_IMAGEDESCRIPTION, VAVEVAR_TYPE_ASCII, Text("line 1\n\tline 2\x7f"), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"largest_xmp", 24, VAVEVAR_TAG_XMP, VAVEVAR_TYPE_BYTE, Zeros(VAVEVAR_TAG_MAX_BLOB), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"xmp_of_one_byte", 24, VAVEVAR_TAG_XMP, VAVEVAR_TYPE_BYTE, BYTES{'<'}, VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"datetime_leap_400", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("2000:02:29 00:00:00"), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"datetime_last_second", 24, VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text("1987:12:31 23:59:59"), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"orientation_1", 24, VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({1}), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"orientation_8", 24, VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({8}), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"page_of_unknown_total", 24, VAVEVAR_TAG_PAGENUMBER, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({65535, 0}), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"last_page", 24, VAVEVAR_TAG_PAGENUMBER, VAVEVAR_TYPE_SHORT, ValuesOf<uint16_t>({9, 10}), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
    {"subfile_plain", 24, VAVEVAR_TAG_NEWSUBFILETYPE, VAVEVAR_TYPE_LONG, ValuesOf<uint32_t>({0}), VAVEVAR_TAG_SET, VAVEVAR_TAG_SET},
};

class TagValues : public testing::TestWithParam<TAGCASE> {};

// A refused value leaves the page byte for byte as the same job writes it without the call; a
// taken one reads back as given.
TEST_P(TagValues, AreTakenOrRefusedWithTheJobUnharmed) {
    const TAGCASE &c = GetParam();
    BindTestHost();
    const TESTIMAGE img = MakeImage(23, 9, c.wBitCount, [](int32_t x, int32_t y) { return uint32_t(x * 3 + y); });
    const std::string path = TempPath(std::string("value_") + c.pszName + ".tif");
    const std::string plain = TempPath(std::string("value_") + c.pszName + "_plain.tif");
    // The start value shows in the comparison below if the step never ran.
    int16_t nResult = -1;
    auto step = [&](uint16_t hJob, int32_t nRows) {
        // The tag is given once, before any row, so the job still has its whole image to write
        // after a refusal.
        if (nRows == 0)
            nResult = SetTag(hJob, c.wTag, c.wType, c.values);
    };
    ASSERT_EQ(WriteImage(path, img, MakeOptions({}), {}, nullptr, step), 1);
    EXPECT_EQ(nResult, c.nResult) << vavevar_tag_result_text(nResult);
    // Handle 0 stands for no job: the value is judged by the tag's own rules, without a page's
    // depth.
    EXPECT_EQ(SetTag(0, c.wTag, c.wType, c.values), c.nResultWithoutJob);
    // A refusal is told by the result alone; neither of the two calls may raise an error with the
    // host.
    EXPECT_TRUE(ReportedErrors().empty());
    if (c.nResult != VAVEVAR_TAG_SET) {
        ASSERT_EQ(WriteImage(plain, img, MakeOptions({})), 1);
        // The whole files are compared, not just the directories, so even a changed offset or a
        // leftover byte of the refused value would show.
        EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(plain));
        return;
    }
    // The pixels are not compared here, since some of the orientations taken would make libtiff
    // turn the page.
    const SHOWNTAGS shown = ReadTags(path, 0, {c.wTag});
    EXPECT_EQ(shown.values.at(c.wTag), c.values);
    EXPECT_EQ(Complaints(path, shown), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TagValues, testing::ValuesIn(kTagCases),
                         [](const auto &p) { return std::string(p.param.pszName); });

// Handle 0 checks a value without a job, whereas any other handle must belong to a job that is
// still running.
TEST(ExtraTags, NullValuesAndHandlesOfNoJobAreRefused) {
    BindTestHost();
    // The type and the count of 3 are right for "HP" with its NUL, so the null pointer is the one
    // thing left to refuse.
    EXPECT_EQ(VLKDLSET_TAG(0, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, 3, nullptr), VAVEVAR_TAG_BAD_VALUE);
    const BYTES make = Text("HP");
    EXPECT_EQ(VLKDLSET_TAG(0xFFFF, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, 3, make.data()), VAVEVAR_TAG_NO_JOB);
    const TESTIMAGE img = MakeImage(5, 5, 1, [](int32_t x, int32_t) { return uint32_t(x & 1); });
    uint16_t hEnded = 0;
    // The step's part is to carry the handle out; once WriteImage has returned, the job is over
    // and the handle is stale, though it was valid a moment before.
    ASSERT_EQ(WriteImage(TempPath("tags_ended.tif"), img, MakeOptions({}), {}, nullptr,
                         [&](uint16_t hJob, int32_t) { hEnded = hJob; }), 1);
    EXPECT_EQ(VLKDLSET_TAG(hEnded, VAVEVAR_TAG_MAKE, VAVEVAR_TYPE_ASCII, 3, make.data()), VAVEVAR_TAG_NO_JOB);
    EXPECT_STREQ(vavevar_tag_result_text(VAVEVAR_TAG_BAD_COUNT), "not a count that the tag takes");
    // A number that is no result still gets a text, so a caller can print whatever it received.
    EXPECT_STREQ(vavevar_tag_result_text(99), "an unknown result");
}

} // namespace
