// The byte order of TIFF fields: values of 1 to 8 bytes read from and put into bytes of either
// order, and arrays of values in memory turned into the other order. Header-only, so that a
// program that compiles the chain walk alone needs nothing more.
#pragma once

#include <cstdint>
#include <utility>

// The value of the nBytes bytes at pb (at most 8), little-endian when bIntel is nonzero.
constexpr uint64_t GetValue(const uint8_t *pb, uint32_t nBytes, uint16_t bIntel) {
    uint64_t qwValue = 0;
    for (uint32_t i = 0; i < nBytes; ++i)
        qwValue = qwValue << 8 | pb[bIntel ? nBytes - 1 - i : i];
    return qwValue;
}

constexpr uint16_t GetShort(const uint8_t *pb, uint16_t bIntel) {
    return static_cast<uint16_t>(GetValue(pb, 2, bIntel));
}

constexpr uint32_t GetLong(const uint8_t *pb, uint16_t bIntel) {
    return static_cast<uint32_t>(GetValue(pb, 4, bIntel));
}

// Puts the nBytes low bytes of qwValue (at most 8) at pb, little-endian when bIntel is nonzero.
constexpr void PutValue(uint8_t *pb, uint64_t qwValue, uint32_t nBytes, uint16_t bIntel) {
    for (uint32_t i = 0; i < nBytes; ++i)
        pb[bIntel ? i : nBytes - 1 - i] = static_cast<uint8_t>(qwValue >> (8 * i));
}

// Puts dwCount values of nBytes bytes each, from p on, into the other byte order.
inline void ReverseValues(void *p, uint32_t nBytes, uint32_t dwCount) {
    auto *pb = static_cast<uint8_t *>(p);
    for (uint32_t v = 0; v < dwCount; ++v, pb += nBytes)
        for (uint32_t i = 0; i < nBytes / 2; ++i)
            std::swap(pb[i], pb[nBytes - 1 - i]);
}

inline void SwapShorts(void *p, uint32_t n) { ReverseValues(p, 2, n); }
inline void SwapLongs(void *p, uint32_t n) { ReverseValues(p, 4, n); }
