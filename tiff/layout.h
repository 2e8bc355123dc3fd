// The two forms of a TIFF file, classic (version 42, 32-bit offsets) and BigTIFF (version 43,
// 64-bit offsets), as the sizes of the pieces that a directory chain is made of. Header-only,
// as the chain walk is compiled alone.
#pragma once

#include <cstdint>

struct TIFFLAYOUT {
    uint16_t wVersion;    // the header's version field
    uint32_t dwHeader;    // bytes of the header
    uint32_t dwFirstLink; // where the header's link to the first directory stands
    uint32_t dwCount;     // bytes of a directory's entry count
    uint32_t dwOffset;    // bytes of an offset: a link, an entry's count or its value field
    uint32_t dwEntry;     // bytes of an entry: tag and type, then its count and value field
};

constexpr TIFFLAYOUT kClassicLayout{42, 8, 4, 2, 4, 12};
constexpr TIFFLAYOUT kBigLayout{43, 16, 8, 8, 8, 20};
static_assert(kClassicLayout.dwEntry == 4 + 2 * kClassicLayout.dwOffset &&
              kBigLayout.dwEntry == 4 + 2 * kBigLayout.dwOffset);

constexpr const TIFFLAYOUT &LayoutOf(uint16_t bBig) { return bBig ? kBigLayout : kClassicLayout; }

// Bytes of a directory of nEntries entries: its count, the entries and its link.
constexpr uint64_t IfdBytes(const TIFFLAYOUT &layout, uint64_t nEntries) {
    return layout.dwCount + layout.dwEntry * nEntries + layout.dwOffset;
}
