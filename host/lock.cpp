// Byte-range locks: the kernel offers no timed or interruptible wait that a signal cannot
// slip past, so a wait polls, with pauses that grow to a fiftieth of a second.
#include "host/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/progress.h"

namespace {

constexpr int kMaxPauseMs = 20;
// A name that keeps being given to other files is given up after this many tries.
constexpr int kOpenTries = 8;

struct flock Range(short type, uint64_t start, uint64_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    return fl;
}

} // namespace

bool HostTryLock(int fd, short type, uint64_t start, uint64_t len) {
    struct flock fl = Range(type, start, len);
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool HostLock(int fd, short type, uint64_t start, uint64_t len, HostLockWait wait,
              std::string &why) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(wait.seconds);
    for (int pauseMs = 1;; pauseMs = std::min(2 * pauseMs, kMaxPauseMs)) {
        if (HostTryLock(fd, type, start, len))
            return true;
        if (errno != EAGAIN && errno != EACCES) {
            why = std::string("cannot lock the file: ") + std::strerror(errno);
            return false;
        }
        if (wait.cancellable && HostInterrupted()) {
            why = "cancelled while another program was using the file";
            return false;
        }
        if (wait.seconds >= 0 && Clock::now() >= deadline) {
            why = "another program has been using the file for " + std::to_string(wait.seconds) +
                  " seconds";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

void HostUnlock(int fd, uint64_t start, uint64_t len) {
    struct flock fl = Range(F_UNLCK, start, len);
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
