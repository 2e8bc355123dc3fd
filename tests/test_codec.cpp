// The codec interface (vavevar_codec.h): the filter's strip bytes for the filter's formats,
// streams that libtiff decodes back to the rows for every scheme and flag, the same stream
// however rows and room come, and arguments out of range refused without a byte touched.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "support/rawtiff.h"
#include "support/shownpage.h"
#include "vavevar_codec.h"

namespace {

using BYTES = std::vector<uint8_t>;

// Packed rows, top row first, each dwRowBytes long and back to back.
struct RASTER {
    // dwRowBytes is the pixel bits rounded up to whole bytes and no further, so rows are not
    // padded to 4 bytes as bitmap rows are. Row widens y to size_t before multiplying, so the
    // offset is not limited to 32 bits.
    uint32_t dwWidth, dwHeight, dwBits, dwRowBytes;
    BYTES abRows;
    const uint8_t *Row(uint32_t y) const { return abRows.data() + size_t{y} * dwRowBytes; }
};

// Bilevel rows of runs whose lengths change from row to row, with a few isolated pixels, or
// bytes that mix runs, ramps and noise; padding bits of 1-bit rows are set, as they must not
// matter to the CCITT schemes.
RASTER MakeRaster(uint32_t dwWidth, uint32_t dwHeight, uint32_t dwBits) {
    // Rounding up leaves padding bits when the width does not fill a byte: 203 pixels of 1 bit
    // take 26 bytes, the last with 5 spare bits, and 61 pixels of 24 bits take exactly 183 bytes.
    RASTER r{dwWidth, dwHeight, dwBits, (dwWidth * dwBits + 7) / 8, {}};
    r.abRows.resize(size_t{r.dwRowBytes} * dwHeight);
    // The seed is fixed and the unsigned arithmetic wraps, so equal arguments give the same raster
    // on every run and two encodings of it can be compared byte for byte.
    uint32_t dwNoise = 12345;
    for (uint32_t y = 0; y < dwHeight; ++y) {
        uint8_t *row = r.abRows.data() + size_t{y} * r.dwRowBytes;
        for (uint32_t i = 0; i < r.dwRowBytes; ++i) {
            dwNoise = dwNoise * 1103515245 + 12345;
            // The byte comes from bits 16 to 23 because the low bits of such a generator repeat
            // after very few steps.
            const uint8_t bNoise = uint8_t(dwNoise >> 16);
            // Every third group of seven bytes is noise, and the row number shifts which groups
            // these are. The other bytes step by y % 4 and wrap at 256: row 4 holds a run of the
            // value 4, while row 5 climbs by one, from 5 at byte 0.
            row[i] = (i / 7 + y) % 3 == 0 ? bNoise : uint8_t(i * (y % 4) + y);
        }
        // One-bit rows are cleared to white and drawn afresh over the bytes above. Drawing stops
        // at dwWidth, which is what leaves the padding bits set.
        if (dwBits == 1) {
            std::memset(row, 0xFF, r.dwRowBytes);
            // Runs are 2 + y % 9 pixels long, from 2 to 10, and y / 3 swaps the colour a row
            // starts with every three rows. Row 0 has runs of two starting black, but x = 5 is
            // kept white by the % 31 test, which leaves pixel 4 as a single black pixel. Row 3 has
            // runs of five and starts white.
            for (uint32_t x = 0; x < dwWidth; ++x)
                if ((x / (2 + y % 9) + y / 3) % 2 == 0 && x % 31 != 5)
                    row[x / 8] &= uint8_t(~(0x80 >> (x % 8)));
        }
    }
    return r;
}

// The one-shot stream of the raster, in a buffer of the bound.
BYTES EncodeWhole(int nScheme, uint32_t dwFlags, const RASTER &r) {
    // The size of this buffer is itself under test: if the bound were too small for the stream,
    // the call would fail and the expectation below with it.
    BYTES out(vavevar_encode_bound(nScheme, dwFlags, r.dwWidth, r.dwHeight, r.dwBits));
    const int64_t n = vavevar_encode(nScheme, dwFlags, r.dwWidth, r.dwHeight, r.dwBits,
                                     r.abRows.data(), r.dwRowBytes, out.data(), out.size());
    EXPECT_GT(n, 0);
    // Errors are negative and would turn into a huge size if cast, so a failed call gives an empty
    // stream, which then compares unequal in the caller.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// ---- One implementation: the filter's strip ------------------------------------------------

struct FILTERCASE {
    // A filter configuration paired with the codec call that must produce the same bytes: wBits
    // and options drive the filter, nScheme and dwFlags the codec.
    const char *pszName;
    uint16_t wBits;
    std::map<std::string, std::string> options;
    int nScheme;
    uint32_t dwFlags;
};

// The image's rows as the filter hands them to its coder: top row first; 24-bit pixels in the
// file's red-green-blue order, which the filter swaps them into.
RASTER RasterOf(const TESTIMAGE &img) {
    RASTER r{uint32_t(img.nWidth), uint32_t(img.nHeight), img.wBitCount,
             (uint32_t(img.nWidth) * img.wBitCount + 7) / 8, {}};
    // Only the first dwRowBytes of each bitmap row are copied, which drops the row padding and
    // leaves the rows back to back.
    for (int32_t y = 0; y < img.nHeight; ++y)
        r.abRows.insert(r.abRows.end(), img.Row(y), img.Row(y) + r.dwRowBytes);
    // The swap can run through the whole buffer without regard to rows, because a 24-bit row is a
    // multiple of three bytes and has no padding, so no pixel straddles two rows.
    if (img.wBitCount == 24)
        for (size_t i = 0; i + 2 < r.abRows.size(); i += 3)
            std::swap(r.abRows[i], r.abRows[i + 2]);
    return r;
}

// Room beyond a stream's length, so that the last rows go through the encoder's scratch.
constexpr size_t kSpare = 3;

// The filter's formats (with COMPRESS=ON) and the codec's scheme and flags that code them.
const FILTERCASE kFilterCases[] = {
    {"mh", 1, {{"TIFF_COMPRESS", "MODCCITT"}}, VAVEVAR_CCITT_MH, 0},
    {"g3", 1, {{"TIFF_COMPRESS", "GROUP3"}}, VAVEVAR_CCITT_G3, VAVEVAR_BYTE_ALIGN | VAVEVAR_RTC},
    {"g3 as mh rows", 1, {{"TIFF_COMPRESS", "MODCCITT"}}, VAVEVAR_CCITT_G3,
     VAVEVAR_NO_EOL | VAVEVAR_BYTE_ALIGN},
    {"g4", 1, {{"TIFF_COMPRESS", "GROUP4"}}, VAVEVAR_CCITT_G4, 0},
    {"packbits 1-bit", 1, {}, VAVEVAR_PACKBITS, 0},
    {"lzw 4-bit", 4, {}, VAVEVAR_LZW, 0},
    {"lzw 8-bit", 8, {}, VAVEVAR_LZW, 0},
    {"lzw 24-bit", 24, {}, VAVEVAR_LZW, 0},
    {"lzw 8-bit predictor", 8, {{"TIFF_PREDICTOR", "2"}}, VAVEVAR_LZW, VAVEVAR_PREDICTOR},
    {"lzw 24-bit predictor", 24, {{"TIFF_PREDICTOR", "2"}}, VAVEVAR_LZW, VAVEVAR_PREDICTOR},
};

TESTIMAGE MakeCaseImage(uint16_t wBits, int32_t nWidth, int32_t nHeight) {
    return MakeImage(nWidth, nHeight, wBits, [](int32_t x, int32_t y) {
        return uint32_t((x / (1 + y % 7)) * 0x10305 + y * 0x30107 + (x * y) % 5);
    });
}

TEST(Codec, GivesTheFilterStripOfEveryFilterFormat) {
    for (const FILTERCASE &c : kFilterCases) {
        SCOPED_TRACE(c.pszName);
        const int32_t nHeight = 37;
        TESTIMAGE img = MakeCaseImage(c.wBits, c.wBits == 1 ? 208 : 96, nHeight);
        std::map<std::string, std::string> options = c.options;
        options["COMPRESS"] = "ON";
        options["TIFF_ROWSPERSTRIP"] = std::to_string(nHeight);
        const std::string path = TempPath("filter_strip.tif");
        BindTestHost();
        ASSERT_EQ(WriteImage(path, img, MakeOptions(options)), 1);
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, 0, &page));
        ASSERT_EQ(page.dwStrips, 1u);
        const BYTES file = ReadFileBytes(path);
        const BYTES strip(file.begin() + long(page.aqwStripOffsets[0]),
                          file.begin() + long(page.aqwStripOffsets[0] + page.aqwStripBytes[0]));
        EXPECT_EQ(EncodeWhole(c.nScheme, c.dwFlags, RasterOf(img)), strip);
        // The bitmap itself, bottom-up with its rows padded to 4 bytes, where it needs no swap.
        if (c.wBits == 24)
            continue;
        BYTES direct(strip.size() + kSpare);
        const int64_t n = vavevar_encode(c.nScheme, c.dwFlags, uint32_t(img.nWidth), nHeight, c.wBits,
                                         img.Row(0), -ptrdiff_t(img.dwStride), direct.data(), direct.size());
        direct.resize(n > 0 ? size_t(n) : 0);
        EXPECT_EQ(direct, strip);
    }
}

// ---- Strips coded apart, given to a job whole (VLKDLWRITE_STRIP) -----------------------------

// The codec's scheme and flags of a page's strips: a case of kFilterCases, or uncompressed rows
// (scheme 0), which go in as they are.
struct STRIPCODING {
    int nScheme;
    uint32_t dwFlags;
};

// Strip n of the raster: its rows as the codec codes them, the RTC in the last strip only.
BYTES CodeStrip(const STRIPCODING &coding, const RASTER &r, uint32_t dwFirst, uint32_t dwRows,
                bool bLast) {
    RASTER part{r.dwWidth, dwRows, r.dwBits, r.dwRowBytes,
                BYTES(r.Row(dwFirst), r.Row(dwFirst) + size_t{dwRows} * r.dwRowBytes)};
    if (coding.nScheme == 0)
        return part.abRows;
    return EncodeWhole(coding.nScheme, bLast ? coding.dwFlags : coding.dwFlags & ~VAVEVAR_RTC, part);
}

// A job given the image as coded strips, the first wStrips of them (all by default), one call
// each: VLKDLEND_WRITE's result, or -1 when the job did not begin.
int WriteCodedStrips(const std::string &path, const TESTIMAGE &img, uint16_t hOptions,
                     const STRIPCODING &coding, uint16_t wStrips = 0xFFFF) {
    const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), hOptions, nullptr);
    if (hJob == 0)
        return -1;
    uint16_t wRowsPerStrip = 0;
    const uint16_t wPlanned = VLKDLSTRIP_PLAN(hJob, &wRowsPerStrip);
    EXPECT_GT(wPlanned, 0);
    const RASTER r = RasterOf(img);
    for (uint32_t i = 0; i < std::min(wPlanned, wStrips); ++i) {
        const uint32_t dwFirst = i * wRowsPerStrip;
        const auto wRows = static_cast<uint16_t>(std::min<uint32_t>(wRowsPerStrip, r.dwHeight - dwFirst));
        const BYTES strip = CodeStrip(coding, r, dwFirst, wRows, i + 1 == wPlanned);
        EXPECT_EQ(VLKDLWRITE_STRIP(hJob, wRows, strip.data(), strip.size()), 1) << "strip " << i;
    }
    return VLKDLEND_WRITE(hJob, 0);
}

struct CODEDCASE {
    std::string sName;
    uint16_t wBits;
    std::map<std::string, std::string> options;
    STRIPCODING coding;
    int32_t nWidth, nHeight;
};

// Every filter format in strips of 5 rows over 37 (the last of 2), uncompressed pages of every
// depth, FillOrder 2, one strip taller than the image, and the default plan of many strips.
std::vector<CODEDCASE> CodedCases() {
    std::vector<CODEDCASE> cases;
    for (const FILTERCASE &c : kFilterCases) {
        std::map<std::string, std::string> options = c.options;
        options["COMPRESS"] = "ON";
        options["TIFF_ROWSPERSTRIP"] = "5";
        cases.push_back({c.pszName, c.wBits, options, {c.nScheme, c.dwFlags}, c.wBits == 1 ? 208 : 96, 37});
    }
    for (uint16_t wBits : {1, 4, 8, 24})
        cases.push_back({"none " + std::to_string(wBits) + "-bit", wBits, {{"TIFF_ROWSPERSTRIP", "6"}}, {0, 0}, 53, 37});
    cases.push_back({"g3 fill order 2", 1,
                     {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}, {"TIFF_FILLORDER", "ON"}, {"TIFF_ROWSPERSTRIP", "4"}},
                     {VAVEVAR_CCITT_G3, VAVEVAR_BYTE_ALIGN | VAVEVAR_RTC}, 208, 37});
    cases.push_back({"none 1-bit fill order 2", 1, {{"TIFF_FILLORDER", "ON"}, {"TIFF_ROWSPERSTRIP", "4"}}, {0, 0}, 53, 37});
    cases.push_back({"g4 one strip", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}, {"TIFF_ROWSPERSTRIP", "32767"}},
                     {VAVEVAR_CCITT_G4, 0}, 208, 37});
    cases.push_back({"lzw 8-bit default plan", 8, {{"COMPRESS", "ON"}}, {VAVEVAR_LZW, 0}, 701, 411});
    cases.push_back({"g3 default plan", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}},
                     {VAVEVAR_CCITT_G3, VAVEVAR_BYTE_ALIGN | VAVEVAR_RTC}, 3001, 411});
    return cases;
}

TEST(CodedStrips, MakeTheFileThatTheRowsMake) {
    for (const CODEDCASE &c : CodedCases()) {
        SCOPED_TRACE(c.sName);
        const TESTIMAGE img = MakeCaseImage(c.wBits, c.nWidth, c.nHeight);
        const std::string rows = TempPath("rows.tif"), strips = TempPath("strips.tif");
        std::remove(rows.c_str());
        std::remove(strips.c_str());
        BindTestHost();
        ASSERT_EQ(WriteImage(rows, img, MakeOptions(c.options)), 1);
        ASSERT_EQ(WriteCodedStrips(strips, img, MakeOptions(c.options), c.coding), 1);
        EXPECT_TRUE(ReportedErrors().empty());
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(strips, 0, &page));
        EXPECT_EQ(page.dwStrips == 1, c.sName == "g4 one strip");
        EXPECT_TRUE(PageShowsImage(page, img));
        EXPECT_EQ(ReadFileBytes(strips), ReadFileBytes(rows));
        // A page appended to a file of one page, with the file's old bytes kept.
        ASSERT_EQ(WriteImage(rows, img, MakeOptions(c.options)), 1);
        ASSERT_EQ(WriteCodedStrips(strips, img, MakeOptions(c.options), c.coding), 1);
        EXPECT_EQ(CountPages(strips), 2);
        EXPECT_EQ(ReadFileBytes(strips), ReadFileBytes(rows));
    }
}

TEST(CodedStrips, AJobEndedEarlyHasThePageOfItsStrips) {
    const TESTIMAGE img = MakeCaseImage(8, 96, 37);
    const std::map<std::string, std::string> options = {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "5"}};
    const std::string rows = TempPath("early_rows.tif"), strips = TempPath("early_strips.tif");
    std::remove(rows.c_str());
    std::remove(strips.c_str());
    BindTestHost();
    // Ten rows through the row pipeline: the page that two strips of five make.
    const uint16_t hJob = VLKDLBEGIN_WRITE(rows.c_str(), img.Header(), MakeOptions(options), nullptr);
    ASSERT_NE(hJob, 0);
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, 10, int16_t(img.dwStride), img.Row(9), nullptr), 1);
    ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    ASSERT_EQ(WriteCodedStrips(strips, img, MakeOptions(options), {VAVEVAR_LZW, 0}, 2), 1);
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(strips, 0, &page));
    EXPECT_EQ(page.dwHeight, 10u);
    EXPECT_EQ(ReadFileBytes(strips), ReadFileBytes(rows));
}

// Calls that do not fit the job are refused and leave it as it was: after each, the right
// strips still make the whole file.
TEST(CodedStrips, CallsThatDoNotFitAreRefused) {
    const TESTIMAGE img = MakeCaseImage(8, 96, 37);
    const std::map<std::string, std::string> options = {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "5"}};
    const RASTER r = RasterOf(img);
    const BYTES first = CodeStrip({VAVEVAR_LZW, 0}, r, 0, 5, false);
    const std::string reference = TempPath("refused_reference.tif"), path = TempPath("refused.tif");
    std::remove(reference.c_str());
    BindTestHost();
    ASSERT_EQ(WriteImage(reference, img, MakeOptions(options)), 1);
    const struct {
        const char *pszName;
        std::function<int16_t(uint16_t hJob)> call;
        uint32_t dwRowsIn = 0; // the rows that the strips before the refused call took
    } refusals[] = {
        {"no job", [&](uint16_t hJob) { return VLKDLWRITE_STRIP(uint16_t(hJob + 1), 5, first.data(), first.size()); }},
        {"no bytes", [&](uint16_t hJob) { return VLKDLWRITE_STRIP(hJob, 5, nullptr, first.size()); }},
        {"empty", [&](uint16_t hJob) { return VLKDLWRITE_STRIP(hJob, 5, first.data(), 0); }},
        {"no rows", [&](uint16_t hJob) { return VLKDLWRITE_STRIP(hJob, 0, first.data(), first.size()); }},
        {"a row short", [&](uint16_t hJob) { return VLKDLWRITE_STRIP(hJob, 4, first.data(), first.size()); }},
        {"a row over", [&](uint16_t hJob) { return VLKDLWRITE_STRIP(hJob, 6, first.data(), first.size()); }},
        {"the whole image", [&](uint16_t hJob) { return VLKDLWRITE_STRIP(hJob, 37, first.data(), first.size()); }},
        {"rows after a strip", [&](uint16_t hJob) {
             EXPECT_EQ(VLKDLWRITE_STRIP(hJob, 5, first.data(), first.size()), 1);
             return VLKDLWRITE_BLOCK(hJob, 1, int16_t(img.dwStride), img.Row(5), nullptr);
         }, 5},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.pszName);
        std::remove(path.c_str());
        BindTestHost();
        const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions(options), nullptr);
        ASSERT_NE(hJob, 0);
        EXPECT_EQ(refusal.call(hJob), 0);
        uint16_t wRowsPerStrip = 0;
        const uint16_t wStrips = VLKDLSTRIP_PLAN(hJob, &wRowsPerStrip);
        EXPECT_EQ(wStrips, 8);
        EXPECT_EQ(wRowsPerStrip, 5);
        // The strips still to come, from wherever the refused call left the job.
        for (uint32_t dwFirst = refusal.dwRowsIn; dwFirst < r.dwHeight; dwFirst += 5) {
            const auto wRows = static_cast<uint16_t>(std::min<uint32_t>(5, r.dwHeight - dwFirst));
            const BYTES strip = CodeStrip({VAVEVAR_LZW, 0}, r, dwFirst, wRows, wRows < 5);
            EXPECT_EQ(VLKDLWRITE_STRIP(hJob, wRows, strip.data(), strip.size()), 1);
        }
        EXPECT_EQ(VLKDLWRITE_STRIP(hJob, 2, first.data(), first.size()), 0) << "every row is in";
        EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
        EXPECT_TRUE(ReportedErrors().empty());
        EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(reference));
    }
    // Strips after rows, and the plan of no job.
    std::remove(path.c_str());
    const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions(options), nullptr);
    ASSERT_NE(hJob, 0);
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, 5, int16_t(img.dwStride), img.Row(4), nullptr), 1);
    EXPECT_EQ(VLKDLWRITE_STRIP(hJob, 5, first.data(), first.size()), 0);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    EXPECT_EQ(VLKDLSTRIP_PLAN(hJob, nullptr), 0);
}

// A strip that fails to go out, or that could not end within 32-bit offsets, fails the job
// with one report, and the new file is gone.
TEST(CodedStrips, AFailedStripFailsTheJobOnce) {
    const TESTIMAGE img = MakeCaseImage(24, 301, 37);
    const std::map<std::string, std::string> options = {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "3"}, {"TIFF_SYNC", "OFF"}};
    const std::string path = TempPath("failed_strip.tif");
    std::remove(path.c_str());
    BindTestHost();
    ClearFileFault();
    ASSERT_EQ(WriteCodedStrips(path, img, MakeOptions(options), {VAVEVAR_LZW, 0}), 1);
    const uint32_t dwWrites = CountFileOps(FILEOP_WRITE);
    ASSERT_GT(dwWrites, 2u);
    for (uint32_t k = 2; k <= dwWrites; ++k) {
        SCOPED_TRACE(k);
        std::remove(path.c_str());
        BindTestHost();
        const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions(options), nullptr);
        ASSERT_NE(hJob, 0);
        SetFileFault(FILEOP_WRITE, k - 1, FAULT_FAIL);
        const RASTER r = RasterOf(img);
        int nRefused = 0;
        for (uint32_t dwFirst = 0; dwFirst < r.dwHeight; dwFirst += 3) {
            const auto wRows = static_cast<uint16_t>(std::min<uint32_t>(3, r.dwHeight - dwFirst));
            const BYTES strip = CodeStrip({VAVEVAR_LZW, 0}, r, dwFirst, wRows, false);
            nRefused += VLKDLWRITE_STRIP(hJob, wRows, strip.data(), strip.size()) == 0;
        }
        EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 0);
        ClearFileFault();
        EXPECT_LE(nRefused, 13);
        ASSERT_EQ(ReportedErrors().size(), 1u);
        EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_WRITE);
        EXPECT_FALSE(std::ifstream(path).good()) << "the new file is removed";
    }
    std::remove(path.c_str());
    BindTestHost();
    const uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions(options), nullptr);
    ASSERT_NE(hJob, 0);
    const uint8_t abByte[1] = {0};
    // The filter refuses it before reading a byte: the buffer holds one.
    EXPECT_EQ(VLKDLWRITE_STRIP(hJob, 3, abByte, uint64_t{1} << 32), 0);
    EXPECT_EQ(VLKDLWRITE_STRIP(hJob, 3, abByte, 1), 0) << "the job has failed";
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 0);
    ASSERT_EQ(ReportedErrors().size(), 1u);
    EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_WRITE);
    EXPECT_FALSE(std::ifstream(path).good());
}

// ---- An independent decoder: libtiff ---------------------------------------------------------

// The tags that a strip of one scheme and its flags needs, after the header's table.
struct DECODECASE {
    // dwFlags steers the encoder, while the fields from wCompression on describe the same stream
    // to a reader. The two halves must agree, or libtiff decodes a correct stream wrongly.
    const char *pszName;
    int nScheme;
    uint32_t dwFlags;
    uint32_t dwBits;
    uint16_t wCompression;
    int32_t nT4Options; // -1: absent
    int32_t nT6Options; // -1: absent
    bool bBigEndian;    // an "MM" file
};

// Writes the stream as the single strip of a file; false when libtiff refuses.
bool WriteStripFile(const std::string &path, const DECODECASE &c, const RASTER &r, const BYTES &strip) {
    // The mode letter fixes the file's byte order whatever the machine's own, so 16-bit samples
    // coded with VAVEVAR_BIG_ENDIAN can be put in a file that declares that order.
    TIFF *tif = TIFFOpen(path.c_str(), c.bBigEndian ? "wb" : "wl");
    if (tif == nullptr)
        return false;
    // The CCITT codes name white runs, which a reader decodes to 0 bits whatever the rows'
    // 1 bits meant.
    const bool bCcitt = c.wCompression >= 2 && c.wCompression <= 4;
    // dwBits counts a whole pixel, but the tag below wants bits per sample: 24 bits become three
    // samples of 8, and other depths stay one sample.
    const uint16_t wSamples = c.dwBits == 24 ? 3 : 1;
    const uint16_t wPhotometric = c.dwBits == 24 ? PHOTOMETRIC_RGB
                                  : bCcitt       ? PHOTOMETRIC_MINISWHITE
                                                 : PHOTOMETRIC_MINISBLACK;
    // Rows per strip equals the height, so the whole stream is strip 0. The compression tag has to
    // be set before the predictor and the T4 and T6 options, because libtiff knows those tags only
    // once their codec is chosen.
    bool bOk = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.dwWidth) &&
               TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.dwHeight) &&
               TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.dwBits / wSamples) &&
               TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, wSamples) &&
               TIFFSetField(tif, TIFFTAG_COMPRESSION, c.wCompression) &&
               TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, wPhotometric) &&
               TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, r.dwHeight);
    if ((c.dwFlags & VAVEVAR_PREDICTOR) != 0)
        bOk = bOk && TIFFSetField(tif, TIFFTAG_PREDICTOR, 2);
    if (c.nT4Options >= 0)
        bOk = bOk && TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, uint32_t(c.nT4Options));
    if (c.nT6Options >= 0)
        bOk = bOk && TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, uint32_t(c.nT6Options));
    // A raw write stores the bytes as they are, without running libtiff's own encoder, so a later
    // read tests this codec's stream.
    bOk = bOk && TIFFWriteRawStrip(tif, 0, const_cast<uint8_t *>(strip.data()), tmsize_t(strip.size())) > 0;
    // Closing writes the directory, so the file can be read only after this.
    TIFFClose(tif);
    return bOk;
}

// The strip decoded by libtiff, samples in the machine's byte order; empty when it fails.
BYTES ReadStripFile(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return {};
    // The strip size is that of the decoded rows, and a read that delivers fewer bytes counts as a
    // failure below rather than as a partial result.
    BYTES out(size_t(TIFFStripSize(tif)));
    if (TIFFReadEncodedStrip(tif, 0, out.data(), tmsize_t(out.size())) != tmsize_t(out.size()))
        out.clear();
    TIFFClose(tif);
    return out;
}

// The colour a reader must show at (x, y): the bit's colour under the scheme's flags.
uint32_t BilevelColour(const RASTER &r, uint32_t x, uint32_t y, uint32_t dwFlags) {
    // Pixels run from the highest bit down: x = 10 is bit 5 of byte 1.
    const bool bSet = (r.Row(y)[x / 8] >> (7 - x % 8) & 1) != 0;
    const bool bBlackIs1 = (dwFlags & VAVEVAR_BLACK_IS_1) != 0;
    // A set bit is white without the flag and black with it; a clear bit is the other way round.
    // The inequality covers all four cases.
    return bSet != bBlackIs1 ? 0xFFFFFFu : 0;
}

// The rows as libtiff hands them out: 16- and 32-bit samples of a big-endian file in the
// machine's order.
BYTES AsDecoded(const RASTER &r, const DECODECASE &c) {
    BYTES rows = r.abRows;
    // Samples of 8 bits or fewer, including the three of a 24-bit pixel, get size 1, for which the
    // reversal below changes nothing. On a little-endian machine libtiff swaps the wider samples
    // of an "MM" file after decoding: the stored bytes 12 34 come back as 34 12.
    const size_t cbSample = c.dwBits == 16 || c.dwBits == 32 ? c.dwBits / 8 : 1;
    if (c.bBigEndian)
        for (size_t i = 0; i + cbSample <= rows.size(); i += cbSample)
            std::reverse(rows.begin() + long(i), rows.begin() + long(i + cbSample));
    return rows;
}

TEST(Codec, LibtiffDecodesEverySchemeAndFlagBack) {
    // This bit of the T4 options tells a reader that fill bits stand before the EOLs so that each
    // EOL ends on a byte boundary, as in the byte-aligned streams below.
    constexpr uint32_t kG3Fill = 4;
    const DECODECASE cases[] = {
        {"mh", VAVEVAR_CCITT_MH, 0, 1, 2, -1, -1, false},
        {"mh black is 1", VAVEVAR_CCITT_MH, VAVEVAR_BLACK_IS_1, 1, 2, -1, -1, false},
        {"g3 eols", VAVEVAR_CCITT_G3, 0, 1, 3, 0, -1, false},
        {"g3 eols rtc", VAVEVAR_CCITT_G3, VAVEVAR_RTC, 1, 3, 0, -1, true},
        {"g3 aligned", VAVEVAR_CCITT_G3, VAVEVAR_BYTE_ALIGN, 1, 3, kG3Fill, -1, false},
        {"g3 aligned rtc black is 1", VAVEVAR_CCITT_G3,
         VAVEVAR_BYTE_ALIGN | VAVEVAR_RTC | VAVEVAR_BLACK_IS_1, 1, 3, kG3Fill, -1, false},
        {"g4", VAVEVAR_CCITT_G4, 0, 1, 4, -1, 0, false},
        {"g4 eofb", VAVEVAR_CCITT_G4, VAVEVAR_EOFB, 1, 4, -1, 0, true},
        {"g4 eofb black is 1", VAVEVAR_CCITT_G4, VAVEVAR_EOFB | VAVEVAR_BLACK_IS_1, 1, 4, -1, 0, false},
        {"lzw 1-bit", VAVEVAR_LZW, 0, 1, 5, -1, -1, false},
        {"lzw 8-bit predictor", VAVEVAR_LZW, VAVEVAR_PREDICTOR, 8, 5, -1, -1, false},
        {"lzw 16-bit predictor ii", VAVEVAR_LZW, VAVEVAR_PREDICTOR, 16, 5, -1, -1, false},
        {"lzw 16-bit predictor mm", VAVEVAR_LZW, VAVEVAR_PREDICTOR | VAVEVAR_BIG_ENDIAN, 16, 5, -1, -1, true},
        {"lzw 24-bit predictor", VAVEVAR_LZW, VAVEVAR_PREDICTOR, 24, 5, -1, -1, false},
        {"lzw 32-bit", VAVEVAR_LZW, 0, 32, 5, -1, -1, true},
        {"packbits 2-bit", VAVEVAR_PACKBITS, 0, 2, 32773, -1, -1, false},
        {"packbits 8-bit", VAVEVAR_PACKBITS, 0, 8, 32773, -1, -1, false},
        {"packbits 16-bit", VAVEVAR_PACKBITS, 0, 16, 32773, -1, -1, false},
        {"packbits 24-bit", VAVEVAR_PACKBITS, 0, 24, 32773, -1, -1, false},
    };
    for (const DECODECASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        // The widths leave padding bits in the narrow formats: 203 pixels of 1 bit leave 5, and 61
        // pixels of 2 bits leave 6 of 16 bytes.
        const RASTER r = MakeRaster(c.dwBits == 1 ? 203 : 61, 29, c.dwBits);
        const BYTES strip = EncodeWhole(c.nScheme, c.dwFlags, r);
        const std::string path = TempPath("codec_strip.tif");
        ASSERT_TRUE(WriteStripFile(path, c, r, strip));
        // LZW and PackBits code bytes, so the decoded strip must match in full, padding bits
        // included. CCITT codes only pixels: padding is lost and white comes back as 0, so those
        // pages are compared by the colour shown at each pixel.
        if (c.nScheme == VAVEVAR_LZW || c.nScheme == VAVEVAR_PACKBITS) {
            EXPECT_EQ(ReadStripFile(path), AsDecoded(r, c));
            continue;
        }
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, 0, &page));
        // The size is asserted first because the loops below index the pixels by the raster's own
        // width and height.
        ASSERT_EQ(page.adwPixels.size(), size_t{r.dwWidth} * r.dwHeight);
        // Wrong pixels are counted so that a bad stream gives one failure instead of up to 5887 of
        // them.
        size_t nWrong = 0;
        for (uint32_t y = 0; y < r.dwHeight; ++y)
            for (uint32_t x = 0; x < r.dwWidth; ++x)
                nWrong += page.adwPixels[size_t{y} * r.dwWidth + x] != BilevelColour(r, x, y, c.dwFlags);
        EXPECT_EQ(nWrong, 0u);
    }
}

// The bits of a stream from its first bit to its last 1 bit.
std::vector<bool> BitsToLastOne(const BYTES &stream) {
    std::vector<bool> bits;
    for (uint8_t b : stream)
        for (int i = 7; i >= 0; --i)
            bits.push_back((b >> i & 1) != 0);
    // Zeros after the last 1 cannot be told from the fill of the final byte, so they are dropped:
    // the bytes 80 40 give ten bits.
    while (!bits.empty() && !bits.back())
        bits.pop_back();
    return bits;
}

// Rows without EOLs have no TIFF form: they are the rows of a stream with EOLs, which libtiff
// reads above, with every EOL (eleven zeros and a one, which no run of codes holds) taken out.
TEST(Codec, RowsWithoutEolsAreTheRowsBetweenEols) {
    const RASTER r = MakeRaster(203, 29, 1);
    // The trimmed stream ends with the 1 of its last EOL, so the trimming cannot cut an EOL short.
    const std::vector<bool> withEols = BitsToLastOne(EncodeWhole(VAVEVAR_CCITT_G3, 0, r));
    std::vector<bool> stripped;
    uint32_t dwEols = 0;
    for (size_t i = 0; i < withEols.size(); ++i) {
        stripped.push_back(withEols[i]);
        const size_t n = stripped.size();
        // The search covers the eleven bits before the newest one and returns its end when they
        // hold no 1. Together with the newest bit being 1, that is an EOL, and cutting 12 bits
        // joins the rows on either side directly.
        if (n >= 12 && stripped[n - 1] && std::find(stripped.end() - 12, stripped.end() - 1, true) == stripped.end() - 1) {
            stripped.resize(n - 12);
            ++dwEols;
        }
    }
    // A Group 3 stream has an EOL before its first row and one after each row, so 29 rows give 30.
    // The count guards against a match that was missed or found inside a row.
    EXPECT_EQ(dwEols, r.dwHeight + 1);
    // With the last EOL gone, the final row's code may end in zeros, which BitsToLastOne drops
    // from the other stream, so they must go here too.
    while (!stripped.empty() && !stripped.back())
        stripped.pop_back();
    EXPECT_EQ(BitsToLastOne(EncodeWhole(VAVEVAR_CCITT_G3, VAVEVAR_NO_EOL, r)), stripped);
}

// ---- Streaming ---------------------------------------------------------------------------------

constexpr size_t kCanary = 16;
constexpr uint8_t kCanaryByte = 0xA5;

// A buffer of cbSize bytes followed by canary bytes that no call may touch.
struct GUARDED {
    // The canary lies in the same allocation, directly after the Size() bytes on offer, so a short
    // overrun is found by comparison instead of damaging other memory. The usable part gets the
    // same fill, which lets a test also show that nothing was written there.
    BYTES abBuf;
    explicit GUARDED(size_t cbSize) : abBuf(cbSize + kCanary, kCanaryByte) {}
    uint8_t *Data() { return abBuf.data(); }
    size_t Size() const { return abBuf.size() - kCanary; }
    bool IsCanaryWhole() const {
        return std::all_of(abBuf.end() - kCanary, abBuf.end(), [](uint8_t b) { return b == kCanaryByte; });
    }
};

// sFault stays empty for a good run. dwFullResults counts the calls that ran out of room, which
// shows whether a small buffer was really exercised.
struct STREAMRUN {
    BYTES abOut;
    uint32_t dwFullResults = 0;
    std::string sFault;
};

// Streams the raster in blocks of dwBlock rows into calls of cbOut bytes each.
STREAMRUN RunStream(int nScheme, uint32_t dwFlags, const RASTER &r, uint32_t dwBlock, size_t cbOut) {
    // Rows are fed until all are taken, then finish is called until it stops reporting a full
    // buffer, and finally both calls are tried once more on the finished encoder. A fault ends the
    // loops early.
    STREAMRUN run;
    vavevar_encoder *enc = nullptr;
    if (vavevar_encoder_new(&enc, nScheme, dwFlags, r.dwWidth, r.dwBits) != VAVEVAR_OK) {
        run.sFault = "no encoder";
        return run;
    }
    uint32_t y = 0;
    int nResult = VAVEVAR_OUTPUT_FULL;
    // Take books the result of one call. A full result must have used every byte offered, and must
    // have written a byte or taken a row; without that second rule a stalled encoder would be
    // called for ever.
    const auto Take = [&](GUARDED &out, size_t cbWritten, uint32_t dwRows, int nGot) {
        run.abOut.insert(run.abOut.end(), out.Data(), out.Data() + cbWritten);
        run.dwFullResults += nGot == VAVEVAR_OUTPUT_FULL;
        if (!out.IsCanaryWhole())
            run.sFault = "stored past out_size";
        else if (nGot == VAVEVAR_OUTPUT_FULL && cbWritten == 0 && dwRows == 0)
            run.sFault = "a call made no progress";
        else if (nGot == VAVEVAR_OUTPUT_FULL && cbWritten != out.Size())
            run.sFault = "full with room left";
    };
    while (y < r.dwHeight && run.sFault.empty()) {
        // Each call gets a new buffer, so an overrun is seen at the call that caused it.
        GUARDED out(cbOut);
        // The last block may be shorter: 23 rows in blocks of 3 end with a block of 2.
        const uint32_t dwRows = std::min(dwBlock, r.dwHeight - y);
        uint32_t dwTaken = 0;
        size_t cbWritten = 0;
        nResult = vavevar_encoder_rows(enc, r.Row(y), r.dwRowBytes, dwRows, out.Data(), out.Size(),
                                       &dwTaken, &cbWritten);
        Take(out, cbWritten, dwTaken, nResult);
        // Only the rows taken are skipped. When the room runs out in the middle of a block, the
        // rest is offered again at the start of the next one.
        y += dwTaken;
    }
    // What is still pending may exceed one buffer; with room for a single byte, each full result
    // hands over just one byte of the tail.
    for (nResult = VAVEVAR_OUTPUT_FULL; nResult == VAVEVAR_OUTPUT_FULL && run.sFault.empty();) {
        GUARDED out(cbOut);
        size_t cbWritten = 0;
        nResult = vavevar_encoder_finish(enc, out.Data(), out.Size(), &cbWritten);
        Take(out, cbWritten, 0, nResult);
    }
    if (run.sFault.empty() && nResult != VAVEVAR_OK)
        run.sFault = "finish failed";
    // The counts start at 1 so that the check below can tell a call that sets them to 0 from one
    // that leaves them alone.
    uint32_t dwTaken = 1;
    size_t cbWritten = 1;
    uint8_t b = 0;
    if (vavevar_encoder_rows(enc, r.Row(0), r.dwRowBytes, 1, &b, 1, &dwTaken, &cbWritten) != VAVEVAR_E_STATE ||
        dwTaken != 0 || cbWritten != 0 || vavevar_encoder_finish(enc, &b, 1, &cbWritten) != VAVEVAR_E_STATE)
        run.sFault = "rows or finish taken after the stream finished";
    vavevar_encoder_free(enc);
    return run;
}

TEST(Codec, StreamsGiveTheOneShotBytesForEveryBlockAndRoom) {
    const struct {
        const char *pszName;
        int nScheme;
        uint32_t dwFlags;
        uint32_t dwBits;
    } cases[] = {
        {"g3 bits carried between rows", VAVEVAR_CCITT_G3, VAVEVAR_RTC, 1},
        {"g3 no eol", VAVEVAR_CCITT_G3, VAVEVAR_NO_EOL, 1},
        {"g4 eofb", VAVEVAR_CCITT_G4, VAVEVAR_EOFB | VAVEVAR_BLACK_IS_1, 1},
        {"lzw 16-bit predictor", VAVEVAR_LZW, VAVEVAR_PREDICTOR | VAVEVAR_BIG_ENDIAN, 16},
        {"packbits", VAVEVAR_PACKBITS, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        // Rows are long enough to outgrow the smaller buffers: 1203 pixels of 1 bit take 151 bytes
        // and 450 pixels of 16 bits take 900, so single rows are split over many calls of 1 or 7
        // bytes.
        const RASTER r = MakeRaster(c.dwBits == 1 ? 1203 : 450, 23, c.dwBits);
        const BYTES whole = EncodeWhole(c.nScheme, c.dwFlags, r);
        const size_t cbBound = vavevar_encode_bound(c.nScheme, c.dwFlags, r.dwWidth, r.dwHeight, r.dwBits);
        for (uint32_t dwBlock : {1u, 3u, r.dwHeight})
            for (size_t cbOut : {size_t{1}, size_t{7}, size_t{4096}, cbBound}) {
                SCOPED_TRACE(std::to_string(dwBlock) + " rows, " + std::to_string(cbOut) + " bytes");
                const STREAMRUN run = RunStream(c.nScheme, c.dwFlags, r, dwBlock, cbOut);
                EXPECT_EQ(run.sFault, "");
                EXPECT_EQ(run.abOut, whole);
                // If all rows come in one block and the room is less than the stream, some call
                // must have reported a full buffer. Smaller blocks are exempt, since each may fit
                // its own buffer even when the whole stream would not.
                EXPECT_TRUE(dwBlock != r.dwHeight || cbOut >= whole.size() || run.dwFullResults > 0);
            }
    }
}

// ---- Arguments out of range ----------------------------------------------------------------

TEST(Codec, RefusesArgumentsOutOfRangeWithoutTouchingTheOutput) {
    const RASTER r = MakeRaster(40, 4, 8);
    const ptrdiff_t nRow = r.dwRowBytes;
    const void *rows = r.abRows.data();
    using CALL = std::function<int64_t(uint8_t *out, size_t cbOut)>;
    const auto Encode = [&](int nScheme, uint32_t dwFlags, uint32_t dwWidth, uint32_t dwHeight,
                            uint32_t dwBits, ptrdiff_t nStride) -> CALL {
        return [=](uint8_t *out, size_t cbOut) {
            return vavevar_encode(nScheme, dwFlags, dwWidth, dwHeight, dwBits, rows, nStride, out, cbOut);
        };
    };
    const struct {
        const char *pszName;
        CALL call;
        int64_t qwExpected;
    } cases[] = {
        {"null rows", [&](uint8_t *out, size_t cb) { return vavevar_encode(VAVEVAR_LZW, 0, 40, 4, 8, nullptr, nRow, out, cb); }, VAVEVAR_E_ARGUMENT},
        {"null out", [&](uint8_t *, size_t cb) { return vavevar_encode(VAVEVAR_LZW, 0, 40, 4, 8, rows, nRow, nullptr, cb); }, VAVEVAR_E_ARGUMENT},
        {"width 0", Encode(VAVEVAR_PACKBITS, 0, 0, 4, 8, nRow), VAVEVAR_E_ARGUMENT},
        {"width 65536", Encode(VAVEVAR_CCITT_G4, 0, 65536, 1, 1, 1 << 14), VAVEVAR_E_ARGUMENT},
        {"height 0", Encode(VAVEVAR_LZW, 0, 40, 0, 8, nRow), VAVEVAR_E_ARGUMENT},
        {"3 bits per pixel", Encode(VAVEVAR_PACKBITS, 0, 40, 4, 3, nRow), VAVEVAR_E_ARGUMENT},
        {"8-bit ccitt", Encode(VAVEVAR_CCITT_MH, 0, 40, 4, 8, nRow), VAVEVAR_E_ARGUMENT},
        {"1-bit lzw predictor", Encode(VAVEVAR_LZW, VAVEVAR_PREDICTOR, 40, 4, 1, nRow), VAVEVAR_E_ARGUMENT},
        {"32-bit lzw predictor", Encode(VAVEVAR_LZW, VAVEVAR_PREDICTOR, 10, 4, 32, nRow), VAVEVAR_E_ARGUMENT},
        {"short stride", Encode(VAVEVAR_LZW, 0, 40, 4, 8, nRow - 1), VAVEVAR_E_ARGUMENT},
        {"short negative stride", Encode(VAVEVAR_LZW, 0, 40, 4, 8, 1 - nRow), VAVEVAR_E_ARGUMENT},
        {"stride PTRDIFF_MAX", Encode(VAVEVAR_LZW, 0, 40, 2, 8, PTRDIFF_MAX), VAVEVAR_E_ARGUMENT},
        {"stride PTRDIFF_MIN", Encode(VAVEVAR_PACKBITS, 0, 40, 2, 8, PTRDIFF_MIN), VAVEVAR_E_ARGUMENT},
        {"rows past the address space", Encode(VAVEVAR_LZW, 0, 40, 4, 8, PTRDIFF_MAX / 2), VAVEVAR_E_ARGUMENT},
        {"rows below address 0", Encode(VAVEVAR_LZW, 0, 40, 4, 8, -(ptrdiff_t{1} << 61)), VAVEVAR_E_ARGUMENT},
        {"unknown scheme", Encode(1, 0, 40, 4, 8, nRow), VAVEVAR_E_ARGUMENT},
        {"unknown flag", Encode(VAVEVAR_LZW, 0x80, 40, 4, 8, nRow), VAVEVAR_E_ARGUMENT},
        {"g4 flag for g3", Encode(VAVEVAR_CCITT_G3, VAVEVAR_EOFB, 320, 1, 1, nRow), VAVEVAR_E_ARGUMENT},
        {"g3 flag for g4", Encode(VAVEVAR_CCITT_G4, VAVEVAR_RTC, 320, 1, 1, nRow), VAVEVAR_E_ARGUMENT},
        {"g3 flag for mh", Encode(VAVEVAR_CCITT_MH, VAVEVAR_BYTE_ALIGN, 320, 1, 1, nRow), VAVEVAR_E_ARGUMENT},
        {"ccitt flag for lzw", Encode(VAVEVAR_LZW, VAVEVAR_BLACK_IS_1, 40, 4, 8, nRow), VAVEVAR_E_ARGUMENT},
        {"lzw flag for packbits", Encode(VAVEVAR_PACKBITS, VAVEVAR_PREDICTOR, 40, 4, 8, nRow), VAVEVAR_E_ARGUMENT},
        {"out too small", Encode(VAVEVAR_LZW, 0, 40, 4, 8, nRow), VAVEVAR_E_ROOM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        GUARDED out(20);
        EXPECT_EQ(c.call(out.Data(), out.Size()), c.qwExpected);
        EXPECT_TRUE(out.IsCanaryWhole());
        EXPECT_TRUE(c.qwExpected != VAVEVAR_E_ARGUMENT || out.abBuf == GUARDED(20).abBuf);
    }
    // A single row takes any stride that holds it, as no row follows it.
    for (ptrdiff_t nStride : {PTRDIFF_MAX, PTRDIFF_MIN}) {
        GUARDED out(64), same(64);
        EXPECT_GT(Encode(VAVEVAR_PACKBITS, 0, 40, 1, 8, nStride)(out.Data(), out.Size()), 0);
        Encode(VAVEVAR_PACKBITS, 0, 40, 1, 8, nRow)(same.Data(), same.Size());
        EXPECT_EQ(out.abBuf, same.abBuf);
    }
}

TEST(Codec, RefusesEncoderCallsOutOfRangeOrOutOfTurn) {
    const RASTER r = MakeRaster(40, 4, 8);
    vavevar_encoder *enc = reinterpret_cast<vavevar_encoder *>(&enc);
    EXPECT_EQ(vavevar_encoder_new(nullptr, VAVEVAR_LZW, 0, 40, 8), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(vavevar_encoder_new(&enc, VAVEVAR_LZW, 0, 65536, 8), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(enc, nullptr);
    ASSERT_EQ(vavevar_encoder_new(&enc, VAVEVAR_LZW, 0, 40, 8), VAVEVAR_OK);
    GUARDED out(64);
    uint32_t dwTaken = 99;
    size_t cbWritten = 99;
    const ptrdiff_t nRow = r.dwRowBytes;
    EXPECT_EQ(vavevar_encoder_rows(nullptr, r.Row(0), nRow, 1, out.Data(), out.Size(), &dwTaken, &cbWritten), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(vavevar_encoder_rows(enc, nullptr, nRow, 1, out.Data(), out.Size(), &dwTaken, &cbWritten), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(vavevar_encoder_rows(enc, r.Row(0), nRow, 1, out.Data(), out.Size(), nullptr, &cbWritten), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(vavevar_encoder_rows(enc, r.Row(0), nRow, 1, nullptr, out.Size(), &dwTaken, &cbWritten), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(vavevar_encoder_rows(enc, r.Row(0), -nRow + 1, 2, out.Data(), out.Size(), &dwTaken, &cbWritten), VAVEVAR_E_ARGUMENT);
    for (ptrdiff_t nStride : {PTRDIFF_MAX, PTRDIFF_MIN})
        EXPECT_EQ(vavevar_encoder_rows(enc, r.Row(0), nStride, 2, out.Data(), out.Size(), &dwTaken, &cbWritten), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(vavevar_encoder_finish(nullptr, out.Data(), out.Size(), &cbWritten), VAVEVAR_E_ARGUMENT);
    EXPECT_EQ(dwTaken, 99u);
    EXPECT_EQ(cbWritten, 99u);
    EXPECT_EQ(out.abBuf, GUARDED(64).abBuf);
    // A stream needs a row before it finishes.
    EXPECT_EQ(vavevar_encoder_finish(enc, out.Data(), out.Size(), &cbWritten), VAVEVAR_E_STATE);
    EXPECT_EQ(vavevar_encoder_rows(enc, r.Row(0), nRow, 1, out.Data(), out.Size(), &dwTaken, &cbWritten), VAVEVAR_OK);
    EXPECT_EQ(vavevar_encoder_finish(enc, out.Data(), out.Size(), &cbWritten), VAVEVAR_OK);
    vavevar_encoder_free(enc);
    vavevar_encoder_free(nullptr);
}

// ---- The bound ---------------------------------------------------------------------------------

// Where a byte of the raster lies: its place in the raster and in its row, its row, and noise.
struct BYTEAT {
    size_t k;
    uint32_t i, y, dwNoise;
};

// Bytes in which every two neighbours are a pair not seen before (a, a b, a c, ... for every
// a < b), so that every byte ends an LZW string.
uint8_t NewPairByte(size_t k) {
    static const BYTES seq = [] {
        BYTES s;
        for (int a = 0; a < 256; ++a) {
            s.push_back(uint8_t(a));
            for (int b = a + 1; b < 256; ++b)
                s.insert(s.end(), {uint8_t(a), uint8_t(b)});
        }
        return s;
    }();
    return seq[k % seq.size()];
}

// Rows that compress badly, byte by byte: at one bit a pixel, alternating pixels, checkerboards,
// and rows of them between plain rows (each coded against a line it shares nothing with).
struct ADVERSARY {
    const char *pszName;
    uint8_t (*Byte)(const BYTEAT &at);
};
const ADVERSARY kAdversaries[] = {
    {"noise", [](const BYTEAT &at) { return uint8_t(at.dwNoise >> 16); }},
    {"new pairs", [](const BYTEAT &at) { return NewPairByte(at.k); }},
    {"alternating pixels", [](const BYTEAT &) { return uint8_t{0xAA}; }},
    {"checkerboard", [](const BYTEAT &at) { return uint8_t(at.y % 2 != 0 ? 0x55 : 0xAA); }},
    {"alternating rows", [](const BYTEAT &at) { return uint8_t(at.y % 2 != 0 ? 0x00 : 0xAA); }},
    {"alternating bytes", [](const BYTEAT &at) { return uint8_t(at.i % 2 != 0 ? 0xFF : 0x00); }},
    {"one byte then a pair", [](const BYTEAT &at) { return uint8_t(at.i % 3 == 0 ? at.y : 0xC3); }},
};

RASTER MakeAdversary(const ADVERSARY &a, uint32_t dwWidth, uint32_t dwHeight, uint32_t dwBits) {
    RASTER r{dwWidth, dwHeight, dwBits, (dwWidth * dwBits + 7) / 8, {}};
    r.abRows.resize(size_t{r.dwRowBytes} * dwHeight);
    uint32_t dwNoise = 2027;
    for (uint32_t y = 0; y < dwHeight; ++y)
        for (uint32_t i = 0; i < r.dwRowBytes; ++i) {
            dwNoise = dwNoise * 1103515245 + 12345;
            const size_t k = size_t{y} * r.dwRowBytes + i;
            r.abRows[k] = a.Byte(BYTEAT{k, i, y, dwNoise});
        }
    return r;
}

// The stream's length in a buffer of exactly the bound, which must hold it; 0 when it did not.
size_t EncodedInBound(int nScheme, uint32_t dwFlags, const RASTER &r, size_t cbBound) {
    GUARDED out(cbBound);
    const int64_t n = vavevar_encode(nScheme, dwFlags, r.dwWidth, r.dwHeight, r.dwBits,
                                     r.abRows.data(), r.dwRowBytes, out.Data(), out.Size());
    EXPECT_TRUE(out.IsCanaryWhole());
    return n > 0 ? size_t(n) : 0;
}

// Every scheme with every flag and depth that it takes, at the narrowest and widest rows, one
// row and many.
TEST(Codec, BoundHoldsTheWorstRowsOfEverySchemeFlagAndDepth) {
    const int kSchemes[] = {VAVEVAR_CCITT_MH, VAVEVAR_CCITT_G3, VAVEVAR_CCITT_G4, VAVEVAR_LZW, VAVEVAR_PACKBITS};
    const struct {
        uint32_t dwWidth, dwHeight;
    } kSizes[] = {{1, 1}, {1, 4000}, {65535, 1}, {65535, 3}, {203, 61}};
    uint32_t dwChecked = 0;
    for (const auto &size : kSizes)
        for (uint32_t dwBits : {1u, 2u, 4u, 8u, 16u, 24u, 32u})
            for (const ADVERSARY &a : kAdversaries) {
                const RASTER r = MakeAdversary(a, size.dwWidth, size.dwHeight, dwBits);
                for (int nScheme : kSchemes)
                    for (uint32_t dwFlags = 0; dwFlags < 0x80; ++dwFlags) {
                        const size_t cbBound = vavevar_encode_bound(nScheme, dwFlags, r.dwWidth, r.dwHeight, dwBits);
                        if (cbBound == 0)
                            continue;
                        SCOPED_TRACE(std::string(a.pszName) + ", scheme " + std::to_string(nScheme) + ", flags " +
                                     std::to_string(dwFlags) + ", " + std::to_string(dwBits) + " bits, " +
                                     std::to_string(r.dwWidth) + " x " + std::to_string(r.dwHeight));
                        EXPECT_GT(EncodedInBound(nScheme, dwFlags, r, cbBound), 0u);
                        ++dwChecked;
                    }
            }
    EXPECT_GT(dwChecked, 0u);
}

// Where rows cost the most, the bound is not far above what they take.
TEST(Codec, BoundIsWithinTwiceTheWorstRows) {
    const struct {
        int nScheme;
        uint32_t dwWidth, dwHeight, dwBits;
    } cases[] = {{VAVEVAR_LZW, 1, 65535, 8}, {VAVEVAR_CCITT_G4, 1728, 2200, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nScheme);
        const size_t cbBound = vavevar_encode_bound(c.nScheme, 0, c.dwWidth, c.dwHeight, c.dwBits);
        size_t cbWorst = 0;
        for (const ADVERSARY &a : kAdversaries)
            cbWorst = std::max(cbWorst, EncodedInBound(c.nScheme, 0, MakeAdversary(a, c.dwWidth, c.dwHeight, c.dwBits), cbBound));
        EXPECT_GT(cbWorst, 0u);
        EXPECT_LE(cbBound, 2 * cbWorst) << "worst " << cbWorst;
    }
}

TEST(Codec, BoundIsZeroOutOfRangeAndNeverWraps) {
    // Zero marks arguments that the encoder would refuse: no rows, no width, a flag of another
    // scheme, a depth CCITT cannot code, and an unknown scheme. Callers can test for it, since a
    // real stream is never empty.
    EXPECT_EQ(vavevar_encode_bound(VAVEVAR_LZW, 0, 40, 0, 8), 0u);
    EXPECT_EQ(vavevar_encode_bound(VAVEVAR_LZW, 0, 0, 4, 8), 0u);
    EXPECT_EQ(vavevar_encode_bound(VAVEVAR_LZW, VAVEVAR_EOFB, 40, 4, 8), 0u);
    EXPECT_EQ(vavevar_encode_bound(VAVEVAR_CCITT_G4, 0, 40, 4, 2), 0u);
    EXPECT_EQ(vavevar_encode_bound(6, 0, 40, 4, 8), 0u);
    // The largest width at 32 bits makes rows of 262140 bytes, so these heights give totals near
    // 2^49 and 2^50. A product formed in 32 bits at any step would wrap and come out far too
    // small.
    const size_t cbHalf = vavevar_encode_bound(VAVEVAR_LZW, 0, 65535, 0x7FFFFFFF, 32);
    const size_t cbAll = vavevar_encode_bound(VAVEVAR_LZW, 0, 65535, 0xFFFFFFFF, 32);
    EXPECT_GT(cbHalf, size_t{0x7FFFFFFF} * 65535 * 4);
    EXPECT_GT(cbAll, cbHalf);
    // 0xFFFFFFFF rows are twice 0x7FFFFFFF plus one, so the bound must at least double. This
    // catches a wrap that still left the larger bound above the smaller one.
    EXPECT_GE(cbAll, 2 * cbHalf);
}

} // namespace
