// The platform's clock: a steady count of nanoseconds, for timing the job's own work.
#pragma once

#include <cstdint>

// Nanoseconds from an arbitrary start; never goes back.
uint64_t ReadClockNs();
