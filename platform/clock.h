// The platform's clock: a steady count of nanoseconds, for timing the job's own work and for
// waits, and a sleep. Header-only, as the command-line host's lock waits use them too.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

// Nanoseconds from an arbitrary start, by the monotonic POSIX clock; never goes back.
inline uint64_t ReadClockNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Sleeps dwMs milliseconds, whatever signals come.
inline void SleepMs(uint32_t dwMs) {
    timespec ts{static_cast<time_t>(dwMs / 1000), static_cast<long>(dwMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
