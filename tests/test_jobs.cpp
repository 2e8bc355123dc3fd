// Export jobs through the entry points: the file's header and link, strips, progress and
// stopping, refusals at job begin, output failures, and handles that name no job.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/resource.h>

#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/figures.h"

namespace {

PIXELFN Diagonal(uint32_t dwModulo) {
    return [dwModulo](int32_t x, int32_t y) { return static_cast<uint32_t>(x * 7 + y * 3) % dwModulo; };
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string &path) { return std::ifstream(path).good(); }

TEST(Job, NewFileHeaderLinksItsOneDirectory) {
    BindTestHost();
    TESTIMAGE img = MakeImage(6, 5, 8, Diagonal(256));
    std::string path = TempPath("new.tif");
    ASSERT_EQ(WriteImage(path, img, MakeOptions({})), 1);
    std::vector<uint8_t> b = ReadFileBytes(path);
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0x49, 0x49, 0x2A, 0}));
    uint32_t dwIfd = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
    // Strip (30 bytes), resolutions (16), Software (36), ColorMap (1536), then the IFD.
    EXPECT_EQ(dwIfd, 8u + 30 + 16 + 36 + 1536);
    EXPECT_EQ(b.size(), dwIfd + 2 + 12 * 15 + 4);
}

TEST(Job, StripsStartAtRowsPerStripAndCoverTheirBytes) {
    BindTestHost();
    TESTIMAGE img = MakeImage(10, 5, 8, Diagonal(200));
    std::string path = TempPath("strips.tif");
    ASSERT_EQ(WriteImage(path, img, MakeOptions({{"TIFF_ROWSPERSTRIP", "2"}}), {1, 3}), 1);
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(path, 0, &page));
    EXPECT_EQ(page.aqwStripOffsets, (std::vector<uint64_t>{8, 28, 48}));
    EXPECT_EQ(page.aqwStripBytes, (std::vector<uint64_t>{20, 20, 10}));
}

TEST(Job, ReplyIsStoredOnSuccessAndFailure) {
    BindTestHost();
    TESTIMAGE img = MakeImage(4, 4, 1, Diagonal(2));
    uint32_t dwReply = 0;
    std::string path = TempPath("reply.tif");
    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), 0, &dwReply);
    EXPECT_NE(hJob, 0);
    EXPECT_EQ(dwReply, 252u);
    EXPECT_FALSE(Exists(path)); // a new file takes its name only once its page is whole
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1); // no row: no page, and no file
    EXPECT_FALSE(Exists(path));
    dwReply = 0;
    EXPECT_EQ(VLKDLBEGIN_WRITE("/nonexistent-dir/x.tif", img.Header(), 0, &dwReply), 0);
    EXPECT_EQ(dwReply, 252u);
    ASSERT_EQ(ReportedErrors().size(), 1u);
    EXPECT_EQ(ReportedErrors()[0].wCode, 1);
    EXPECT_EQ(ReportedErrors()[0].sModule, "VAVEVAR.DEL");
    EXPECT_EQ(ReportedErrors()[0].sFile, "/nonexistent-dir/x.tif");
}

TEST(Job, ImagesNoDirectoryCanDescribeAreRefusedBeforeAnyByte) {
    BindTestHost();
    struct { uint16_t wBits; int32_t nWidth, nHeight; } aCases[] = {
        {2, 8, 8}, {16, 8, 8}, {32, 8, 8}, {0, 8, 8}, {8, 0, 8}, {8, 65536, 8},
        {8, 8, 0}, {8, 8, -8}, {8, 8, 65536}, {24, -1, 8},
    };
    for (auto &c : aCases) {
        TESTIMAGE img = MakeImage(1, 1, 8, Diagonal(2));
        auto *header = reinterpret_cast<BITMAPINFOHEADER *>(img.abHeader.data());
        header->biBitCount = c.wBits;
        header->biWidth = c.nWidth;
        header->biHeight = c.nHeight;
        std::string path = TempPath("refused.tif");
        uint32_t dwReply = 0;
        EXPECT_EQ(VLKDLBEGIN_WRITE(path.c_str(), header, 0, &dwReply), 0) << c.wBits << " " << c.nWidth;
        EXPECT_EQ(dwReply, 252u);
        EXPECT_FALSE(Exists(path));
    }
    EXPECT_TRUE(ReportedErrors().empty());
}

// The sizes that a chain is made of: a classic file's, or a BigTIFF file's with 8-byte offsets.
struct CHAINFORM {
    const char *pszName;
    size_t cbHeader, cbCount, cbOffset;
    size_t DirBytes() const { return cbCount + 4 + 2 * cbOffset + cbOffset; } // one entry's room
};
constexpr CHAINFORM kClassic{"", 8, 2, 4}, kBig{"_big", 16, 8, 8};

// Puts the cb-byte value at that offset in the file's byte order.
void PutOrdered(std::vector<uint8_t> &b, size_t at, uint64_t v, size_t cb, bool bIntel) {
    for (size_t i = 0; i < cb; ++i)
        b[at + (bIntel ? i : cb - 1 - i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The cb-byte value at that offset, in the file's byte order.
uint64_t GetOrdered(const std::vector<uint8_t> &b, size_t at, size_t cb, bool bIntel) {
    uint64_t v = 0;
    for (size_t i = 0; i < cb; ++i)
        v = v << 8 | b[at + (bIntel ? cb - 1 - i : i)];
    return v;
}

// A header and a chain of directories of wCount entries (only the first entry's room is in the
// file), one after another from the header's end, in either byte order and form: the header
// points at qwFirst, directory i links to aqwLinks[i].
std::vector<uint8_t> MakeChain(const CHAINFORM &form, bool bIntel, uint64_t qwFirst,
                               const std::vector<uint64_t> &aqwLinks, uint64_t qwCount = 1) {
    std::vector<uint8_t> b(form.cbHeader + form.DirBytes() * aqwLinks.size() + 6, 0);
    b[0] = b[1] = bIntel ? 'I' : 'M';
    const bool bBig = form.cbOffset == 8;
    PutOrdered(b, 2, bBig ? 43 : 42, 2, bIntel);
    if (bBig)
        PutOrdered(b, 4, 8, 2, bIntel);
    PutOrdered(b, form.cbHeader - form.cbOffset, qwFirst, form.cbOffset, bIntel);
    for (size_t i = 0; i < aqwLinks.size(); ++i) {
        const size_t at = form.cbHeader + form.DirBytes() * i;
        PutOrdered(b, at, qwCount, form.cbCount, bIntel);
        PutOrdered(b, at + form.DirBytes() - form.cbOffset, aqwLinks[i], form.cbOffset, bIntel);
    }
    return b;
}

// Offset of directory i in a MakeChain file.
uint64_t DirAt(const CHAINFORM &form, uint64_t i) { return form.cbHeader + form.DirBytes() * i; }

// A chain of n directories whose last one links back to directory iBack.
std::vector<uint64_t> LoopingLinks(const CHAINFORM &form, uint64_t n, uint64_t iBack) {
    std::vector<uint64_t> aqw;
    for (uint64_t i = 1; i < n; ++i)
        aqw.push_back(DirAt(form, i));
    aqw.push_back(DirAt(form, iBack));
    return aqw;
}

// Existing files that cannot be walked safely, classic and BigTIFF: refused with code 1 and left
// byte for byte, without hanging on a loop however long the chain before it.
TEST(Job, UnwalkableFilesAreRefusedAndLeftUntouched) {
    auto le = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
    struct { std::string sName; std::vector<uint8_t> bytes;
    } aCases[] = {
        {"not_tiff", le({'P', 'K', 3, 4, 0, 0, 0, 0, 1, 2})},
        {"truncated_header", le({'I', 'I', 42, 0, 8})},
        {"version_44", le({'I', 'I', 44, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"big_truncated_header", le({'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0})},
        {"big_offsets_of_4", le({'I', 'I', 43, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"big_reserved_not_0", le({'M', 'M', 0, 43, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    for (auto &c : aCases)
        cases.emplace_back(c.sName, c.bytes);
    for (const CHAINFORM &f : {kClassic, kBig}) {
        for (bool bIntel : {true, false}) {
            const uint64_t qwFirst = DirAt(f, 0),
                           qwNearEnd = ~uint64_t{0} >> (f.cbOffset == 4 ? 33 : 1);
            std::string sOrder = std::string(f.pszName) + (bIntel ? "_ii" : "_mm");
            struct {
                const char *pszName;
                std::vector<uint8_t> bytes;
            } aChains[] = {
                {"first_inside_header", MakeChain(f, bIntel, f.cbHeader - 4, {0})},
                {"self_loop", MakeChain(f, bIntel, qwFirst, {qwFirst})},
                {"next_past_end", MakeChain(f, bIntel, qwFirst, {qwNearEnd & ~uint64_t{15}})},
                {"next_wraps", MakeChain(f, bIntel, qwFirst, {(qwNearEnd << 1 | 1) - 1})},
                {"next_inside_header", MakeChain(f, bIntel, qwFirst, {DirAt(f, 1), 6})},
                {"count_past_end", MakeChain(f, bIntel, qwFirst, {0}, 500)},
                // A count whose entries' size wraps to 4 bytes: the link would seem to lie inside.
                {"count_wraps",
                 MakeChain(f, bIntel, qwFirst, {0}, f.cbCount == 8 ? 0x0CCCCCCCCCCCCCCD : 0xFFFF)},
                {"no_entries", MakeChain(f, bIntel, qwFirst, {0}, 0)},
                {"back_to_first", MakeChain(f, bIntel, qwFirst, LoopingLinks(f, 2, 0))},
                {"two_directory_loop", MakeChain(f, bIntel, qwFirst, LoopingLinks(f, 3, 1))},
                {"loop_after_1000", MakeChain(f, bIntel, qwFirst, LoopingLinks(f, 1000, 0))},
                {"loop_into_middle_of_1000",
                 MakeChain(f, bIntel, qwFirst, LoopingLinks(f, 1000, 500))},
                {"loop_of_1000_after_999",
                 MakeChain(f, bIntel, qwFirst, LoopingLinks(f, 1999, 999))},
            };
            for (auto &c : aChains)
                cases.emplace_back(c.pszName + sOrder, c.bytes);
        }
    }
    TESTIMAGE img = MakeImage(3, 2, 1, Diagonal(2));
    for (auto &[sName, bytes] : cases) {
        BindTestHost();
        std::string path = TempPath(sName + ".tif");
        WriteBytes(path, bytes);
        EXPECT_EQ(VLKDLBEGIN_WRITE(path.c_str(), img.Header(), 0, nullptr), 0) << sName;
        ASSERT_EQ(ReportedErrors().size(), 1u) << sName;
        EXPECT_EQ(ReportedErrors()[0].wCode, 1);
        EXPECT_EQ(ReadFileBytes(path), bytes) << sName;
    }
    PrintFigures("chain walker: %zu unwalkable files refused unchanged", cases.size());
}

// A chain that reaches qwInside (1 to the header's last byte), inside the header, from the
// header itself or from the directory after it. Whatever bytes lie there are read as a count and
// a link, and the file is laid out around them so that the chain from there ends soundly, within
// the file and without a loop: only where the offset points makes it unwalkable. Empty when that
// needs over 1 MB.
std::vector<uint8_t> MakeChainIntoHeader(const CHAINFORM &form, bool bIntel, bool bFromHeader,
                                         uint64_t qwInside) {
    std::vector<uint8_t> b = bFromHeader ? MakeChain(form, bIntel, qwInside, {})
                                         : MakeChain(form, bIntel, DirAt(form, 0), {qwInside});
    std::vector<uint64_t> aqwSeen;
    if (!bFromHeader)
        aqwSeen.push_back(DirAt(form, 0));
    for (uint64_t qwAt = qwInside; qwAt != 0;) {
        if (std::find(aqwSeen.begin(), aqwSeen.end(), qwAt) != aqwSeen.end() || qwAt > (1u << 20))
            return {};
        aqwSeen.push_back(qwAt);
        b.resize(std::max<size_t>(b.size(), qwAt + form.cbCount));
        const uint64_t qwCount = GetOrdered(b, qwAt, form.cbCount, bIntel);
        if (qwCount > (1u << 20))
            return {};
        const uint64_t qwLink = qwAt + form.cbCount + (4 + 2 * form.cbOffset) * qwCount;
        if (qwLink + form.cbOffset > (1u << 20))
            return {};
        // Bytes added past the old end are zero: an empty directory, or a link that ends the chain.
        b.resize(std::max<size_t>(b.size(), qwLink + form.cbOffset));
        qwAt = GetOrdered(b, qwLink, form.cbOffset, bIntel);
    }
    return b;
}

// Offsets into the header, first or later in the chain, whose bytes would read as a sound
// directory, in classic and BigTIFF files.
TEST(Job, DirectoriesInsideTheHeaderAreRefused) {
    TESTIMAGE img = MakeImage(3, 2, 8, Diagonal(7));
    uint32_t adwRefused[2] = {};
    for (const CHAINFORM &form : {kClassic, kBig}) {
        for (bool bIntel : {true, false}) {
            for (bool bFromHeader : {true, false}) {
                for (uint64_t qwInside = 1; qwInside < form.cbHeader; ++qwInside) {
                    std::vector<uint8_t> bytes =
                        MakeChainIntoHeader(form, bIntel, bFromHeader, qwInside);
                    if (bytes.empty())
                        continue;
                    SCOPED_TRACE(testing::Message()
                                 << form.pszName << (bIntel ? " II" : " MM")
                                 << (bFromHeader ? " first " : " later ") << qwInside);
                    BindTestHost();
                    std::string path = TempPath("inside_header.tif");
                    WriteBytes(path, bytes);
                    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), 0, nullptr);
                    EXPECT_EQ(hJob, 0);
                    if (hJob != 0)
                        VLKDLEND_WRITE(hJob, 0);
                    EXPECT_EQ(ReportedErrors().size(), 1u);
                    EXPECT_TRUE(!ReportedErrors().empty() &&
                                ReportedErrors()[0].wCode == VAVEVAR_ERR_OPEN);
                    EXPECT_EQ(ReadFileBytes(path), bytes);
                    ++adwRefused[form.cbOffset == 8];
                }
            }
        }
    }
    // Classic: only offset 5 in Motorola order is left out, its link would lie past 80 MB.
    EXPECT_EQ(adwRefused[0], 26u);
    EXPECT_GT(adwRefused[1], 0u);
    PrintFigures(
        "header offsets: %u classic and %u BigTIFF chains into the header refused unchanged",
        adwRefused[0], adwRefused[1]);
}

// Long chains that libtiff wrote are walked to their end, in both byte orders.
TEST(Job, LongChainsTakeOneMorePage) {
    TESTIMAGE img = MakeImage(7, 4, 24, Diagonal(0x1000000));
    for (bool bBig : {false, true}) {
        BindTestHost();
        std::string path = TempPath(bBig ? "long_mm.tif" : "long_ii.tif");
        ASSERT_TRUE(WriteLibtiffPages(path, bBig, 1000, 1));
        ASSERT_EQ(WriteImage(path, img, MakeOptions({{"COMPRESS", "ON"}})), 1);
        EXPECT_EQ(CountPages(path), 1001);
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, 1000, &page));
        EXPECT_EQ(page.adwPixels[6], ShownColor(img, 6, 0));
    }
}

TEST(Job, EmptyChainAndEmptyFileTakeTheFirstPage) {
    BindTestHost();
    TESTIMAGE img = MakeImage(3, 2, 8, Diagonal(200));
    std::string empty = TempPath("empty.tif");
    WriteBytes(empty, {});
    ASSERT_EQ(WriteImage(empty, img, MakeOptions({})), 1);
    EXPECT_EQ(CountPages(empty), 1);
    for (const CHAINFORM &form : {kClassic, kBig}) {
        for (bool bIntel : {true, false}) {
            std::string path =
                TempPath(std::string("nochain") + form.pszName + (bIntel ? "_ii" : "_mm") + ".tif");
            std::vector<uint8_t> header = MakeChain(form, bIntel, 0, {});
            header.resize(form.cbHeader);
            WriteBytes(path, header);
            ASSERT_EQ(WriteImage(path, img, MakeOptions({})), 1) << path;
            PAGEVIEW page;
            ASSERT_TRUE(ReadPage(path, 0, &page)) << path;
            EXPECT_EQ(page.aqwStripOffsets, std::vector<uint64_t>{form.cbHeader}) << path;
            EXPECT_EQ(page.adwPixels[1], ShownColor(img, 1, 0)) << path;
        }
    }
}

struct PROGRESSLOG {
    std::vector<int16_t> anPercent;
    int nStopAt = -1; // call index at which to ask to stop
};
PROGRESSLOG *pLog = nullptr;

int16_t LogProgress(int16_t nZero, int16_t nPercent, uint32_t dwUser) {
    EXPECT_EQ(nZero, 0);
    EXPECT_EQ(dwUser, 0xC0FFEEu);
    pLog->anPercent.push_back(nPercent);
    return static_cast<int>(pLog->anPercent.size()) - 1 == pLog->nStopAt ? 0 : 1;
}

TEST(Job, ProgressEveryRowAndStoppingMidImage) {
    BindTestHost();
    TESTIMAGE img = MakeImage(40, 10, 8, Diagonal(256)); // stride 40
    PROGRESSLOG log;
    pLog = &log;
    STATUSINFO status{};
    status.lTotal = 400;
    status.dwUserData = 0xC0FFEE;
    status.lpfnProgress = LogProgress;
    std::string whole = TempPath("progress.tif");
    ASSERT_EQ(WriteImage(whole, img, MakeOptions({}), {3}, &status), 1);
    EXPECT_EQ(status.lDone, 400);
    EXPECT_EQ(log.anPercent, (std::vector<int16_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));

    // Stopped at the fourth row, then carried on: the same file.
    log = PROGRESSLOG{{}, 3};
    status.lDone = status.lPending = 0;
    std::string stopped = TempPath("stopped.tif");
    uint16_t hJob = VLKDLBEGIN_WRITE(stopped.c_str(), img.Header(), MakeOptions({}), nullptr);
    EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 10, 40, img.Row(9), &status), 23);
    EXPECT_EQ(status.lDone, 160);
    EXPECT_EQ(status.lPending, 40);
    status.lPending = 0;
    EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 7, 40, img.Row(9), &status), 1);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    EXPECT_EQ(ReadFileBytes(stopped), ReadFileBytes(whole));

    // Without a callback the counters still move.
    status = STATUSINFO{};
    status.lStep = 50;
    hJob = VLKDLBEGIN_WRITE(TempPath("nocallback.tif").c_str(), img.Header(), 0, nullptr);
    EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 4, 40, img.Row(3), &status), 1);
    EXPECT_EQ(status.lDone, 160);
    EXPECT_EQ(status.lPending, 0);
    VLKDLEND_WRITE(hJob, 0);
    pLog = nullptr;
}

// A report comes only once the amount gathered passes the step; reaching it is not enough.
TEST(Job, ProgressWaitsUntilPendingPassesTheStep) {
    BindTestHost();
    TESTIMAGE img = MakeImage(40, 9, 8, Diagonal(256)); // stride 40
    PROGRESSLOG log;
    pLog = &log;
    // 360 bytes in all, a step of 80.
    STATUSINFO status{0, 0, 360, 0, 80, 0, 0xC0FFEE, LogProgress};
    std::string path = TempPath("progress_step.tif");
    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions({}), nullptr);
    ASSERT_NE(hJob, 0);
    // Rows per block, then lPending, lDone and the reports so far: a report at every third row,
    // as 80 pending bytes after two rows do not pass the step of 80.
    struct { uint16_t wRows; int32_t lPending, lDone; std::vector<int16_t> anPercent; } aSteps[] = {
        {2, 80, 0, {}},
        {1, 0, 120, {33}},
        {1, 40, 120, {33}},
        {1, 80, 120, {33}},
        {2, 40, 240, {33, 66}},
        {2, 0, 360, {33, 66, 100}},
    };
    int32_t nTop = 0;
    for (auto &step : aSteps) {
        SCOPED_TRACE(nTop);
        ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, step.wRows, 40, img.Row(nTop + step.wRows - 1), &status), 1);
        nTop += step.wRows;
        EXPECT_EQ(status.lPending, step.lPending);
        EXPECT_EQ(status.lDone, step.lDone);
        EXPECT_EQ(log.anPercent, step.anPercent);
    }
    ASSERT_EQ(nTop, img.nHeight);
    ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    pLog = nullptr;
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(path, 0, &page));
    for (int32_t y = 0; y < img.nHeight; ++y)
        for (int32_t x = 0; x < img.nWidth; ++x)
            ASSERT_EQ(page.adwPixels[static_cast<size_t>(y * img.nWidth + x)], ShownColor(img, x, y)) << x << "," << y;
}

TEST(Job, PageEndedEarlyDescribesTheRowsItGot) {
    BindTestHost();
    TESTIMAGE img = MakeImage(9, 12, 24, [](int32_t x, int32_t y) { return uint32_t(x * 0x10203 + y * 0x30201); });
    std::string path = TempPath("short.tif");
    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions({{"TIFF_ROWSPERSTRIP", "5"}}), nullptr);
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, 7, static_cast<int16_t>(img.dwStride), img.Row(6), nullptr), 1);
    ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    PAGEVIEW page;
    std::string sError;
    ASSERT_TRUE(ReadPage(path, 0, &page, &sError)) << sError;
    ASSERT_EQ(page.dwHeight, 7u);
    EXPECT_EQ(page.dwStrips, 2u);
    for (int32_t y = 0; y < 7; ++y)
        EXPECT_EQ(page.adwPixels[static_cast<size_t>(y) * 9 + 8], ShownColor(img, 8, y));
}

TEST(Job, ExtraRowsAreIgnoredAndHostRowsUnchanged) {
    BindTestHost();
    TESTIMAGE img = MakeImage(5, 3, 24, [](int32_t x, int32_t) { return 0x302010u + static_cast<uint32_t>(x); });
    std::vector<uint8_t> abBefore = img.abBits;
    std::string path = TempPath("extra.tif");
    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions({}), nullptr);
    // Six rows offered for a three-row image: the last three in memory are the image.
    std::vector<uint8_t> abBlock(img.dwStride * 6, 0xEE);
    std::memcpy(abBlock.data() + img.dwStride * 3, img.abBits.data(), img.abBits.size());
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, 6, static_cast<int16_t>(img.dwStride), abBlock.data(), nullptr), 1);
    ASSERT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    EXPECT_EQ(img.abBits, abBefore);
    std::vector<uint8_t> b = ReadFileBytes(path);
    EXPECT_EQ(b[8], 0x30); // red first in the file
    EXPECT_EQ(b[10], 0x10);
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(path, 0, &page));
    EXPECT_EQ(page.aqwStripBytes, std::vector<uint64_t>{45});
}

TEST(Job, HandlesThatNameNoOpenJobAreRefused) {
    BindTestHost();
    TESTIMAGE img = MakeImage(4, 2, 8, Diagonal(9));
    uint16_t hJob = VLKDLBEGIN_WRITE(TempPath("handles.tif").c_str(), img.Header(), 0, nullptr);
    ASSERT_NE(hJob, 0);
    ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, 2, 4, img.abBits.data(), nullptr), 1);
    EXPECT_EQ(VLKDLWRITE_BLOCK(hJob, 1, 4, nullptr, nullptr), 0);
    EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
    for (uint16_t h : {uint16_t{0}, uint16_t{0xFFFF}, hJob, static_cast<uint16_t>(hJob + 1)}) {
        EXPECT_EQ(VLKDLWRITE_BLOCK(h, 1, 4, img.abBits.data(), nullptr), 0) << h;
        EXPECT_EQ(VLKDLEND_WRITE(h, 0), 0) << h;
    }
}

TEST(Job, InitialisationRefusesAnEmptyHeap) {
    EXPECT_EQ(LibMain(7, 0, 0, ""), 0);
    EXPECT_EQ(WEP(0), 0);
}

// Output failures through a file-size limit: the write fails with EFBIG instead of the signal.
struct SIZELIMIT {
    rlimit old{};
    explicit SIZELIMIT(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit r = old;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~SIZELIMIT() { setrlimit(RLIMIT_FSIZE, &old); }
};

struct WRITEFAILCASE {
    const char *pszName;
    bool bAppend;      // onto a file of one page, which must stay as it was
    uint32_t dwGrowth; // the bytes that the file may grow by
    std::vector<uint16_t> blockRows;
    int iResult;    // WriteImage's: -1 when the job could not begin
    uint16_t wCode; // the one error reported
};

TEST(Job, FailedWritesAreReportedOnceAndLoseNoPage) {
    const TESTIMAGE img = MakeImage(200, 300, 8, Diagonal(251)); // 60000 bytes of rows
    const WRITEFAILCASE cases[] = {
        {"header_fails", false, 4, {}, -1, 2},
        {"data_fails", false, 20000, {50}, 0, 3},
        {"append_fails", true, 30000, {}, 0, 3},
    };
    for (const WRITEFAILCASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        BindTestHost();
        const std::string path = TempPath(std::string(c.pszName) + ".tif");
        if (c.bAppend) {
            ASSERT_EQ(WriteImage(path, MakeImage(7, 3, 24, Diagonal(99)), MakeOptions({})), 1);
        }
        const std::vector<uint8_t> before =
            c.bAppend ? ReadFileBytes(path) : std::vector<uint8_t>{};
        SIZELIMIT limit(before.size() + c.dwGrowth);
        EXPECT_EQ(WriteImage(path, img, MakeOptions({}), c.blockRows), c.iResult);
        ASSERT_EQ(ReportedErrors().size(), 1u);
        EXPECT_EQ(ReportedErrors()[0].wCode, c.wCode);
        if (c.bAppend)
            EXPECT_EQ(ReadFileBytes(path), before);
        else
            EXPECT_FALSE(Exists(path));
    }
}

} // namespace
