// Test support: multi-page TIFF files written by libtiff itself, in either byte order, to which
// the filter appends, and the places in such a file that an append may touch.
#pragma once

#include <cstdint>
#include <string>

// Writes nPages small 24-bit pages (sizes and pixels differ from page to page) with libtiff's
// own encoder of that compression, big-endian when bBigEndian. False when libtiff refuses.
bool WriteLibtiffPages(const std::string &path, bool bBigEndian, int nPages, uint16_t wCompression);

// Offset of the link field of the file's last directory, as libtiff finds the chain; 0 when
// libtiff cannot open the file.
uint64_t LastLinkOffset(const std::string &path);
