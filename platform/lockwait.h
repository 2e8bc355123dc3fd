// Locks on byte ranges of an open file, and the wait for one, which the filter's file layer and
// the command-line host share: open file description (OFD) locks, held by the open file and not
// by the process, so that the filter's job locks and the host's own in one process are separate.
// Header-only, so that the host, which reaches the library only through its interfaces, builds
// it into itself.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/clock.h"

enum FILELOCK : int32_t { LOCK_TAKEN = 0, LOCK_BUSY = 1, LOCK_FAILED = 2, LOCK_STOPPED = 3 };

// The range as fcntl takes it: a lock of nType (F_RDLCK, F_WRLCK, or F_UNLCK to let go) on
// qwBytes bytes from qwFirst.
inline struct flock RangeOf(short nType, uint64_t qwFirst, uint64_t qwBytes) {
    struct flock fl {};
    fl.l_type = nType;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(qwFirst);
    fl.l_len = static_cast<off_t>(qwBytes);
    return fl;
}

// One try: LOCK_TAKEN; LOCK_BUSY while another open file holds a lock in the way; LOCK_FAILED,
// with errno set, when the lock cannot be had at all.
inline FILELOCK TryRangeLock(int hFile, short nType, uint64_t qwFirst, uint64_t qwBytes) {
    struct flock fl = RangeOf(nType, qwFirst, qwBytes);
    if (fcntl(hFile, F_OFD_SETLK, &fl) == 0)
        return LOCK_TAKEN;
    return errno == EAGAIN || errno == EACCES ? LOCK_BUSY : LOCK_FAILED;
}

constexpr uint32_t kLockWaitForever = UINT32_MAX;

// How a wait goes: up to dwWaitMs (kLockWaitForever: as long as it takes), with pauses between
// tries that double from a millisecond up to dwMaxPauseMs; lpfnStop, where set, is asked before
// each pause, and true ends the wait.
struct LOCKWAIT {
    uint32_t dwWaitMs;
    uint32_t dwMaxPauseMs;
    bool (*lpfnStop)();
};

// Tries until the lock is taken: LOCK_BUSY once the wait is over, LOCK_STOPPED when lpfnStop
// ended it. The kernel offers no timed wait for a lock that a signal cannot slip past, so the
// wait polls; no pause goes past the wait's end.
inline FILELOCK WaitRangeLock(int hFile, short nType, uint64_t qwFirst, uint64_t qwBytes,
                              const LOCKWAIT &wait) {
    const bool bForever = wait.dwWaitMs == kLockWaitForever;
    const uint64_t qwDeadline = ReadClockNs() + uint64_t{wait.dwWaitMs} * 1000000u;
    for (uint32_t dwPauseMs = 1;; dwPauseMs = std::min(2 * dwPauseMs, wait.dwMaxPauseMs)) {
        const FILELOCK nLock = TryRangeLock(hFile, nType, qwFirst, qwBytes);
        if (nLock != LOCK_BUSY)
            return nLock;
        if (wait.lpfnStop != nullptr && wait.lpfnStop())
            return LOCK_STOPPED;
        const uint64_t qwNow = ReadClockNs();
        if (!bForever && qwNow >= qwDeadline)
            return LOCK_BUSY;
        const uint64_t qwLeftMs = bForever ? dwPauseMs : (qwDeadline - qwNow + 999999u) / 1000000u;
        SleepMs(static_cast<uint32_t>(std::min<uint64_t>(qwLeftMs, dwPauseMs)));
    }
}
