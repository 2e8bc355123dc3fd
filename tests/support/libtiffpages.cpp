// Multi-page files written through libtiff's writing interface, and the last link found
// through libtiff's directory reading.
#include "support/libtiffpages.h"

#include <fstream>
#include <tiffio.h>
#include <vector>

namespace {

// Writes small RGB pages through libtiff, one directory per page on a single open handle, and
// finds where the last directory's link field lies in a file. The search walks the chain with
// libtiff, then closes it and reads the directory's entry count from the raw bytes.
bool WritePage(TIFF *tif, int iPage, uint16_t wCompression) {
    // Page 8, for example, is 6 by 6 pixels (5 + 1, 3 + 3); a pair of sizes recurs only after 35
    // pages.
    uint32_t dwWidth = 5 + static_cast<uint32_t>(iPage % 7), dwHeight = 3 + static_cast<uint32_t>(iPage % 5);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, dwWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, dwHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, wCompression);
    // Pages of 3 to 7 rows thus take 2 to 4 strips, and an odd height leaves one row in the last.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    std::vector<uint8_t> row(3 * dwWidth);
    for (uint32_t y = 0; y < dwHeight; ++y) {
        for (uint32_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>(i * 29 + y * 71 + static_cast<uint32_t>(iPage) * 13);
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
            return false;
    }
    return TIFFWriteDirectory(tif) == 1;
}

} // namespace

bool WriteLibtiffPages(const std::string &path, bool bBigEndian, int nPages, uint16_t wCompression,
                       bool bBigTiff) {
    const std::string mode = std::string(bBigEndian ? "wb" : "wl") + (bBigTiff ? "8" : "");
    TIFF *tif = TIFFOpen(path.c_str(), mode.c_str());
    if (tif == nullptr)
        return false;
    bool bOk = true;
    for (int i = 0; i < nPages && bOk; ++i)
        bOk = WritePage(tif, i, wCompression);
    TIFFClose(tif);
    return bOk;
}

uint64_t LastLinkOffset(const std::string &path, uint32_t *pdwBytes) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return 0;
    uint64_t qwIfd = 0;
    // TIFFOpen has already read the first directory, so its offset is taken before moving on; when
    // no further directory can be read, qwIfd still holds the last one.
    do
        qwIfd = TIFFCurrentDirOffset(tif);
    while (TIFFReadDirectory(tif));
    const bool bBigEndian = TIFFIsBigEndian(tif) != 0, bBigTiff = TIFFIsBigTIFF(tif) != 0;
    TIFFClose(tif);
    // The entry count, then 12 bytes per entry, then the link (8, 20 and 8 bytes in BigTIFF).
    const uint32_t cbCount = bBigTiff ? 8 : 2, cbEntry = bBigTiff ? 20 : 12;
    uint8_t ab[8] = {};
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(qwIfd));
    in.read(reinterpret_cast<char *>(ab), cbCount);
    uint64_t qwCount = 0;
    // Builds the number from its most significant byte down: a little-endian count stored as 0F 00
    // is taken as 00, then 0F, giving 15.
    for (uint32_t i = 0; i < cbCount; ++i)
        qwCount = qwCount << 8 | ab[bBigEndian ? i : cbCount - 1 - i];
    if (pdwBytes != nullptr)
        *pdwBytes = bBigTiff ? 8 : 4;
    // A classic directory at 1000 with 12 entries has its link at 1000 + 2 + 144 = 1146.
    return qwIfd + cbCount + cbEntry * qwCount;
}
