// Test support: multi-page TIFF files written by libtiff itself, in either byte order, classic or
// BigTIFF, to which the filter appends, and the places in such a file that an append may touch.
#pragma once

#include <cstdint>
#include <string>

// Writes nPages small 24-bit pages (sizes and pixels differ from page to page) with libtiff's
// own encoder of that compression, big-endian when bBigEndian, a BigTIFF file when bBigTiff.
// False when libtiff refuses.
bool WriteLibtiffPages(const std::string &path, bool bBigEndian, int nPages, uint16_t wCompression,
                       bool bBigTiff = false);

// Offset of the link field of the file's last directory, as libtiff finds the chain, and its
// size (4, or 8 in a BigTIFF file) in *pdwBytes when given; 0 when libtiff cannot open the file.
uint64_t LastLinkOffset(const std::string &path, uint32_t *pdwBytes = nullptr);
