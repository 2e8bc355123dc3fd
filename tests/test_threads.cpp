// Export jobs, toolkit option blocks and directory searches in sixteen threads at once, each
// thread on files and a folder of its own: every file comes out byte for byte as the same jobs
// write it one after another on a single thread. Built into a program of its own, so that it
// can run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <tiffio.h>

#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/t4decode.h"
#include "support/figures.h"

namespace {

namespace fs = std::filesystem;
using OPTIONS = std::map<std::string, std::string>;

constexpr int kThreads = 16;
constexpr int kJobsPerThread = 40;
// The job of each thread whose image fills the output buffer several times.
constexpr int kLargeJob = 20;

struct JOBKIND {
    uint16_t wBitCount;
    OPTIONS options;
};

const JOBKIND kKinds[] = {
    {1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}}},
    {1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}, {"TIFF_FILLORDER", "2"}}},
    {1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "PACKBITS"}, {"TIFF_ROWSPERSTRIP", "9"}}},
    {8, {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "7"}}},
    {24, {{"TIFF_ROWSPERSTRIP", "5"}}},
    {24, {{"COMPRESS", "ON"}}},
};

struct JOBSPEC {
    std::string sName; // the file in the thread's folder
    bool bAppend;      // to the thread's existing file, else a new file
    TESTIMAGE img;
    OPTIONS options;
    uint16_t wBlockRows;
};

// Job j of thread t: its kind, size, pixels and blocks all vary with both.
JOBSPEC MakeJob(int t, int j) {
    const JOBKIND &kind = kKinds[static_cast<size_t>(t + j) % std::size(kKinds)];
    JOBSPEC job;
    job.bAppend = j % 3 == 0;
    char szName[16];
    std::snprintf(szName, sizeof szName, "J%02d.TIF", j);
    job.sName = job.bAppend ? "BASE.TIF" : szName;
    const int32_t nWidth = j == kLargeJob ? 500 : 17 + (t * 31 + j * 17) % 150;
    const int32_t nHeight = j == kLargeJob ? 700 : 5 + (t * 13 + j * 29) % 90;
    job.img = MakeImage(nWidth, nHeight, kind.wBitCount, [t, j](int32_t x, int32_t y) {
        const uint32_t dwRun = static_cast<uint32_t>(x / (t % 5 + 1) ^ y / (j % 4 + 1));
        return dwRun * 0x3F1D7u + static_cast<uint32_t>(x * y);
    });
    job.options = kind.options;
    // Some jobs sync their page to stable storage, as jobs do by default.
    if (j % 4 != 0)
        job.options["TIFF_SYNC"] = "OFF";
    job.wBlockRows = static_cast<uint16_t>(1 + (t + j) % 17);
    return job;
}

struct THREADRUN {
    uint32_t dwJobs = 0;
    std::vector<std::string> asProblems;
    void Note(int j, const std::string &sWhat) { asProblems.push_back("job " + std::to_string(j) + ": " + sWhat); }
};

// The options passed through a toolkit option block: each set first to a value that is then
// changed, beside a long entry that makes the block grow and is then removed; read back, and the
// block freed. False on any step that does not do what it should.
bool PassThroughOptionBlock(const OPTIONS &options, OPTIONS *pRead) {
    uint16_t hBlock = OptBlkCreate(nullptr);
    auto set = [&hBlock](const char *lpszKey, const char *lpszValue) {
        const uint16_t hNow = hBlock == 0 ? 0 : OptBlkSet(hBlock, lpszKey, lpszValue);
        if (hNow == 0)
            OptBlkFree(hBlock);
        hBlock = hNow;
    };
    const std::string sLong(150, 'W');
    set("PADDING", sLong.c_str());
    for (auto &[sKey, sValue] : options) {
        set(sKey.c_str(), "PLACEHOLDER");
        set(sKey.c_str(), sValue.c_str());
    }
    set("PADDING", nullptr);
    if (hBlock == 0)
        return false;
    char szValue[VAVEVAR_OPTENTRY_MAX + 1];
    bool bOk = OptBlkGet(hBlock, "PADDING", szValue) != 0;
    for (auto &entry : options) {
        bOk = bOk && OptBlkGet(hBlock, entry.first.c_str(), szValue) == 0;
        (*pRead)[entry.first] = bOk ? szValue : "";
    }
    return OptBlkFree(hBlock) == 0 && bOk;
}

// The names and sizes that the toolkit's search finds for "*.TIF" in the folder, which it is
// given in the DOS form.
std::vector<std::pair<std::string, uint32_t>> SearchFolder(const std::string &sDir) {
    std::string sPattern = "C:" + sDir + "\\*.TIF";
    std::replace(sPattern.begin(), sPattern.end(), '/', '\\');
    std::vector<std::pair<std::string, uint32_t>> found;
    FINDRECORD record;
    for (uint16_t w = FsFindFirst(sPattern.c_str(), 0, &record); w == 0; w = FsFindNext(&record))
        found.emplace_back(record.szName, uint32_t{record.dwSize});
    return found;
}

// The same, as the file system lists the folder, in byte order.
std::vector<std::pair<std::string, uint32_t>> ListFolder(const std::string &sDir) {
    std::vector<std::pair<std::string, uint32_t>> listed;
    for (const fs::directory_entry &entry : fs::directory_iterator(sDir))
        listed.emplace_back(entry.path().filename().string(), static_cast<uint32_t>(entry.file_size()));
    std::sort(listed.begin(), listed.end());
    return listed;
}

thread_local uint32_t dwReports = 0;
thread_local int16_t nLastPercent = -1;

int16_t NoteReport(int16_t, int16_t nPercent, uint32_t) {
    ++dwReports;
    nLastPercent = nPercent;
    return 1;
}

// One job of the thread, its progress, and the folder's search after it.
void RunJob(int t, int j, const std::string &sDir, THREADRUN *pRun) {
    JOBSPEC job = MakeJob(t, j);
    OPTIONS read;
    if (!PassThroughOptionBlock(job.options, &read) || read != job.options)
        pRun->Note(j, "option block did not hold the options");
    STATUSINFO status{};
    status.lTotal = static_cast<int32_t>(job.img.dwStride) * job.img.nHeight;
    status.lpfnProgress = NoteReport;
    dwReports = 0;
    nLastPercent = -1;
    if (WriteImage(sDir + "/" + job.sName, job.img, MakeOptions(read), {job.wBlockRows}, &status) != 1)
        pRun->Note(j, "job failed");
    // A step of 0 has every row reported.
    if (status.lDone != status.lTotal || dwReports != static_cast<uint32_t>(job.img.nHeight) ||
        nLastPercent != 100)
        pRun->Note(j, "progress");
    if (SearchFolder(sDir) != ListFolder(sDir))
        pRun->Note(j, "search of the folder");
    ++pRun->dwJobs;
}

void RunThreadJobs(int t, const std::string &sDir, THREADRUN *pRun) {
    BindTestHost();
    for (int j = 0; j < kJobsPerThread; ++j)
        RunJob(t, j, sDir, pRun);
    if (!ReportedErrors().empty())
        pRun->Note(-1, std::to_string(ReportedErrors().size()) + " errors reported");
}

struct THREADFOLDERS {
    std::string sAlone, sTogether;
    int nBasePages;
};

// Each thread's existing file, written by libtiff in either byte order, in both folders.
std::vector<THREADFOLDERS> MakeFolders() {
    const std::string sRoot = TempPath("threads");
    std::vector<THREADFOLDERS> folders;
    for (int t = 0; t < kThreads; ++t) {
        THREADFOLDERS f{sRoot + "/A" + std::to_string(t), sRoot + "/T" + std::to_string(t), 1 + t % 2};
        fs::remove_all(f.sAlone);
        fs::remove_all(f.sTogether);
        fs::create_directories(f.sAlone);
        fs::create_directories(f.sTogether);
        EXPECT_TRUE(WriteLibtiffPages(f.sAlone + "/BASE.TIF", t % 2 == 1, f.nBasePages, COMPRESSION_LZW));
        fs::copy_file(f.sAlone + "/BASE.TIF", f.sTogether + "/BASE.TIF");
        folders.push_back(f);
    }
    return folders;
}

uint8_t ReversedBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r << 1 | (b >> i & 1));
    return r;
}

// The pixels of a Modified Huffman page as the plain T.4 decoder reads its strips, since
// libtiff 4.5 misreads some valid rows (it overflows on rows of single-pixel runs); empty when
// the strips do not decode.
std::vector<uint32_t> DecodeModifiedHuffman(const std::string &path, const PAGEVIEW &page) {
    const std::vector<uint8_t> abFile = ReadFileBytes(path);
    std::vector<uint8_t> abData;
    for (size_t i = 0; i < page.aqwStripOffsets.size(); ++i) {
        const uint64_t qwAt = page.aqwStripOffsets[i], qwBytes = page.aqwStripBytes[i];
        if (qwAt + qwBytes > abFile.size())
            return {};
        abData.insert(abData.end(), abFile.begin() + static_cast<ptrdiff_t>(qwAt),
                      abFile.begin() + static_cast<ptrdiff_t>(qwAt + qwBytes));
    }
    if (page.wFillOrder == 2)
        for (uint8_t &b : abData)
            b = ReversedBits(b);
    std::string sFault;
    std::vector<uint32_t> adwPixels;
    for (const std::vector<uint8_t> &row : DecodeT4Rows(abData, page.dwWidth, page.dwHeight, false, &sFault))
        for (uint32_t x = 0; x < page.dwWidth; ++x)
            adwPixels.push_back((row[x / 8] >> (7 - x % 8) & 1) != 0 ? 0xFFFFFF : 0);
    return adwPixels;
}

// Whether page iPage of the file shows the image.
bool ShowsImage(const std::string &path, int iPage, const TESTIMAGE &img) {
    PAGEVIEW page;
    const bool bRead = ReadPage(path, iPage, &page);
    if (page.wCompression == COMPRESSION_CCITTRLE)
        page.adwPixels = DecodeModifiedHuffman(path, page);
    else if (!bRead)
        return false;
    std::vector<uint32_t> adwShown;
    for (int32_t y = 0; y < img.nHeight; ++y)
        for (int32_t x = 0; x < img.nWidth; ++x)
            adwShown.push_back(ShownColor(img, x, y));
    return page.dwWidth == static_cast<uint32_t>(img.nWidth) && page.adwPixels == adwShown;
}

// Every job's page, where the job put it, decodes as its image.
void CheckPages(int t, const THREADFOLDERS &f) {
    int nAppended = 0;
    for (int j = 0; j < kJobsPerThread; ++j) {
        JOBSPEC job = MakeJob(t, j);
        const int iPage = job.bAppend ? f.nBasePages + nAppended++ : 0;
        EXPECT_TRUE(ShowsImage(f.sAlone + "/" + job.sName, iPage, job.img)) << "thread " << t << " job " << j;
    }
    EXPECT_EQ(CountPages(f.sAlone + "/BASE.TIF"), f.nBasePages + nAppended) << t;
}

// Files of the folder written alone that the other folder holds byte for byte; the two must hold
// the same names.
uint32_t CountIdenticalFiles(const THREADFOLDERS &f) {
    EXPECT_EQ(ListFolder(f.sAlone), ListFolder(f.sTogether)) << f.sTogether;
    uint32_t dwSame = 0;
    for (const fs::directory_entry &entry : fs::directory_iterator(f.sAlone)) {
        const std::string sName = entry.path().filename().string();
        const bool bSame = ReadFileBytes(entry.path().string()) == ReadFileBytes(f.sTogether + "/" + sName);
        EXPECT_TRUE(bSame) << f.sTogether << "/" << sName;
        dwSame += bSame;
    }
    return dwSame;
}

TEST(Threads, SixteenThreadsWriteWhatOneThreadWritesAlone) {
    const std::vector<THREADFOLDERS> folders = MakeFolders();
    std::vector<THREADRUN> alone(kThreads), together(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        RunThreadJobs(t, folders[t].sAlone, &alone[t]);
        EXPECT_EQ(alone[t].asProblems, std::vector<std::string>{}) << "alone, thread " << t;
        CheckPages(t, folders[t]);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(RunThreadJobs, t, folders[t].sTogether, &together[t]);
    for (std::thread &thread : threads)
        thread.join();
    uint32_t dwJobs = 0, dwFiles = 0, dwSame = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(together[t].asProblems, std::vector<std::string>{}) << "thread " << t;
        dwJobs += together[t].dwJobs;
        dwFiles += static_cast<uint32_t>(ListFolder(folders[t].sAlone).size());
        dwSame += CountIdenticalFiles(folders[t]);
    }
    EXPECT_EQ(dwJobs, uint32_t{kThreads * kJobsPerThread});
    EXPECT_EQ(dwSame, dwFiles);
    PrintFigures("threads: %d threads, %u jobs, %u files identical", kThreads, dwJobs,
                 dwSame);
}

} // namespace
