// Power loss at any moment of a job or a run, on classic and BigTIFF files: only what a sync put
// on stable storage is surely on disk, and the writes since may have landed in any subset of
// their blocks. In every such state the old pages read as before and the new pages are absent or
// all whole, never reached half written; a process that dies in a run leaves the same, and the
// next job appends to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <tiffio.h>
#include <unistd.h>

#include "platform/faults.h"
#include "support/child.h"
#include "support/figures.h"
#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/shownpage.h"
#include "support/tiffwalk.h"

namespace {

// One change that the job made to its file, with its bytes kept.
struct CHANGE {
    FILECHANGEKIND nKind;
    uint64_t qwPos;
    std::vector<uint8_t> abBytes;
};
using RECORD = std::vector<CHANGE>;

void KeepChange(const FILECHANGE &change, void *lpContext) {
    CHANGE kept{change.nKind, change.qwPos, {}};
    if (change.nKind == CHANGE_WRITE)
        kept.abBytes.assign(change.lpBytes, change.lpBytes + change.dwBytes);
    static_cast<RECORD *>(lpContext)->push_back(std::move(kept));
}

// What a power loss may keep or drop on its own: one write's bytes within one aligned disk
// block (they land together), or a whole truncate.
struct UNIT {
    bool bTruncate;
    uint64_t qwPos; // the write's first byte in the block, or the truncate's length
    const uint8_t *lpBytes;
    uint64_t qwBytes;
};
// The changes between two syncs, in the order the job made them.
using EPOCH = std::vector<UNIT>;

void ApplyUnit(std::vector<uint8_t> &abFile, const UNIT &unit) {
    if (unit.bTruncate) {
        abFile.resize(unit.qwPos);
        return;
    }
    if (abFile.size() < unit.qwPos + unit.qwBytes)
        abFile.resize(unit.qwPos + unit.qwBytes);
    std::copy_n(unit.lpBytes, unit.qwBytes, abFile.begin() + static_cast<std::ptrdiff_t>(unit.qwPos));
}

// The record cut at its syncs into epochs of units (one epoch for the whole job when the syncs
// are ignored); a sync with nothing pending starts no epoch.
std::vector<EPOCH> CutEpochs(const RECORD &record, uint64_t qwBlock, bool bSyncs) {
    std::vector<EPOCH> epochs(1);
    for (const CHANGE &change : record) {
        if (change.nKind == CHANGE_SYNC) {
            if (bSyncs && !epochs.back().empty())
                epochs.emplace_back();
        } else if (change.nKind == CHANGE_TRUNCATE) {
            epochs.back().push_back(UNIT{true, change.qwPos, nullptr, 0});
        } else {
            const uint64_t qwEnd = change.qwPos + change.abBytes.size();
            for (uint64_t qwAt = change.qwPos; qwAt < qwEnd;) {
                const uint64_t qwNext = std::min(qwEnd, (qwAt / qwBlock + 1) * qwBlock);
                epochs.back().push_back(
                    UNIT{false, qwAt, change.abBytes.data() + (qwAt - change.qwPos), qwNext - qwAt});
                qwAt = qwNext;
            }
        }
    }
    if (epochs.back().empty())
        epochs.pop_back();
    return epochs;
}

std::vector<uint8_t> ApplyRecord(std::vector<uint8_t> abFile, const RECORD &record) {
    for (const EPOCH &epoch : CutEpochs(record, 4096, false))
        for (const UNIT &unit : epoch)
            ApplyUnit(abFile, unit);
    return abFile;
}

using MASK = std::vector<bool>;
constexpr int kRandomSubsets = 64;

// The sets of an epoch's blocks that are tried as what reached the disk: every prefix in write
// order, every single block, every set that lacks just one block, and a seeded random sample of
// sizes from few to nearly all.
std::set<MASK> PickSubsets(size_t nUnits, uint32_t dwSeed) {
    std::set<MASK> subsets;
    for (size_t k = 0; k <= nUnits; ++k) {
        MASK prefix(nUnits, false);
        std::fill_n(prefix.begin(), k, true);
        subsets.insert(prefix);
    }
    for (size_t i = 0; i < nUnits; ++i) {
        MASK alone(nUnits, false), allBut(nUnits, true);
        alone[i] = true;
        allBut[i] = false;
        subsets.insert(alone);
        subsets.insert(allBut);
    }
    std::mt19937 rng(dwSeed);
    for (int s = 0; s < kRandomSubsets; ++s) {
        std::bernoulli_distribution landed((s + 1.0) / (kRandomSubsets + 1));
        MASK sample(nUnits);
        for (size_t i = 0; i < nUnits; ++i)
            sample[i] = landed(rng);
        subsets.insert(sample);
    }
    return subsets;
}

std::string sTiffMessages;

void CollectTiffMessage(const char *module, const char *fmt, va_list ap) {
    char sz[512];
    std::vsnprintf(sz, sizeof sz, fmt, ap);
    sTiffMessages += std::string(module != nullptr ? module : "") + ": " + sz + "; ";
}

// The directories that libtiff's own walk finds, -1 when it cannot open the file; its errors
// and warnings in *pMessages.
int CountTiffDirectories(const std::string &path, std::string *pMessages) {
    sTiffMessages.clear();
    const TIFFErrorHandler oldError = TIFFSetErrorHandler(CollectTiffMessage);
    const TIFFErrorHandler oldWarning = TIFFSetWarningHandler(CollectTiffMessage);
    int nDirs = -1;
    if (TIFF *tif = TIFFOpen(path.c_str(), "r")) {
        nDirs = 1;
        while (TIFFReadDirectory(tif))
            ++nDirs;
        TIFFClose(tif);
    }
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    *pMessages = sTiffMessages;
    return nDirs;
}

bool SamePage(const PAGEVIEW &a, const PAGEVIEW &b) {
    return a.dwWidth == b.dwWidth && a.dwHeight == b.dwHeight && a.adwPixels == b.adwPixels;
}

// What every state of a job or run must show: the old file's chain and pages, and then either
// nothing more or all of the new pages' directories, with their images (none for a job that
// adds no page).
struct EXPECTATION {
    std::vector<uint8_t> abOld;
    std::vector<uint64_t> aqwOldChain;
    std::vector<PAGEVIEW> aOldPages;
    std::vector<uint64_t> aqwNewChain;
    std::vector<const TESTIMAGE *> apNewImages;
};

// Rewrites the file in place, not emptied first, so that its blocks stay allocated from one
// state to the next instead of being freed and taken again for every state.
bool WriteFileBytes(const std::string &path, const std::vector<uint8_t> &abBytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const auto lBytes = static_cast<ssize_t>(abBytes.size());
    const bool bOk = ::pwrite(fd, abBytes.data(), abBytes.size(), 0) == lBytes &&
                     ::ftruncate(fd, lBytes) == 0;
    return ::close(fd) == 0 && bOk;
}

// Reads the state's pages with libtiff: why it fails the check, or empty when it holds.
std::string CheckPages(const EXPECTATION &exp, const std::string &path, size_t nChain) {
    std::string sMessages;
    const int nDirs = CountTiffDirectories(path, &sMessages);
    if (nChain == 0)
        return nDirs <= 0 ? "" : "libtiff finds a directory that the chain does not hold";
    if (!sMessages.empty() || nDirs != static_cast<int>(nChain))
        return "libtiff finds " + std::to_string(nDirs) + " directories: " + sMessages;
    for (size_t i = 0; i < exp.aOldPages.size(); ++i) {
        PAGEVIEW page;
        if (!ReadPage(path, static_cast<int>(i), &page) || !SamePage(page, exp.aOldPages[i]))
            return "old page " + std::to_string(i) + " reads otherwise";
    }
    for (size_t i = 0; nChain > exp.aOldPages.size() && i < exp.apNewImages.size(); ++i) {
        PAGEVIEW added;
        if (!ReadPage(path, static_cast<int>(exp.aOldPages.size() + i), &added) ||
            !PageShowsImage(added, *exp.apNewImages[i]))
            return "new page " + std::to_string(i) + " is reached but not whole";
    }
    return {};
}

// Why the state fails the check, or empty when it holds.
std::string CheckState(const EXPECTATION &exp, const std::vector<uint8_t> &abState) {
    static const std::string sPath = TempPath("powerloss_state.tif");
    std::vector<uint64_t> chain;
    if (!WalkDirectoryChain(abState, &chain))
        return "a link leads outside the file or back into the chain";
    if (std::any_of(chain.begin(), chain.end(), [](uint64_t qwIfd) { return qwIfd % 2 != 0; }))
        return "a directory begins off a word boundary";
    const std::vector<uint64_t> &old = exp.aqwOldChain;
    const bool bOldKept = chain.size() >= old.size() && std::equal(old.begin(), old.end(), chain.begin());
    const std::vector<uint64_t> &added = exp.aqwNewChain;
    const bool bAdded = !added.empty() && chain.size() == old.size() + added.size() &&
                        std::equal(added.begin(), added.end(), chain.begin() + static_cast<std::ptrdiff_t>(old.size()));
    if (!bOldKept || (chain.size() != old.size() && !bAdded))
        return "the chain leads into bytes that are no directory of the file";
    if (!WriteFileBytes(sPath, abState))
        return "the state cannot be written for libtiff to read";
    return CheckPages(exp, sPath, chain.size());
}

struct SWEEP {
    uint32_t dwEpochs = 0, dwStates = 0, dwBroken = 0;
    uint32_t dwWithPage = 0; // states whose chain reaches one directory more than the old one
    std::string sFirstBreak;
};

// Every epoch of the record in turn: the earlier epochs on disk, and each picked subset of this
// epoch's units landed on top.
void SweepStates(const EXPECTATION &exp, const RECORD &record, uint64_t qwBlock, bool bSyncs, SWEEP *pSweep) {
    // One state buffer for the whole sweep, so that a state grown block by block is not moved
    // into larger room again and again for every state.
    std::vector<uint8_t> abSynced = exp.abOld, abState;
    for (const EPOCH &epoch : CutEpochs(record, qwBlock, bSyncs)) {
        const auto dwSeed = static_cast<uint32_t>(qwBlock * 131 + pSweep->dwEpochs);
        for (const MASK &landed : PickSubsets(epoch.size(), dwSeed)) {
            abState = abSynced;
            for (size_t i = 0; i < epoch.size(); ++i)
                if (landed[i])
                    ApplyUnit(abState, epoch[i]);
            const std::string sWhy = CheckState(exp, abState);
            std::vector<uint64_t> chain;
            pSweep->dwWithPage +=
                WalkDirectoryChain(abState, &chain) && chain.size() > exp.aqwOldChain.size();
            ++pSweep->dwStates;
            if (!sWhy.empty() && pSweep->dwBroken++ == 0)
                pSweep->sFirstBreak = "epoch " + std::to_string(pSweep->dwEpochs) + ", " +
                                      std::to_string(std::count(landed.begin(), landed.end(), true)) +
                                      " of " + std::to_string(epoch.size()) + " units landed: " + sWhy;
        }
        for (const UNIT &unit : epoch)
            ApplyUnit(abSynced, unit);
        ++pSweep->dwEpochs;
    }
}

// An old file, classic or BigTIFF: none (the job makes a new one), pages that libtiff wrote, or
// pages of the filter's own.
enum BASEKIND : uint8_t {
    BASE_NEW,
    BASE_ONE_II,
    BASE_TWO_II,
    BASE_ONE_MM,
    BASE_TWO_MM,
    BASE_OWN_II,
    BASE_NEW_BIG,
    BASE_ONE_II_BIG,
    BASE_TWO_MM_BIG,
    BASE_OWN_II_BIG
};

struct BASEFILE {
    const char *pszName;
    int nPages;
    bool bBigEndian;
    uint16_t wCompression; // 0: pages written by the filter
    bool bBigTiff;
};

constexpr BASEFILE kBases[] = {
    {"new", 0, false, 0, false},
    {"one_ii", 1, false, COMPRESSION_LZW, false},
    {"two_ii", 2, false, COMPRESSION_PACKBITS, false},
    {"one_mm", 1, true, COMPRESSION_NONE, false},
    {"two_mm", 2, true, COMPRESSION_ADOBE_DEFLATE, false},
    {"own_ii", 2, false, 0, false},
    {"new_big", 0, false, 0, true},
    {"one_ii_big", 1, false, COMPRESSION_LZW, true},
    {"two_mm_big", 2, true, COMPRESSION_ADOBE_DEFLATE, true},
    {"own_ii_big", 2, false, 0, true},
};

struct NEWPAGE {
    const char *pszName;
    TESTIMAGE img;
    std::map<std::string, std::string> options;
};

uint32_t MixPixel(int32_t x, int32_t y) { return static_cast<uint32_t>(x * 0x01F3A7 + y * 0x2B11 + (x ^ y)); }

enum PAGEKIND : uint8_t { PAGE_G4, PAGE_PACKBITS1, PAGE_LZW8, PAGE_RAW24, PAGE_BIG24 };

const NEWPAGE &PageOf(PAGEKIND nKind) {
    // The big page spans several strips and several flushes of the 256 KB output buffer.
    static const NEWPAGE pages[] = {
        {"g4", MakeImage(37, 9, 1, MixPixel), {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}, {"TIFF_ROWSPERSTRIP", "4"}}},
        {"packbits1", MakeImage(45, 12, 1, MixPixel), {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "5"}}},
        {"lzw8", MakeImage(31, 17, 8, MixPixel), {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "6"}}},
        {"raw24", MakeImage(9, 6, 24, MixPixel), {{"TIFF_ROWSPERSTRIP", "2"}}},
        {"big24", MakeImage(300, 620, 24, MixPixel), {{"TIFF_ROWSPERSTRIP", "40"}}},
    };
    return pages[nKind];
}

// A job's options on the base's file: the page's, and the form that a new file is to take.
std::map<std::string, std::string> JobOptions(const BASEFILE &base, const NEWPAGE &page) {
    std::map<std::string, std::string> options = page.options;
    options["TIFF_BIGTIFF"] = base.bBigTiff ? "ON" : "OFF";
    return options;
}

// How the job ends: with its page, or discarded after its link write or its directory write
// failed, after the sync that follows its link failed (the link may then be on disk for a
// while, and the whole page with it), or after no row at all.
enum ENDING : uint8_t { END_PAGE, END_LINK_FAILS, END_IFD_FAILS, END_LINK_SYNC_FAILS, END_NO_ROW };

struct POWERCASE {
    BASEKIND nBase;
    PAGEKIND nPage;
    ENDING nEnd;
};

constexpr POWERCASE kCases[] = {
    {BASE_ONE_II, PAGE_LZW8, END_PAGE},
    {BASE_TWO_II, PAGE_G4, END_PAGE},
    {BASE_ONE_MM, PAGE_PACKBITS1, END_PAGE},
    {BASE_TWO_MM, PAGE_BIG24, END_PAGE},
    {BASE_TWO_MM, PAGE_LZW8, END_PAGE},
    {BASE_OWN_II, PAGE_RAW24, END_PAGE},
    {BASE_NEW, PAGE_LZW8, END_PAGE},
    {BASE_NEW, PAGE_BIG24, END_PAGE},
    {BASE_TWO_MM, PAGE_LZW8, END_LINK_FAILS},
    {BASE_ONE_II, PAGE_BIG24, END_IFD_FAILS},
    {BASE_TWO_II, PAGE_RAW24, END_NO_ROW},
    {BASE_TWO_MM, PAGE_G4, END_LINK_SYNC_FAILS},
    {BASE_ONE_II, PAGE_BIG24, END_LINK_SYNC_FAILS},
    {BASE_ONE_II_BIG, PAGE_LZW8, END_PAGE},
    {BASE_TWO_MM_BIG, PAGE_BIG24, END_PAGE},
    {BASE_TWO_MM_BIG, PAGE_G4, END_PAGE},
    {BASE_OWN_II_BIG, PAGE_PACKBITS1, END_PAGE},
    {BASE_NEW_BIG, PAGE_BIG24, END_PAGE},
    {BASE_TWO_MM_BIG, PAGE_RAW24, END_LINK_FAILS},
    {BASE_ONE_II_BIG, PAGE_BIG24, END_IFD_FAILS},
    {BASE_TWO_MM_BIG, PAGE_LZW8, END_LINK_SYNC_FAILS},
    {BASE_ONE_II_BIG, PAGE_RAW24, END_NO_ROW},
};

void MakeOldFile(const BASEFILE &base, const std::string &path) {
    std::remove(path.c_str());
    if (base.wCompression != 0) {
        ASSERT_TRUE(WriteLibtiffPages(path, base.bBigEndian, base.nPages, base.wCompression,
                                      base.bBigTiff));
        return;
    }
    for (int i = 0; i < base.nPages; ++i) {
        BindTestHost();
        TESTIMAGE img = MakeImage(5 + i, 4, 24, [i](int32_t x, int32_t y) { return uint32_t(x * 40 + y + i * 9); });
        ASSERT_EQ(WriteImage(path, img, MakeOptions(JobOptions(base, NEWPAGE{}))), 1);
    }
}

// The file's bytes, chain and pages as they stand, as the states of a change are to keep them.
void DescribeFile(const std::string &path, EXPECTATION *pExp) {
    pExp->abOld = ReadFileBytes(path);
    ASSERT_TRUE(WalkDirectoryChain(pExp->abOld, &pExp->aqwOldChain));
    for (size_t i = 0; i < pExp->aqwOldChain.size(); ++i) {
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, static_cast<int>(i), &page));
        pExp->aOldPages.push_back(page);
    }
}

void DescribeOldFile(const BASEFILE &base, const std::string &path, EXPECTATION *pExp) {
    DescribeFile(path, pExp);
    ASSERT_EQ(pExp->aqwOldChain.size(), static_cast<size_t>(base.nPages));
}

void RestoreOldFile(const EXPECTATION &exp, const std::string &path, bool bExisted) {
    std::remove(path.c_str());
    EXPECT_TRUE(!bExisted || WriteFileBytes(path, exp.abOld));
}

// Runs the job to its ending with the recorder on; VLKDLEND_WRITE's result.
int RunRecorded(const POWERCASE &pc, const std::string &path, uint32_t dwFailingWrite, RECORD *pRecord) {
    const NEWPAGE &page = PageOf(pc.nPage);
    const uint16_t hOptions = MakeOptions(JobOptions(kBases[pc.nBase], page));
    BindTestHost();
    // The sync after the link is the job's second.
    if (dwFailingWrite != 0)
        SetFileFault(FILEOP_WRITE, dwFailingWrite, FAULT_FAIL);
    else if (pc.nEnd == END_LINK_SYNC_FAILS)
        SetFileFault(FILEOP_SYNC, 2, FAULT_FAIL);
    else
        ClearFileFault();
    SetFileRecorder(KeepChange, pRecord);
    int nResult = 0;
    if (pc.nEnd == END_NO_ROW)
        nResult = VLKDLEND_WRITE(VLKDLBEGIN_WRITE(path.c_str(), page.img.Header(), hOptions, nullptr), 0);
    else
        nResult = WriteImage(path, page.img, hOptions, {7});
    SetFileRecorder(nullptr, nullptr);
    ClearFileFault();
    return nResult;
}

// The offset of the IFD that the job writes when nothing fails: a job whose link may reach the
// disk before the job is discarded shows this page in some states.
uint64_t CleanRunIfd(const POWERCASE &pc, const EXPECTATION &exp, const std::string &path, bool bExisted) {
    RECORD clean;
    EXPECT_EQ(RunRecorded(pc.nEnd == END_LINK_SYNC_FAILS ? POWERCASE{pc.nBase, pc.nPage, END_PAGE} : pc,
                          path, 0, &clean), 1);
    std::vector<uint64_t> chain;
    EXPECT_TRUE(WalkDirectoryChain(ReadFileBytes(path), &chain));
    RestoreOldFile(exp, path, bExisted);
    return chain.empty() ? 0 : chain.back();
}

// The write of the job that is to fail: the link is the job's last write, the directory the one
// before it; 0 for none.
uint32_t FailingWrite(const POWERCASE &pc, const EXPECTATION &exp, const std::string &path, bool bExisted) {
    if (pc.nEnd != END_LINK_FAILS && pc.nEnd != END_IFD_FAILS)
        return 0;
    RECORD clean;
    EXPECT_EQ(RunRecorded(pc, path, 0, &clean), 1);
    RestoreOldFile(exp, path, bExisted);
    const auto dwWrites = static_cast<uint32_t>(
        std::count_if(clean.begin(), clean.end(), [](const CHANGE &c) { return c.nKind == CHANGE_WRITE; }));
    return pc.nEnd == END_LINK_FAILS ? dwWrites : dwWrites - 1;
}

struct RECORDEDJOB {
    EXPECTATION exp;
    RECORD record;
};

// After a change that succeeded: the file's chain is the old one and then one new directory
// for each image, which become the pages that the states may show; the file as it stands
// passes the check.
void TakeNewPages(const std::string &path, const std::vector<const TESTIMAGE *> &images, EXPECTATION *pExp) {
    const std::vector<uint8_t> abAfter = ReadFileBytes(path);
    std::vector<uint64_t> chain;
    ASSERT_TRUE(WalkDirectoryChain(abAfter, &chain));
    ASSERT_EQ(chain.size(), pExp->aqwOldChain.size() + images.size());
    pExp->aqwNewChain.assign(chain.begin() + static_cast<std::ptrdiff_t>(pExp->aqwOldChain.size()), chain.end());
    pExp->apNewImages = images;
    ASSERT_EQ(CheckState(*pExp, abAfter), "");
}

// Makes the case's old file, runs its job with the recorder on, and checks that the record
// tells what the file holds afterwards: a successful job's page at the end of the old chain,
// a discarded job's file as it was.
void RecordCase(const POWERCASE &pc, RECORDEDJOB *pJob) {
    const BASEFILE &base = kBases[pc.nBase];
    const std::string path = TempPath(std::string("powerloss_") + base.pszName + ".tif");
    EXPECTATION &exp = pJob->exp;
    MakeOldFile(base, path);
    DescribeOldFile(base, path, &exp);
    const uint32_t dwFailingWrite = FailingWrite(pc, exp, path, base.nPages > 0);
    if (pc.nEnd == END_LINK_SYNC_FAILS) {
        exp.aqwNewChain = {CleanRunIfd(pc, exp, path, base.nPages > 0)};
        exp.apNewImages = {&PageOf(pc.nPage).img};
    }
    const int nResult = RunRecorded(pc, path, dwFailingWrite, &pJob->record);
    const std::vector<uint8_t> abAfter = ReadFileBytes(path);
    ASSERT_EQ(ApplyRecord(exp.abOld, pJob->record), abAfter);
    if (pc.nEnd != END_PAGE) {
        EXPECT_TRUE(pc.nEnd == END_NO_ROW || nResult != 1);
        ASSERT_EQ(abAfter, exp.abOld);
        return;
    }
    ASSERT_EQ(nResult, 1);
    EXPECT_TRUE(ReportedErrors().empty());
    EXPECT_EQ(IsBigTiff(abAfter), base.bBigTiff);
    TakeNewPages(path, {&PageOf(pc.nPage).img}, &exp);
}

std::string CaseName(const POWERCASE &pc) {
    static const char *const kEndings[] = {"page", "link fails", "directory fails", "link sync fails", "no row"};
    return std::string(kBases[pc.nBase].pszName) + " + " + PageOf(pc.nPage).pszName + ", " + kEndings[pc.nEnd];
}

// The states of every epoch, for disk blocks of 512 and of 4096 bytes: none breaks, and some
// show the new pages when the change may have reached the disk.
void SweepBlockSizes(const RECORDEDJOB &job, bool bShowsPages, SWEEP *pTotal) {
    for (uint64_t qwBlock : {512u, 4096u}) {
        SWEEP sweep;
        SweepStates(job.exp, job.record, qwBlock, true, &sweep);
        EXPECT_EQ(sweep.dwBroken, 0u) << "blocks of " << qwBlock << ": " << sweep.sFirstBreak;
        EXPECT_EQ(sweep.dwWithPage > 0, bShowsPages) << "blocks of " << qwBlock;
        pTotal->dwEpochs += sweep.dwEpochs;
        pTotal->dwStates += sweep.dwStates;
        pTotal->dwBroken += sweep.dwBroken;
    }
}

TEST(PowerLoss, EveryStateKeepsTheOldPagesAndShowsTheNewPageWholeOrNotAtAll) {
    SWEEP total;
    for (const POWERCASE &pc : kCases) {
        SCOPED_TRACE(CaseName(pc));
        RECORDEDJOB job;
        RecordCase(pc, &job);
        if (HasFatalFailure())
            return;
        SweepBlockSizes(job, pc.nEnd == END_PAGE || pc.nEnd == END_LINK_SYNC_FAILS, &total);
    }
    PrintFigures("power loss: %u epochs, %u states tried, %u pages lost", total.dwEpochs,
                total.dwStates, total.dwBroken);
    EXPECT_EQ(total.dwBroken, 0u);
}

// The same model over the same kind of record with its syncs ignored breaks some state: the
// check sees what the epochs prevent.
TEST(PowerLoss, WithoutTheSyncsSomeStateBreaks) {
    static constexpr POWERCASE kUnsynced[] = {{BASE_ONE_II, PAGE_LZW8, END_PAGE},
                                              {BASE_NEW, PAGE_G4, END_PAGE},
                                              {BASE_TWO_MM_BIG, PAGE_LZW8, END_PAGE}};
    for (const POWERCASE &pc : kUnsynced) {
        SCOPED_TRACE(CaseName(pc));
        RECORDEDJOB job;
        RecordCase(pc, &job);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(std::any_of(job.record.begin(), job.record.end(),
                                [](const CHANGE &c) { return c.nKind == CHANGE_SYNC; }));
        SWEEP sweep;
        SweepStates(job.exp, job.record, 512, false, &sweep);
        EXPECT_EQ(sweep.dwEpochs, 1u);
        EXPECT_GT(sweep.dwBroken, 0u);
    }
}

// A run of five pages added to an old file as one change, or making a new file.
struct RUNCASE {
    BASEKIND nBase;
    PAGEKIND anPages[5];
};

// The first run's last page spans several flushes of the output buffer.
constexpr RUNCASE kRuns[] = {
    {BASE_TWO_II, {PAGE_G4, PAGE_PACKBITS1, PAGE_LZW8, PAGE_RAW24, PAGE_BIG24}},
    {BASE_TWO_MM, {PAGE_LZW8, PAGE_RAW24, PAGE_G4, PAGE_PACKBITS1, PAGE_LZW8}},
    {BASE_NEW, {PAGE_RAW24, PAGE_LZW8, PAGE_PACKBITS1, PAGE_G4, PAGE_RAW24}},
    {BASE_TWO_MM_BIG, {PAGE_G4, PAGE_PACKBITS1, PAGE_LZW8, PAGE_RAW24, PAGE_BIG24}},
    {BASE_NEW_BIG, {PAGE_LZW8, PAGE_RAW24, PAGE_G4, PAGE_PACKBITS1, PAGE_LZW8}},
};

std::string RunPath(const RUNCASE &rc) {
    return TempPath(std::string("powerloss_run_") + kBases[rc.nBase].pszName + ".tif");
}

std::vector<const TESTIMAGE *> RunImages(const RUNCASE &rc) {
    std::vector<const TESTIMAGE *> images;
    for (PAGEKIND nPage : rc.anPages)
        images.push_back(&PageOf(nPage).img);
    return images;
}

// Begins a run on the file, adds the case's pages and commits them: whether all of it succeeded.
bool RunPages(const RUNCASE &rc, const std::string &path) {
    const uint16_t hRun = VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
    bool bAdded = hRun != 0;
    for (PAGEKIND nPage : rc.anPages)
        bAdded = bAdded &&
                 WriteImage(path, PageOf(nPage).img,
                            MakeOptions(JobOptions(kBases[rc.nBase], PageOf(nPage))), {7}) == 1;
    return VLKDLEND_RUN(hRun, 1) == 1 && bAdded;
}

// Makes the case's old file and runs its run with the recorder on: the record tells what the
// file holds afterwards, the old chain and then the run's five pages.
void RecordRun(const RUNCASE &rc, const std::string &path, RECORDEDJOB *pRun) {
    const BASEFILE &base = kBases[rc.nBase];
    MakeOldFile(base, path);
    DescribeOldFile(base, path, &pRun->exp);
    BindTestHost();
    ClearFileFault();
    SetFileRecorder(KeepChange, &pRun->record);
    const bool bAdded = RunPages(rc, path);
    SetFileRecorder(nullptr, nullptr);
    ASSERT_TRUE(bAdded);
    EXPECT_TRUE(ReportedErrors().empty());
    ASSERT_EQ(ApplyRecord(pRun->exp.abOld, pRun->record), ReadFileBytes(path));
    EXPECT_EQ(IsBigTiff(ReadFileBytes(path)), base.bBigTiff);
    TakeNewPages(path, RunImages(rc), &pRun->exp);
}

TEST(PowerLoss, EveryStateOfARunKeepsTheOldPagesOrShowsAllOfTheRunsPages) {
    SWEEP total;
    for (const RUNCASE &rc : kRuns) {
        SCOPED_TRACE(kBases[rc.nBase].pszName);
        RECORDEDJOB run;
        RecordRun(rc, RunPath(rc), &run);
        if (HasFatalFailure())
            return;
        SweepBlockSizes(run, true, &total);
        // The same record with its syncs ignored breaks some state: the check sees what the
        // run's syncs prevent.
        SWEEP unsynced;
        SweepStates(run.exp, run.record, 4096, false, &unsynced);
        EXPECT_GT(unsynced.dwBroken, 0u);
    }
    PrintFigures("power loss in runs: %u epochs, %u states tried, %u pages lost", total.dwEpochs,
                 total.dwStates, total.dwBroken);
}

// How a process in a run dies: killed, or gone by _exit without ending its run, once a number
// of its changes to the file are made.
struct DEATH {
    uint32_t dwChangesLeft;
    bool bKill;
};

[[noreturn]] void Die(const DEATH &death) {
    if (death.bKill)
        raise(SIGKILL);
    _exit(3);
}

void DieAtChange(const FILECHANGE &, void *lpContext) {
    auto *pDeath = static_cast<DEATH *>(lpContext);
    if (--pDeath->dwChangesLeft == 0)
        Die(*pDeath);
}

bool DiedAs(int nStatus, const DEATH &death) {
    return death.bKill ? WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL
                       : WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 3;
}

// The next job, in a fresh process, adds its page after the pages that readers see now.
void ExpectNextJobAppends(const std::string &path) {
    EXPECTATION exp;
    DescribeFile(path, &exp);
    const NEWPAGE &page = PageOf(PAGE_PACKBITS1);
    const int nStatus = RunInChild([&] {
        BindTestHost();
        _exit(WriteImage(path, page.img, MakeOptions(page.options)) == 1 ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    TakeNewPages(path, {&page.img}, &exp);
}

// The number of the record's change that links the run in: its last write.
uint32_t LinkChange(const RECORD &record) {
    const auto last = std::find_if(record.rbegin(), record.rend(),
                                   [](const CHANGE &c) { return c.nKind == CHANGE_WRITE; });
    return static_cast<uint32_t>(record.rend() - last);
}

// A process killed, or gone, after each of the run's writes and syncs in turn (and right after
// the run began): before the link the file shows its old bytes and pages, from the link on the
// bytes and pages of the finished run, and a new file has no name at all; the next job adds its
// page after them.
TEST(PowerLoss, ARunThatDiesAfterAnyWriteOrSyncLeavesTheOldPagesOrAllOfItsOwn) {
    uint32_t dwDeaths = 0;
    for (const RUNCASE &rc : kRuns) {
        SCOPED_TRACE(kBases[rc.nBase].pszName);
        const std::string path = RunPath(rc);
        RECORDEDJOB run;
        RecordRun(rc, path, &run);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<uint8_t> abCommitted = ApplyRecord(run.exp.abOld, run.record);
        const uint32_t dwLink = LinkChange(run.record);
        for (uint32_t dwAt = 0; dwAt <= run.record.size(); ++dwAt) {
            for (bool bKill : {true, false}) {
                SCOPED_TRACE(testing::Message() << (bKill ? "killed" : "_exit") << " after change " << dwAt);
                RestoreOldFile(run.exp, path, kBases[rc.nBase].nPages > 0);
                DEATH death{dwAt, bKill};
                const int nStatus = RunInChild([&] {
                    BindTestHost();
                    if (dwAt == 0) {
                        VLKDLBEGIN_RUN(path.c_str(), MakeOptions({}));
                        Die(death);
                    }
                    SetFileRecorder(DieAtChange, &death);
                    _exit(RunPages(rc, path) ? 0 : 1);
                });
                ASSERT_TRUE(DiedAs(nStatus, death)) << nStatus;
                if (kBases[rc.nBase].nPages == 0) {
                    // A new file takes its name only after its run's last change: none is left.
                    EXPECT_FALSE(std::ifstream(path).good());
                    ExpectNextJobAppends(path);
                    ++dwDeaths;
                    continue;
                }
                const std::vector<uint8_t> abNow = ReadFileBytes(path);
                const bool bLinked = dwAt >= dwLink;
                ASSERT_GE(abNow.size(), run.exp.abOld.size());
                if (bLinked)
                    EXPECT_EQ(abNow, abCommitted);
                else
                    EXPECT_TRUE(std::equal(run.exp.abOld.begin(), run.exp.abOld.end(), abNow.begin()));
                std::vector<uint64_t> chain;
                ASSERT_TRUE(WalkDirectoryChain(abNow, &chain));
                EXPECT_EQ(chain.size(), run.exp.aqwOldChain.size() + (bLinked ? run.exp.aqwNewChain.size() : 0));
                EXPECT_EQ(CheckState(run.exp, abNow), "");
                ExpectNextJobAppends(path);
                ++dwDeaths;
            }
        }
    }
    PrintFigures("runs that died: %u deaths after a write or a sync", dwDeaths);
}

// Runs of small pages, one after another in one process, killed at a moment drawn at random
// from the time that three of them take, from the first one's beginning: the file shows its
// old pages and some whole runs.
TEST(PowerLoss, RunsKilledAtRandomMomentsLeaveWholeRunsOnly) {
    static constexpr RUNCASE kSmallRuns[] = {
        {BASE_ONE_II, {PAGE_G4, PAGE_RAW24, PAGE_PACKBITS1, PAGE_LZW8, PAGE_RAW24}},
        {BASE_ONE_MM, {PAGE_PACKBITS1, PAGE_G4, PAGE_RAW24, PAGE_RAW24, PAGE_LZW8}},
        {BASE_NEW, {PAGE_LZW8, PAGE_PACKBITS1, PAGE_RAW24, PAGE_G4, PAGE_G4}},
        {BASE_ONE_II_BIG, {PAGE_RAW24, PAGE_G4, PAGE_LZW8, PAGE_PACKBITS1, PAGE_RAW24}},
    };
    constexpr int kRoundsEach = 34, kMaxRuns = 8;
    std::mt19937 rng(20240917);
    uint32_t dwOldOnly = 0, dwWithRuns = 0;
    for (const RUNCASE &rc : kSmallRuns) {
        SCOPED_TRACE(kBases[rc.nBase].pszName);
        const BASEFILE &base = kBases[rc.nBase];
        const std::string path = RunPath(rc);
        EXPECTATION old;
        MakeOldFile(base, path);
        DescribeOldFile(base, path, &old);
        ASSERT_FALSE(HasFatalFailure());
        BindTestHost();
        const auto tStart = std::chrono::steady_clock::now();
        ASSERT_TRUE(RunPages(rc, path));
        const auto qwRunUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tStart).count();
        std::uniform_int_distribution<int64_t> delay(0, 3 * qwRunUs);
        for (int nRound = 0; nRound < kRoundsEach; ++nRound) {
            SCOPED_TRACE(nRound);
            RestoreOldFile(old, path, base.nPages > 0);
            // The child tells through the pipe that its first run begins: the fork's time
            // is not the runs'.
            int afd[2];
            ASSERT_EQ(pipe(afd), 0);
            const pid_t pid = StartChild([&] {
                BindTestHost();
                if (write(afd[1], "", 1) != 1)
                    _exit(2);
                for (int i = 0; i < kMaxRuns; ++i)
                    if (!RunPages(rc, path))
                        _exit(1);
            });
            close(afd[1]);
            char cBegun = 0;
            const bool bBegun = read(afd[0], &cBegun, 1) == 1;
            close(afd[0]);
            std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
            kill(pid, SIGKILL);
            const int nStatus = WaitChild(pid);
            ASSERT_TRUE(bBegun);
            ASSERT_TRUE(WIFSIGNALED(nStatus) || (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)) << nStatus;
            const std::vector<uint8_t> abNow = ReadFileBytes(path);
            std::vector<uint64_t> chain;
            ASSERT_TRUE(WalkDirectoryChain(abNow, &chain));
            ASSERT_GE(chain.size(), old.aqwOldChain.size());
            const size_t nAdded = chain.size() - old.aqwOldChain.size();
            ASSERT_EQ(nAdded % std::size(rc.anPages), 0u) << nAdded << " pages added";
            EXPECTATION exp = old;
            exp.aqwNewChain.assign(chain.end() - static_cast<std::ptrdiff_t>(nAdded), chain.end());
            for (size_t i = 0; i < nAdded / std::size(rc.anPages); ++i)
                for (const TESTIMAGE *pImage : RunImages(rc))
                    exp.apNewImages.push_back(pImage);
            EXPECT_EQ(CheckState(exp, abNow), "");
            ExpectNextJobAppends(path);
            ++(nAdded == 0 ? dwOldOnly : dwWithRuns);
        }
    }
    PrintFigures("runs killed at random: %u kills left the old pages alone, %u left whole runs after them",
                 dwOldOnly, dwWithRuns);
    EXPECT_GT(dwOldOnly, 0u);
    EXPECT_GT(dwWithRuns, 0u);
}

} // namespace
