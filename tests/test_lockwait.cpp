// The lock on a byte range and the wait for it, which the filter's file layer and the host share:
// which locks stand in each other's way, how long a wait lasts, and what ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/lockwait.h"
#include "support/jobs.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Stop() { return true; }
bool GoOn() { return false; }

struct LOCKCASE {
    const char *pszName;
    short nHeld;   // the lock that another open file of the same file holds on bytes 0 to 9
    short nWanted; // the lock asked for, on bytes qwFirst to qwFirst + 9
    uint64_t qwFirst;
    uint32_t dwWaitMs;
    bool (*lpfnStop)();
    int nLetGoMs; // when the holder lets go; -1: never
    FILELOCK nResult;
    int nMinMs, nMaxMs; // how long the wait takes
};

const LOCKCASE kCases[] = {
    {"beside_the_held_range", F_WRLCK, F_WRLCK, 10, 0, nullptr, -1, LOCK_TAKEN, 0, 200},
    {"read_beside_read", F_RDLCK, F_RDLCK, 5, 0, nullptr, -1, LOCK_TAKEN, 0, 200},
    {"write_over_read", F_RDLCK, F_WRLCK, 5, 0, nullptr, -1, LOCK_BUSY, 0, 200},
    {"read_over_write_no_wait", F_WRLCK, F_RDLCK, 9, 0, nullptr, -1, LOCK_BUSY, 0, 200},
    {"wait_runs_out", F_WRLCK, F_WRLCK, 0, 300, GoOn, -1, LOCK_BUSY, 300, 1000},
    {"stopped", F_WRLCK, F_WRLCK, 0, 2000, Stop, -1, LOCK_STOPPED, 0, 200},
    {"let_go_within_the_wait", F_WRLCK, F_WRLCK, 0, 5000, GoOn, 300, LOCK_TAKEN, 300, 2000},
    {"let_go_in_a_wait_without_end", F_WRLCK, F_WRLCK, 0, kLockWaitForever, nullptr, 300,
     LOCK_TAKEN, 300, 2000},
};

class RangeLock : public testing::TestWithParam<LOCKCASE> {};

TEST_P(RangeLock, WaitsAsTold) {
    const LOCKCASE &c = GetParam();
    const std::string path = TempPath("range_lock");
    const int hHolder = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int hWaiter = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hHolder, 0);
    ASSERT_GE(hWaiter, 0);
    ASSERT_EQ(TryRangeLock(hHolder, c.nHeld, 0, 10), LOCK_TAKEN);
    std::thread letGo([&] {
        if (c.nLetGoMs < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.nLetGoMs));
        struct flock fl = RangeOf(F_UNLCK, 0, 10);
        EXPECT_EQ(fcntl(hHolder, F_OFD_SETLK, &fl), 0);
    });
    const auto start = Clock::now();
    const FILELOCK nResult =
        WaitRangeLock(hWaiter, c.nWanted, c.qwFirst, 10, LOCKWAIT{c.dwWaitMs, 100, c.lpfnStop});
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    letGo.join();
    EXPECT_EQ(nResult, c.nResult);
    EXPECT_GE(nMs, c.nMinMs);
    EXPECT_LE(nMs, c.nMaxMs);
    close(hWaiter);
    close(hHolder);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeLock, testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.pszName); });

// A lock that cannot be had at all fails at once, with the cause in errno: no file, or a read
// lock on a file open only for writing.
TEST(RangeLock, FailsAtOnceWhereNoLockCanBeHad) {
    const std::string path = TempPath("range_lock_failed");
    const int hWriteOnly = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(hWriteOnly, 0);
    for (const int hFile : {-1, hWriteOnly}) {
        errno = 0;
        EXPECT_EQ(WaitRangeLock(hFile, F_RDLCK, 0, 10, LOCKWAIT{kLockWaitForever, 100, nullptr}),
                  LOCK_FAILED);
        EXPECT_EQ(errno, EBADF) << hFile;
    }
    close(hWriteOnly);
    std::remove(path.c_str());
}

} // namespace
