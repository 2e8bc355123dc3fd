// Test support: one PackBits row packed the way that lets the sanitizer build see any byte read
// past the row or stored past its bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/packbits.h"

// Packs a copy of the row in a heap block of its own length (one byte for an empty row) into a
// heap block exactly BoundRowPackBits long; returns the packets.
inline std::vector<uint8_t> PackInBound(const std::vector<uint8_t> &row) {
    const uint32_t dwBound = BoundRowPackBits(uint32_t(row.size()));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[dwBound]());
    std::unique_ptr<uint8_t[]> src(new uint8_t[row.size() + (row.empty() ? 1 : 0)]);
    std::copy(row.begin(), row.end(), src.get());
    const int32_t n = EncodeRowPackBits(buf.get(), src.get(), int32_t(row.size()));
    EXPECT_LE(uint32_t(n), dwBound);
    return std::vector<uint8_t>(buf.get(), buf.get() + n);
}
