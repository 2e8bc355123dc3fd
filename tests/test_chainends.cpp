// Finding where a new page goes, in classic and BigTIFF files: the chain walk reads each directory
// once at most, and a job on a file that this process's last job left untouched reads only that
// job's link; every way the file can change in between sends the job back to the walk, and the
// pages come out right.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/faults.h"
#include "support/jobs.h"
#include "support/libtiffpages.h"
#include "support/pageview.h"
#include "support/tiffwalk.h"

namespace {

TESTIMAGE Page(int32_t nPattern) {
    return MakeImage(9, 3, 8, [nPattern](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * 5 + y * 11 + nPattern) % 256;
    });
}

// The options of a job that makes a new file of that form.
std::map<std::string, std::string> FormOptions(bool bBig) {
    return {{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}};
}

// Appends a page as a job of this process and counts the reads that its begin made.
uint32_t AppendCountingReads(const std::string &path, int32_t nPattern, bool bBig) {
    ClearFileFault();
    EXPECT_EQ(WriteImage(path, Page(nPattern), MakeOptions(FormOptions(bBig))), 1) << path;
    return CountFileOps(FILEOP_READ);
}

// The file holds exactly the pages that the patterns made, in order.
void ExpectPages(const std::string &path, const std::vector<int32_t> &patterns) {
    std::vector<TESTIMAGE> images;
    for (int32_t nPattern : patterns)
        images.push_back(Page(nPattern));
    std::string why;
    EXPECT_TRUE(ShowsImages(path, 0, images, &why)) << why;
}

void AppendFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PutFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// In classic and BigTIFF files alike.
TEST(ChainEnds, TheWalkReadsEachDirectoryOnceAndTheMemoOnlyTheLastLink) {
    BindTestHost();
    for (bool bBig : {false, true}) {
        SCOPED_TRACE(bBig ? "BigTIFF" : "classic");
        const std::string path = TempPath("memo.tif");
        ASSERT_TRUE(WriteLibtiffPages(path, true, 5, 1, bBig));
        // The header, then one read at most for each of libtiff's five directories.
        const uint32_t dwWalkReads = AppendCountingReads(path, 1, bBig);
        EXPECT_GE(dwWalkReads, 2u);
        EXPECT_LE(dwWalkReads, 1u + 5);
        std::vector<int32_t> patterns = {1};
        for (int32_t nPattern = 2; nPattern <= 40; ++nPattern) {
            EXPECT_EQ(AppendCountingReads(path, nPattern, bBig), 1u) << "page " << 5 + nPattern;
            patterns.push_back(nPattern);
        }
        ASSERT_EQ(CountPages(path), 5 + 40);
        for (size_t i = 0; i < patterns.size(); ++i) {
            PAGEVIEW page;
            ASSERT_TRUE(ReadPage(path, static_cast<int>(5 + i), &page));
            EXPECT_EQ(page.adwPixels[4], ShownColor(Page(patterns[i]), 4, 0)) << "page " << 5 + i;
        }
        EXPECT_EQ(IsBigTiff(ReadFileBytes(path)), bBig);
    }
}

// What another program may do to the file between two jobs of this process.
struct CHANGE {
    const char *szName;
    std::function<void(const std::string &path, bool bBig, std::vector<int32_t> &patterns)> change;
};

TEST(ChainEnds, EveryChangeBetweenTwoJobsSendsTheNextJobBackToTheWalk) {
    BindTestHost();
    const CHANGE aChanges[] = {
        {"another writer's page",
         [](const std::string &path, bool bBig, std::vector<int32_t> &patterns) {
             // A job of a child process: it shares nothing of this process's memo.
             const pid_t pid = fork();
             if (pid == 0) {
                 BindTestHost();
                 _exit(WriteImage(path, Page(77), MakeOptions(FormOptions(bBig))) == 1 ? 0 : 1);
             }
             int nStatus = 0;
             ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
             ASSERT_EQ(nStatus, 0);
             patterns.push_back(77);
         }},
        {"cut back to its first page",
         [](const std::string &path, bool bBig, std::vector<int32_t> &patterns) {
             const std::string first = TempPath("first.tif");
             ASSERT_EQ(WriteImage(first, Page(patterns[0]), MakeOptions(FormOptions(bBig))), 1);
             PutFileBytes(path, ReadFileBytes(first));
             patterns.resize(1);
         }},
        {"rewritten in place to the same size",
         [](const std::string &path, bool, std::vector<int32_t> &patterns) {
             // The same pages, the last one's link moved: what a program that rewrites a file
             // may leave, at the same length. File times tick coarsely: let one pass.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             std::vector<uint8_t> b = ReadFileBytes(path);
             b.insert(b.end(), 4, 0);
             PutFileBytes(path, b);
             std::filesystem::resize_file(path, b.size() - 4);
             (void)patterns;
         }},
        {"replaced by a copy under its name",
         [](const std::string &path, bool, std::vector<int32_t> &patterns) {
             const std::string copy = path + ".copy";
             std::vector<uint8_t> b = ReadFileBytes(path);
             PutFileBytes(copy, b);
             ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
             (void)patterns;
         }},
        {"grown by bytes no directory reaches",
         [](const std::string &path, bool, std::vector<int32_t> &) {
             AppendFileBytes(path, std::vector<uint8_t>(6, 0xEE));
         }},
    };
    for (bool bBig : {false, true}) {
        for (const CHANGE &c : aChanges) {
            SCOPED_TRACE(testing::Message() << (bBig ? "BigTIFF: " : "classic: ") << c.szName);
            const std::string path = TempPath("changed.tif");
            std::remove(path.c_str());
            std::vector<int32_t> patterns;
            for (int32_t nPattern : {10, 11, 12}) {
                AppendCountingReads(path, nPattern, bBig);
                patterns.push_back(nPattern);
            }
            EXPECT_EQ(AppendCountingReads(path, 13, bBig), 1u) << "the memo serves first";
            patterns.push_back(13);
            c.change(path, bBig, patterns);
            const uint32_t dwReads = AppendCountingReads(path, 14, bBig);
            patterns.push_back(14);
            // The memo reads the last link alone; a walk reads the header and the directories.
            EXPECT_GE(dwReads, 2u) << "the chain must be walked";
            EXPECT_LE(dwReads, 1u + patterns.size() - 1);
            ExpectPages(path, patterns);
            EXPECT_EQ(IsBigTiff(ReadFileBytes(path)), bBig);
        }
    }
}

} // namespace
