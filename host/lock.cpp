// Byte-range locks, taken with the wait that the filter's file layer uses: the host's waits
// pause no longer than a fiftieth of a second between tries, so that a stop signal ends them
// soon.
#include "host/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/progress.h"
#include "platform/lockwait.h"

namespace {

constexpr uint32_t kMaxPauseMs = 20;
// A name that keeps being given to other files is given up after this many tries.
constexpr int kOpenTries = 8;

} // namespace

bool HostTryLock(int fd, short type, uint64_t start, uint64_t len) {
    return TryRangeLock(fd, type, start, len) == LOCK_TAKEN;
}

bool HostLock(int fd, short type, uint64_t start, uint64_t len, HostLockWait wait,
              std::string &why) {
    const LOCKWAIT lockWait{wait.seconds < 0 ? kLockWaitForever : uint32_t(wait.seconds) * 1000u,
                            kMaxPauseMs, wait.cancellable ? HostInterrupted : nullptr};
    const FILELOCK result = WaitRangeLock(fd, type, start, len, lockWait);
    if (result == LOCK_FAILED)
        why = std::string("cannot lock the file: ") + std::strerror(errno);
    else if (result == LOCK_STOPPED)
        why = "cancelled while another program was using the file";
    else if (result == LOCK_BUSY)
        why = "another program has been using the file for " + std::to_string(wait.seconds) +
              " seconds";
    return result == LOCK_TAKEN;
}

void HostUnlock(int fd, uint64_t start, uint64_t len) {
    struct flock fl = RangeOf(F_UNLCK, start, len);
    fcntl(fd, F_OFD_SETLK, &fl);
}

int HostOpenLocked(const std::string &path, bool write, std::string &why) {
    for (int tries = 0; tries < kOpenTries; ++tries) {
        // Non-blocking, so that a FIFO put in the file's place cannot hold the open up.
        int fd =
            open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            why = std::string("cannot open the file: ") + std::strerror(errno);
            return -1;
        }
        struct stat held {
        }, named{};
        bool ok = fstat(fd, &held) == 0 && S_ISREG(held.st_mode);
        if (!ok)
            why = "not a regular file";
        ok = ok && HostLock(fd, write ? F_WRLCK : F_RDLCK, kHostRunByte, 1, {-1, true}, why);
        if (ok && stat(path.c_str(), &named) == 0 && HostSameFile(held, named))
            return fd;
        close(fd);
        if (!ok)
            return -1;
    }
    why = "the name keeps being given to other files";
    return -1;
}
