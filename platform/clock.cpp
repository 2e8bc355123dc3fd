// The platform's clock, from the monotonic POSIX clock.
#include "platform/clock.h"

#include <ctime>

uint64_t ReadClockNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
