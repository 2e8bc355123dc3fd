// BigTIFF pages: every depth and scheme of the filter written as a new BigTIFF file and appended
// to BigTIFF files that libtiff wrote in both byte orders, read back exactly by libtiff, by
// Pillow and by the tests' own walker of 8-byte chains; the form that "TIFF_BIGTIFF" gives a new
// file; pages appended to BigTIFF files that end past 4 GiB, their strips beyond 32-bit offsets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "fuzz/targets.h"
#include "support/figures.h"
#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/pillowpages.h"
#include "support/shownpage.h"
#include "support/tiffwalk.h"

namespace {

constexpr uint16_t kTypeLong8 = 16;

TESTIMAGE CodingImage(const CODING &coding, uint32_t dwSalt) {
    return MakeImage(41, 19, coding.wBits, [dwSalt](int32_t x, int32_t y) {
        const auto v = static_cast<uint32_t>(x / 3 + y * 5 + (x * y) % 7) + dwSalt;
        return (x / 4 + y / 3) % 3 == 0 ? v * 0x010203u : v * 0x2F1B3u;
    });
}

std::map<std::string, std::string> With(std::map<std::string, std::string> options,
                                        const char *pszKey, const char *pszValue) {
    options[pszKey] = pszValue;
    return options;
}

// The sample of pixel x in a packed row of that depth: its bits, or its three bytes in the
// order they lie.
uint32_t PackedSample(const uint8_t *lpRow, int32_t x, uint16_t wBits) {
    if (wBits == 24)
        return uint32_t{lpRow[3 * x]} << 16 | uint32_t{lpRow[3 * x + 1]} << 8 | lpRow[3 * x + 2];
    const uint32_t dwBit = static_cast<uint32_t>(x) * wBits;
    return (lpRow[dwBit / 8] >> (8 - wBits - dwBit % 8)) & ((1u << wBits) - 1);
}

// What the walker reads of the file without libtiff: a chain of nPages directories, every
// directory and value on a word boundary, and a last page whose strips, as 8-byte offsets and
// counts, are where libtiff found them; an uncompressed page's strips hold the image's rows.
void ExpectWalkerReads(const std::vector<uint8_t> &file, int nPages, const PAGEVIEW &page,
                       const TESTIMAGE &img, bool bUncompressed) {
    std::vector<STOREDOFFSET> offsets;
    ASSERT_TRUE(WalkStoredOffsets(file, &offsets));
    ASSERT_TRUE(IsBigTiff(file));
    uint64_t qwLastIfd = 0;
    for (const STOREDOFFSET &o : offsets) {
        EXPECT_EQ(o.qwOffset % 2, 0u) << "directory " << o.iIfd << ", tag " << o.wTag;
        if (o.wTag == 0)
            qwLastIfd = o.qwOffset;
    }
    EXPECT_EQ(offsets.back().iIfd, nPages - 1);
    uint16_t awTypes[2] = {};
    const std::vector<uint64_t> offsetsRead = ReadTagNumbers(file, qwLastIfd, 273, &awTypes[0]);
    const std::vector<uint64_t> countsRead = ReadTagNumbers(file, qwLastIfd, 279, &awTypes[1]);
    EXPECT_EQ(awTypes[0], kTypeLong8);
    EXPECT_EQ(awTypes[1], kTypeLong8);
    EXPECT_EQ(offsetsRead, page.aqwStripOffsets);
    EXPECT_EQ(countsRead, page.aqwStripBytes);
    EXPECT_EQ(ReadTagNumbers(file, qwLastIfd, 256), std::vector<uint64_t>{page.dwWidth});
    EXPECT_EQ(ReadTagNumbers(file, qwLastIfd, 257), std::vector<uint64_t>{page.dwHeight});
    if (!bUncompressed)
        return;
    std::vector<uint8_t> rows;
    for (size_t s = 0; s < offsetsRead.size() && s < countsRead.size(); ++s)
        rows.insert(rows.end(), file.begin() + static_cast<std::ptrdiff_t>(offsetsRead[s]),
                    file.begin() + static_cast<std::ptrdiff_t>(offsetsRead[s] + countsRead[s]));
    const size_t cbRow = (static_cast<size_t>(img.nWidth) * img.wBitCount + 7) / 8;
    ASSERT_EQ(rows.size(), cbRow * static_cast<size_t>(img.nHeight));
    for (int32_t y = 0; y < img.nHeight; ++y)
        for (int32_t x = 0; x < img.nWidth; ++x) {
            uint32_t v = PackedSample(img.Row(y), x, img.wBitCount);
            if (img.wBitCount == 24) // a bitmap's pixels are blue-green-red
                v = (v & 0xFF) << 16 | (v & 0xFF00) | v >> 16;
            ASSERT_EQ(PackedSample(rows.data() + cbRow * static_cast<size_t>(y), x, img.wBitCount),
                      v)
                << x << "," << y;
        }
}

// A file of the round trip: a new BigTIFF file, or one that libtiff wrote, and the new page.
struct WRITTEN {
    std::string path;
    bool bBigEndian;
    std::vector<PAGEVIEW> oldPages;
    TESTIMAGE img;
};

TEST(BigTiff, EveryDepthAndSchemeNewAndAppendedReadsBackExactly) {
    std::vector<WRITTEN> written;
    uint32_t dwSalt = 0;
    for (const CODING &coding : Codings()) {
        for (int nBase : {0, 1, 2}) { // a new file, two pages of libtiff's in II, and in MM
            SCOPED_TRACE(std::string(coding.pszName) + ", base " + std::to_string(nBase));
            WRITTEN w{TempPath(std::string("big_") + coding.pszName + "_" + std::to_string(nBase) +
                               ".tif"),
                      nBase == 2,
                      {},
                      CodingImage(coding, ++dwSalt)};
            if (nBase != 0) {
                ASSERT_TRUE(
                    WriteLibtiffPages(w.path, w.bBigEndian, 2, nBase == 1 ? 5 : 32773, true));
                for (int i = 0; i < 2; ++i) {
                    w.oldPages.emplace_back();
                    ASSERT_TRUE(ReadPage(w.path, i, &w.oldPages.back()));
                }
            }
            BindTestHost();
            // The option makes a new file BigTIFF; an existing file keeps its form whatever it
            // says.
            ASSERT_EQ(WriteImage(w.path, w.img,
                                 MakeOptions(With(coding.options, "TIFF_BIGTIFF",
                                                  nBase == 0 ? "ON" : "OFF")),
                                 {3}),
                      1);
            EXPECT_TRUE(ReportedErrors().empty());
            const int nPages = static_cast<int>(w.oldPages.size()) + 1;
            ASSERT_EQ(CountPages(w.path), nPages);
            for (size_t i = 0; i < w.oldPages.size(); ++i) {
                PAGEVIEW old;
                ASSERT_TRUE(ReadPage(w.path, static_cast<int>(i), &old));
                EXPECT_EQ(old.adwPixels, w.oldPages[i].adwPixels) << "old page " << i;
            }
            PAGEVIEW page;
            std::string sError;
            ASSERT_TRUE(ReadPage(w.path, nPages - 1, &page, &sError)) << sError;
            EXPECT_TRUE(PageShowsImage(page, w.img));
            const std::vector<uint8_t> file = ReadFileBytes(w.path);
            EXPECT_EQ(file[0], w.bBigEndian ? 'M' : 'I');
            ExpectWalkerReads(file, nPages, page, w.img, page.wCompression == 1);
            written.push_back(std::move(w));
        }
    }
    // Pillow 9.4 takes a big-endian file for BigTIFF only by a test that fits little-endian
    // headers, so it reads none, libtiff's own included: those are checked against libtiff's
    // file being refused alike.
    std::vector<std::string> paths;
    for (const WRITTEN &w : written)
        paths.push_back(w.path);
    const std::string libtiffMm = TempPath("big_libtiff_mm.tif");
    ASSERT_TRUE(WriteLibtiffPages(libtiffMm, true, 1, 1, true));
    paths.push_back(libtiffMm);
    const std::vector<PILLOWFILE> pillow = ReadPagesWithPillow(paths);
    const bool bPillowReadsMm = pillow.back().sError.empty();
    uint32_t dwPillowFiles = 0, dwPillowRefused = 0;
    for (size_t f = 0; f < written.size(); ++f) {
        const WRITTEN &w = written[f];
        SCOPED_TRACE(w.path);
        if (w.bBigEndian && !bPillowReadsMm) {
            EXPECT_FALSE(pillow[f].sError.empty());
            ++dwPillowRefused;
            continue;
        }
        ASSERT_EQ(pillow[f].sError, "");
        ASSERT_EQ(pillow[f].pages.size(), w.oldPages.size() + 1);
        for (size_t i = 0; i < w.oldPages.size(); ++i)
            EXPECT_EQ(pillow[f].pages[i].adwPixels, w.oldPages[i].adwPixels) << "old page " << i;
        EXPECT_TRUE(PageShowsImage(pillow[f].pages.back(), w.img));
        ++dwPillowFiles;
    }
    PrintFigures(
        "BigTIFF pages: %zu new and appended, read by libtiff and the walker; Pillow read %u files "
        "exactly and refused %u big-endian ones, as it refuses libtiff's (%s)",
        written.size(), dwPillowFiles, dwPillowRefused, pillow.back().sError.c_str());
}

// A job that begins a new file with the first row of a 24-bit page of nWidth x nHeight pixels,
// and ends after it: the file's form as "TIFF_BIGTIFF" chose it for the whole page.
bool BeginsBigTiff(const std::string &path, int32_t nWidth, int32_t nHeight,
                   const std::map<std::string, std::string> &options) {
    std::remove(path.c_str());
    const TESTIMAGE row =
        MakeImage(nWidth, 1, 24, [](int32_t x, int32_t) { return static_cast<uint32_t>(x); });
    std::vector<uint8_t> header = row.abHeader;
    reinterpret_cast<BITMAPINFOHEADER *>(header.data())->biHeight = nHeight;
    BindTestHost();
    const uint16_t hJob =
        VLKDLBEGIN_WRITE(path.c_str(), reinterpret_cast<const BITMAPINFOHEADER *>(header.data()),
                         MakeOptions(options), nullptr);
    EXPECT_NE(hJob, 0);
    EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 1, 0, row.abBits.data(), nullptr), VAVEVAR_BLOCK_DONE);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    PAGEVIEW page;
    EXPECT_TRUE(ReadPage(path, 0, &page));
    EXPECT_EQ(page.dwHeight, 1u);
    return IsBigTiff(ReadFileBytes(path));
}

// "AUTO": the tallest full-width 24-bit page that a classic file holds (21845 rows of 196605
// bytes and its directory, under 2^32) stays classic, one row more makes a BigTIFF file, with
// compression too (judged uncompressed), and so does a page whose header and rows would end 17
// bytes short of 4 GiB, with no room for its directory; "ON" always, "OFF", no option or another
// value never.
TEST(BigTiff, TheOptionChoosesTheFormOfANewFile) {
    const std::string path = TempPath("big_choice.tif");
    const std::map<std::string, std::string> kLzw = {{"COMPRESS", "ON"}};
    struct CHOICE {
        const char *pszValue; // nullptr: no option
        int32_t nWidth, nHeight;
        bool bLzw, bBig;
    } aChoices[] = {
        {"AUTO", 65535, 21845, false, false},  {"AUTO", 65535, 21846, false, true},
        {"AUTO", 65535, 21845, true, false},   {"AUTO", 65535, 21846, true, true},
        {"AUTO", 65531, 21847, false, true},   {"ON", 65535, 1, false, true},
        {"ON", 65535, 1, true, true},          {"OFF", 65535, 21846, false, false},
        {nullptr, 65535, 21846, false, false}, {"YES", 65535, 21846, false, false},
    };
    for (const CHOICE &c : aChoices) {
        SCOPED_TRACE(testing::Message() << (c.pszValue ? c.pszValue : "none") << " " << c.nWidth
                                        << " x " << c.nHeight << (c.bLzw ? " lzw" : ""));
        std::map<std::string, std::string> options =
            c.bLzw ? kLzw : std::map<std::string, std::string>{};
        if (c.pszValue != nullptr)
            options["TIFF_BIGTIFF"] = c.pszValue;
        EXPECT_EQ(BeginsBigTiff(path, c.nWidth, c.nHeight, options), c.bBig);
    }
    // An existing file keeps its form: a classic one takes classic pages, a BigTIFF one BigTIFF
    // pages.
    for (bool bBig : {false, true}) {
        ASSERT_EQ(BeginsBigTiff(path, 65535, 1, {{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}}), bBig);
        const TESTIMAGE img =
            MakeImage(5, 4, 8, [](int32_t x, int32_t y) { return static_cast<uint32_t>(x + y); });
        ASSERT_EQ(WriteImage(path, img, MakeOptions({{"TIFF_BIGTIFF", bBig ? "OFF" : "ON"}})), 1);
        EXPECT_EQ(IsBigTiff(ReadFileBytes(path)), bBig);
        std::string why;
        EXPECT_TRUE(ShowsImages(path, 1, {img}, &why)) << why;
    }
    std::remove(path.c_str());
}

// Sparse files: a BigTIFF file that ends 1 MB and 1 byte past 4 GiB, in either byte order, takes
// a page of every depth and scheme as a job of its own and five more as one run; libtiff finds
// them all, reads them right from strips that lie beyond 32-bit offsets, and the old page as
// before; the run tells the directories' offsets past 4 GiB.
TEST(BigTiff, PagesAppendedPastFourGibibytesReadRight) {
    const uint64_t qwEnd = (uint64_t{1} << 32) + (1u << 20) + 1;
    for (bool bBigEndian : {false, true}) {
        SCOPED_TRACE(bBigEndian ? "MM" : "II");
        const std::string path = TempPath(bBigEndian ? "big_past4g_mm.tif" : "big_past4g_ii.tif");
        ASSERT_TRUE(WriteLibtiffPages(path, bBigEndian, 1, 1, true));
        PAGEVIEW old;
        ASSERT_TRUE(ReadPage(path, 0, &old));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(qwEnd)), 0);
        std::vector<TESTIMAGE> images;
        uint32_t dwSalt = 0;
        for (const CODING &coding : Codings()) {
            images.push_back(CodingImage(coding, ++dwSalt));
            BindTestHost();
            ASSERT_EQ(WriteImage(path, images.back(), MakeOptions(coding.options), {4}), 1)
                << coding.pszName;
        }
        BindTestHost();
        const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
        ASSERT_NE(hRun, 0);
        std::vector<uint64_t> runIfds;
        for (size_t i = 0; i < 5; ++i) {
            const CODING &coding = Codings()[i * 3];
            images.push_back(CodingImage(coding, ++dwSalt));
            ASSERT_EQ(WriteImage(path, images.back(), MakeOptions(coding.options)), 1);
            runIfds.push_back(VLKDLRUN_PAGE(hRun, nullptr));
            EXPECT_GT(runIfds.back(), qwEnd);
        }
        ASSERT_EQ(VLKDLEND_RUN(hRun, 1), 1);
        ASSERT_EQ(CountPages(path), static_cast<int>(1 + images.size()));
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, 0, &page));
        EXPECT_EQ(page.adwPixels, old.adwPixels);
        for (size_t i = 0; i < images.size(); ++i) {
            std::string sError;
            ASSERT_TRUE(ReadPage(path, static_cast<int>(1 + i), &page, &sError))
                << i << ": " << sError;
            EXPECT_TRUE(PageShowsImage(page, images[i])) << "page " << 1 + i;
            EXPECT_GT(page.aqwStripOffsets.front(), qwEnd - 1) << "page " << 1 + i;
        }
        for (size_t i = 0; i < runIfds.size(); ++i) {
            ASSERT_TRUE(ReadPageAt(path, runIfds[i], &page));
            EXPECT_TRUE(PageShowsImage(page, images[images.size() - runIfds.size() + i]));
        }
        std::remove(path.c_str());
    }
}

} // namespace
