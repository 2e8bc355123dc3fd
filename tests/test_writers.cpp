// Several writers on one file: jobs in two processes or two threads take turns through the
// file's lock and every page survives; a job cut short takes back only its own bytes; files
// that are no regular file, and pages that would pass the 4 GiB that a classic file's offsets
// reach, are refused with the file left as it was (a BigTIFF file takes them); the syncs that put
// a page on stable storage around its link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/faults.h"
#include "support/figures.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "support/shownpage.h"
#include "support/tiffwalk.h"

namespace {

using Clock = std::chrono::steady_clock;

TESTIMAGE PageImage(int nSeed, int32_t nHeight = 9) {
    return MakeImage(23 + nSeed, nHeight, 8, [nSeed](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x * 7 + y * 13 + nSeed * 31) & 0xFF;
    });
}

// Which of the candidate images each page of the file shows: -1 for a page that shows none.
std::vector<int> PagesShown(const std::string &path, const std::vector<TESTIMAGE> &candidates) {
    std::vector<int> shown;
    for (int i = 0, n = CountPages(path); i < n; ++i) {
        PAGEVIEW page;
        int iShown = -1;
        if (ReadPage(path, i, &page))
            for (size_t c = 0; c < candidates.size() && iShown < 0; ++c)
                if (PageShowsImage(page, candidates[c]))
                    iShown = static_cast<int>(c);
        shown.push_back(iShown);
    }
    return shown;
}

int WritePage(const std::string &path, const TESTIMAGE &img,
              const std::map<std::string, std::string> &options = {}) {
    BindTestHost();
    return WriteImage(path, img, MakeOptions(options));
}

// A child process that runs fn once told to go; its exit status is fn's result. It is made
// before any job it is to meet opens its file, so that it shares none of that job's open files
// (and so none of its locks).
struct CHILD {
    pid_t pid;
    int fdGo;
    // A byte, not a close: children made later hold copies of this pipe's writing end.
    void Go() const {
        if (write(fdGo, "g", 1) == 1)
            close(fdGo);
    }
};

CHILD SpawnOnCue(const std::function<int()> &fn) {
    int afd[2];
    if (pipe(afd) != 0)
        return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
        close(afd[1]);
        char b;
        _exit(read(afd[0], &b, 1) == 1 ? fn() : 99);
    }
    close(afd[0]);
    return {pid, afd[1]};
}

int Reap(pid_t pid) {
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
}

// An open job on path that has taken no row yet.
struct OPENJOB {
    uint16_t hJob = 0;
    explicit OPENJOB(const std::string &path, const TESTIMAGE &img,
                     const std::map<std::string, std::string> &options = {}) {
        BindTestHost();
        uint32_t dwReply = 0;
        hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), MakeOptions(options), &dwReply);
    }
    int16_t End() { return VLKDLEND_WRITE(hJob, 0); }
};

// A job that pauses between its begin and its rows, so that two jobs that did not take turns
// would both build on the same old end of the file.
int WritePageSlowly(const std::string &path, const TESTIMAGE &img) {
    OPENJOB job(path, img);
    if (job.hJob == 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    VLKDLWRITE_BLOCK(job.hJob, static_cast<uint16_t>(img.nHeight), static_cast<int16_t>(img.dwStride),
                     img.abBits.data(), nullptr);
    return job.End();
}

// In classic and BigTIFF files alike.
TEST(Writers, TwoProcessesAppendingAtOnceKeepEveryPage) {
    const std::string path = TempPath("two_writers.tif");
    const std::vector<TESTIMAGE> images = {PageImage(0), PageImage(1), PageImage(2)};
    for (bool bBig : {false, true}) {
        SCOPED_TRACE(bBig ? "BigTIFF" : "classic");
        uint32_t dwRounds = 0, dwLost = 0;
        for (; dwRounds < 100; ++dwRounds) {
            std::remove(path.c_str());
            ASSERT_EQ(WritePage(path, images[0], {{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}}), 1);
            std::vector<CHILD> children;
            for (size_t c = 1; c <= 2; ++c)
                children.push_back(
                    SpawnOnCue([&, c] { return WritePageSlowly(path, images[c]) == 1 ? 0 : 1; }));
            for (const CHILD &child : children)
                child.Go(); // both start at once
            for (const CHILD &child : children)
                EXPECT_EQ(Reap(child.pid), 0);
            std::vector<int> shown = PagesShown(path, images);
            std::sort(shown.begin() + 1, shown.end());
            bool bWhole =
                shown == std::vector<int>{0, 1, 2} && IsBigTiff(ReadFileBytes(path)) == bBig;
            EXPECT_TRUE(bWhole) << "round " << dwRounds;
            dwLost += bWhole ? 0 : 1;
        }
        PrintFigures("two writers, %s: %u rounds, %u rounds with a page lost",
                     bBig ? "BigTIFF" : "classic", dwRounds, dwLost);
    }
}

// Opens a job on path, lets another process try to append a page meanwhile (it waits for the
// lock), then ends the job with no row and expects the other process to succeed.
void EndEmptyWhileAnotherWaits(const std::string &path, const TESTIMAGE &mine, const TESTIMAGE &theirs) {
    CHILD child = SpawnOnCue([&] { return WritePage(path, theirs) == 1 ? 0 : 1; });
    OPENJOB empty(path, mine);
    ASSERT_NE(empty.hJob, 0);
    child.Go();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    empty.End();
    EXPECT_EQ(Reap(child.pid), 0);
}

TEST(Writers, AJobWaitsForTheLockAndSeesTheOtherJobsPage) {
    const std::string path = TempPath("lock_wait.tif");
    const std::vector<TESTIMAGE> images = {PageImage(0), PageImage(1), PageImage(2)};
    std::remove(path.c_str());
    ASSERT_EQ(WritePage(path, images[0]), 1);

    // The job that holds the lock writes its page while the other process waits.
    CHILD child = SpawnOnCue([&] { return WritePage(path, images[2]) == 1 ? 0 : 1; });
    OPENJOB first(path, images[1]);
    ASSERT_NE(first.hJob, 0);
    child.Go();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CountPages(path), 1); // the other job is still waiting
    ASSERT_EQ(VLKDLWRITE_BLOCK(first.hJob, static_cast<uint16_t>(images[1].nHeight),
                               static_cast<int16_t>(images[1].dwStride), images[1].abBits.data(), nullptr),
              VAVEVAR_BLOCK_DONE);
    EXPECT_EQ(first.End(), 1);
    EXPECT_EQ(Reap(child.pid), 0);
    EXPECT_EQ(PagesShown(path, images), (std::vector<int>{0, 1, 2}));

    // A job that ends with no row, while another process waits to append, takes nothing of it.
    EndEmptyWhileAnotherWaits(path, images[1], images[0]);
    EXPECT_EQ(PagesShown(path, images), (std::vector<int>{0, 1, 2, 0}));

    // The job that created the file ends with no row and removes it: the waiting job must not
    // write into the removed file, but make the file anew.
    std::remove(path.c_str());
    EndEmptyWhileAnotherWaits(path, images[1], images[2]);
    EXPECT_EQ(PagesShown(path, images), (std::vector<int>{2}));
}

TEST(Writers, TheWaitForTheLockHasItsLimit) {
    const std::string path = TempPath("lock_limit.tif");
    std::remove(path.c_str());
    const TESTIMAGE img = PageImage(0);
    ASSERT_EQ(WritePage(path, img), 1);
    const std::vector<uint8_t> before = ReadFileBytes(path);
    OPENJOB holder(path, img);
    ASSERT_NE(holder.hJob, 0);
    struct CASE {
        const char *pszWait;
        int nMinMs, nMaxMs;
    };
    for (const CASE &c : {CASE{"0", 0, 500}, CASE{"1", 900, 3000}}) {
        CHILD child = SpawnOnCue([&] {
            const int nResult = WritePage(path, img, {{"TIFF_LOCK_WAIT", c.pszWait}});
            const auto &errors = ReportedErrors();
            return nResult == -1 && errors.size() == 1 && errors[0].wCode == VAVEVAR_ERR_OPEN ? 0 : 1;
        });
        auto start = Clock::now();
        child.Go();
        EXPECT_EQ(Reap(child.pid), 0) << c.pszWait;
        auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(nMs, c.nMinMs) << c.pszWait;
        EXPECT_LE(nMs, c.nMaxMs) << c.pszWait;
        EXPECT_EQ(ReadFileBytes(path), before);
    }
    holder.End();
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST(Writers, ASecondJobOnAFileIsRefusedInItsOwnThreadAndWaitsInAnother) {
    const std::string path = TempPath("same_thread.tif");
    const std::vector<TESTIMAGE> images = {PageImage(0), PageImage(1), PageImage(2)};
    for (bool bNew : {true, false}) {
        std::remove(path.c_str());
        if (!bNew) {
            ASSERT_EQ(WritePage(path, images[0]), 1);
        }
        OPENJOB first(path, images[1]);
        ASSERT_NE(first.hJob, 0);
        auto start = Clock::now();
        OPENJOB second(path, images[2]);
        EXPECT_EQ(second.hJob, 0);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        ASSERT_EQ(ReportedErrors().size(), 1u);
        EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_OPEN);

        int nOther = 0;
        std::thread other([&] { nOther = WriteImage(path, images[2], 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(VLKDLWRITE_BLOCK(first.hJob, static_cast<uint16_t>(images[1].nHeight),
                                   static_cast<int16_t>(images[1].dwStride), images[1].abBits.data(), nullptr),
                  VAVEVAR_BLOCK_DONE);
        EXPECT_EQ(first.End(), 1);
        other.join();
        EXPECT_EQ(nOther, 1);
        const std::vector<int> expected = bNew ? std::vector<int>{1, 2} : std::vector<int>{0, 1, 2};
        EXPECT_EQ(PagesShown(path, images), expected);
    }
}

// A job may go on in another thread than the one that began it. Once that first thread has
// ended, a new thread (which the system may give the ended one's id) is not the job's own: it
// waits for the job's lock like any other writer.
TEST(Writers, AJobOutlivesTheThreadThatBeganItAndANewThreadWaitsForIt) {
    const std::string path = TempPath("handed_on.tif");
    const std::vector<TESTIMAGE> images = {PageImage(0), PageImage(1)};
    for (int nRound = 0; nRound < 5; ++nRound) {
        std::remove(path.c_str());
        uint16_t hJob = 0;
        std::thread([&] { hJob = OPENJOB(path, images[0]).hJob; }).join();
        ASSERT_NE(hJob, 0);
        int nOther = 0;
        std::thread other([&] {
            BindTestHost();
            nOther = WriteImage(path, images[1], 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(VLKDLWRITE_BLOCK(hJob, static_cast<uint16_t>(images[0].nHeight),
                                   static_cast<int16_t>(images[0].dwStride), images[0].abBits.data(), nullptr),
                  VAVEVAR_BLOCK_DONE);
        EXPECT_EQ(VLKDLEND_WRITE(hJob, 0), 1);
        other.join();
        EXPECT_EQ(nOther, 1) << "round " << nRound;
        EXPECT_EQ(PagesShown(path, images), (std::vector<int>{0, 1})) << "round " << nRound;
    }
}

TEST(Writers, ADiscardLeavesAFileThatAnotherWriterChanged) {
    const std::string path = TempPath("changed_meanwhile.tif");
    const TESTIMAGE img = PageImage(0);
    std::remove(path.c_str());
    ASSERT_EQ(WritePage(path, img), 1);
    OPENJOB job(path, img);
    ASSERT_NE(job.hJob, 0);
    // A writer that ignores locks adds bytes past the end while the job is open.
    {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "someone else", 12), 12);
        close(fd);
    }
    const std::vector<uint8_t> changed = ReadFileBytes(path);
    EXPECT_EQ(job.End(), 0);
    EXPECT_EQ(ReadFileBytes(path), changed);
    ASSERT_EQ(ReportedErrors().size(), 1u);
    EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_WRITE);

    // A new file whose name another process took meanwhile: the job's page does not go into
    // that file, nor replace it; the job reports that it could not have the name.
    std::remove(path.c_str());
    const TESTIMAGE mine = PageImage(1);
    OPENJOB created(path, mine);
    ASSERT_NE(created.hJob, 0);
    ASSERT_EQ(VLKDLWRITE_BLOCK(created.hJob, static_cast<uint16_t>(mine.nHeight),
                               static_cast<int16_t>(mine.dwStride), mine.abBits.data(), nullptr),
              VAVEVAR_BLOCK_DONE);
    CHILD other = SpawnOnCue([&] { return WritePage(path, img) == 1 ? 0 : 1; });
    other.Go();
    ASSERT_EQ(Reap(other.pid), 0);
    const std::vector<uint8_t> theirs = ReadFileBytes(path);
    BindTestHost();
    EXPECT_EQ(created.End(), 0);
    EXPECT_EQ(ReadFileBytes(path), theirs);
    ASSERT_EQ(ReportedErrors().size(), 1u);
    EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_OPEN);
}

// A job that creates a file and dies before its end leaves nothing under the name; a job that
// ends leaves a whole page there.
TEST(Writers, AJobThatCreatesAFileAndDiesLeavesNoFile) {
    const std::string path = TempPath("died_creating.tif");
    const TESTIMAGE img = PageImage(0);
    for (int nRows : {0, 1, img.nHeight}) {
        std::remove(path.c_str());
        CHILD child = SpawnOnCue([&] {
            OPENJOB job(path, img);
            if (job.hJob == 0)
                return 1;
            if (nRows > 0)
                VLKDLWRITE_BLOCK(job.hJob, static_cast<uint16_t>(nRows), static_cast<int16_t>(img.dwStride),
                                 img.Row(nRows - 1), nullptr);
            _exit(0); // dies with the job open
        });
        child.Go();
        ASSERT_EQ(Reap(child.pid), 0);
        EXPECT_FALSE(std::ifstream(path).good()) << nRows << " rows";
        ASSERT_EQ(WritePage(path, img), 1);
        EXPECT_EQ(PagesShown(path, {img}), (std::vector<int>{0}));
    }
}

TEST(Writers, OnlyRegularFilesAreTaken) {
    const std::string fifo = TempPath("a_fifo"), sock = TempPath("a_socket"), dir = TempPath("a_dir");
    std::remove(fifo.c_str());
    std::remove(sock.c_str());
    rmdir(dir.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    int fdSock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fdSock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const TESTIMAGE img = PageImage(0);
    for (const std::string &path : {std::string("/dev/null"), std::string("/dev/zero"), fifo, sock, dir}) {
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        EXPECT_EQ(WritePage(path, img), -1) << path;
        ASSERT_EQ(ReportedErrors().size(), 1u) << path;
        EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_OPEN) << path;
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << path;
        EXPECT_EQ(after.st_ino, before.st_ino) << path;
    }
    close(fdSock);
}

struct WRITEREACH {
    uint64_t qwEnd = 0; // the furthest end of any write
};

void NoteWriteEnd(const FILECHANGE &change, void *lpContext) {
    auto *pReach = static_cast<WRITEREACH *>(lpContext);
    if (change.nKind == CHANGE_WRITE)
        pReach->qwEnd = std::max(pReach->qwEnd, change.qwPos + change.dwBytes);
}

// A page appended to an old file of 4 GiB less nDistance bytes (sparse): in a classic file,
// written when all of it ends within the 32-bit offsets, else refused with the file as it was
// and the error that says a BigTIFF file is needed; in a BigTIFF file, written at every distance.
TEST(Writers, PagesThatWouldPassFourGibibytesAreRefusedInClassicFilesOnly) {
    const std::string small = TempPath("four_gib_small.tif"), path = TempPath("four_gib.tif");
    const std::vector<TESTIMAGE> images = {PageImage(0), PageImage(1)};
    const uint64_t qwLimit = 0xFFFFFFFFu;
    uint32_t adwRefused[2] = {}, adwWritten[2] = {};
    for (bool bBig : {false, true}) {
        SCOPED_TRACE(bBig ? "BigTIFF" : "classic");
        const std::map<std::string, std::string> options = {{"TIFF_BIGTIFF", bBig ? "ON" : "OFF"}};
        std::remove(small.c_str());
        ASSERT_EQ(WritePage(small, images[0], options), 1);
        const std::vector<uint8_t> head = ReadFileBytes(small);
        ASSERT_EQ(WritePage(small, images[1]), 1);
        const uint64_t qwPage = ReadFileBytes(small).size() - head.size();
        PAGEVIEW view;
        ASSERT_TRUE(ReadPage(small, 1, &view));
        ASSERT_EQ(view.aqwStripOffsets.front(), head.size());
        uint64_t qwStrips = 0;
        for (uint64_t qwBytes : view.aqwStripBytes)
            qwStrips += qwBytes;
        // A page appended at qwEnd: its strips, a pad byte where they end at an odd offset, then
        // its values and IFD, as many bytes wherever they go.
        const uint64_t qwValuesAndIfd = qwPage - qwStrips - ((head.size() + qwStrips) & 1);
        const auto PageAt = [&](uint64_t qwEnd) {
            return qwStrips + ((qwEnd + qwStrips) & 1) + qwValuesAndIfd;
        };
        for (uint64_t qwDistance = 1; qwDistance <= qwPage + 16; ++qwDistance) {
            const uint64_t qwSize = qwLimit + 1 - qwDistance;
            std::remove(path.c_str());
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(qwSize)), 0);
            close(fd);
            const bool bFits = bBig || qwSize + PageAt(qwSize) <= qwLimit;
            WRITEREACH reach;
            SetFileRecorder(NoteWriteEnd, &reach);
            const int nResult = WritePage(path, images[1]);
            SetFileRecorder(nullptr, nullptr);
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            if (bFits) {
                ++adwWritten[bBig];
                EXPECT_EQ(nResult, 1) << qwDistance;
                EXPECT_EQ(static_cast<uint64_t>(st.st_size), qwSize + PageAt(qwSize)) << qwDistance;
                EXPECT_EQ(PagesShown(path, images), (std::vector<int>{0, 1})) << qwDistance;
            } else {
                ++adwRefused[bBig];
                EXPECT_LE(reach.qwEnd, qwLimit) << qwDistance; // not even for a moment
                EXPECT_EQ(nResult, 0) << qwDistance;
                ASSERT_EQ(ReportedErrors().size(), 1u) << qwDistance;
                EXPECT_EQ(ReportedErrors()[0].wCode, VAVEVAR_ERR_BIGTIFF) << qwDistance;
                EXPECT_EQ(static_cast<uint64_t>(st.st_size), qwSize) << qwDistance;
                EXPECT_EQ(PagesShown(path, images), (std::vector<int>{0})) << qwDistance;
            }
        }
    }
    std::remove(path.c_str());
    EXPECT_EQ(adwRefused[1], 0u);
    PrintFigures("4 GiB: classic, %u distances refused unchanged, %u written whole; BigTIFF, %u "
                 "written whole",
                 adwRefused[0], adwWritten[0], adwWritten[1]);
}

// The page's bytes reach stable storage before the link that makes it part of the file, and
// the link before the job reports success; "TIFF_SYNC" = "OFF" leaves syncing to the caller.
struct SYNCLOG {
    std::vector<FILECHANGE> changes; // byte pointers not kept
};

void LogChange(const FILECHANGE &change, void *lpContext) {
    FILECHANGE c = change;
    c.lpBytes = nullptr;
    static_cast<SYNCLOG *>(lpContext)->changes.push_back(c);
}

TEST(Writers, ThePageIsSyncedBeforeAndAfterItsLink) {
    const std::string path = TempPath("synced.tif");
    const TESTIMAGE img = PageImage(0);
    for (bool bAppend : {false, true}) {
        for (bool bSyncOff : {false, true}) {
            std::remove(path.c_str());
            if (bAppend) {
                ASSERT_EQ(WritePage(path, img), 1);
            }
            const uint64_t qwOldSize = bAppend ? ReadFileBytes(path).size() : 0;
            SYNCLOG log;
            SetFileRecorder(LogChange, &log);
            const int nResult = WritePage(path, img, bSyncOff ? std::map<std::string, std::string>{{"TIFF_SYNC", "OFF"}}
                                                              : std::map<std::string, std::string>{});
            SetFileRecorder(nullptr, nullptr);
            ASSERT_EQ(nResult, 1);
            // The link is the one write below the old end (a new file's: the header's field).
            const uint64_t qwLinkBelow = bAppend ? qwOldSize : 8;
            std::string sShape;
            for (const FILECHANGE &c : log.changes)
                sShape += c.nKind == CHANGE_SYNC ? 'S' : c.qwPos < qwLinkBelow && (bAppend || c.qwPos == 4) ? 'L' : 'w';
            const size_t nLink = sShape.find('L');
            ASSERT_NE(nLink, std::string::npos) << sShape;
            EXPECT_EQ(sShape.find('L', nLink + 1), std::string::npos) << sShape;
            if (bSyncOff) {
                EXPECT_EQ(sShape.find('S'), std::string::npos) << sShape;
            } else {
                EXPECT_EQ(sShape.substr(nLink - 1), "SLS") << sShape;
                EXPECT_EQ(std::count(sShape.begin(), sShape.end(), 'S'), 2) << sShape;
            }
            const std::vector<int> expected = bAppend ? std::vector<int>{0, 0} : std::vector<int>{0};
            EXPECT_EQ(PagesShown(path, {img}), expected);
        }
    }
}

} // namespace
