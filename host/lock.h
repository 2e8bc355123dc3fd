// Locks on byte ranges of the output and of temporary files: open file description (OFD)
// locks, so that the filter's own job locks in this process are separate from the host's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "vavevar.h"

// The filter's jobs lock every byte a classic TIFF file can address; the host's run lock is
// the single byte after them, so that it never stands in the way of the jobs of its own run.
constexpr uint64_t kHostJobBytes = VAVEVAR_LOCKED_BYTES;
constexpr uint64_t kHostRunByte = kHostJobBytes;
// As long as the filter waits for a job's lock by default.
constexpr int kHostJobWaitS = VAVEVAR_LOCK_WAIT_DEFAULT;

struct HostLockWait {
    int seconds;      // how long to wait, or -1 for as long as it takes
    bool cancellable; // a stop signal ends the wait
};

// Whether the two are one file, whatever names reach it.
inline bool HostSameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes a lock (F_RDLCK or F_WRLCK) on len bytes from start, waiting as told. True, or false
// with the cause in why.
bool HostLock(int fd, short type, uint64_t start, uint64_t len, HostLockWait wait,
              std::string &why);
// Takes a lock without waiting: false when another holds a conflicting one.
bool HostTryLock(int fd, short type, uint64_t start, uint64_t len);
void HostUnlock(int fd, uint64_t start, uint64_t len);
// Opens the regular file at path (for writing, or only for reading) and takes its run lock,
// a write lock or a read lock to match, waiting until cancelled. The lock is taken again
// when the name was given to another file meanwhile, so that the lock is always on the file
// the name stands for. The descriptor, or -1 with the cause in why.
int HostOpenLocked(const std::string &path, bool write, std::string &why);
