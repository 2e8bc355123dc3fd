// A small raw-strip TIFF round trip for the encoder tests: strips written as given with
// libtiff's raw strip writer, then read back row by row through libtiff's own decoders.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using BYTES = std::vector<uint8_t>;

struct RAWIMAGE {
    uint32_t dwWidth;  // pixels per row
    uint32_t dwHeight; // rows
    uint32_t dwRowsPerStrip;
    uint16_t wBitsPerSample;
    uint16_t wSamples;     // 1 grey, 3 RGB
    uint16_t wCompression; // 5 or 32773
    std::vector<BYTES> strips;
};

// The image's rows as libtiff decodes them; empty when libtiff refuses the file.
inline std::vector<BYTES> DecodeRawImage(const RAWIMAGE &image) {
    const std::string path = testing::TempDir() + "raw_strips_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name() + ".tif";
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr)
        return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.dwWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.dwHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.wBitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.wSamples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 image.wSamples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, image.wCompression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.dwRowsPerStrip);
    for (size_t s = 0; s < image.strips.size(); ++s) {
        BYTES strip = image.strips[s]; // libtiff takes a non-const pointer
        TIFFWriteRawStrip(tif, uint32_t(s), strip.data(), tmsize_t(strip.size()));
    }
    TIFFClose(tif);

    std::vector<BYTES> rows;
    tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return {};
    BYTES row(size_t(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < image.dwHeight; ++y) {
        if (TIFFReadScanline(tif, row.data(), y) != 1) {
            rows.clear();
            break;
        }
        rows.push_back(row);
    }
    TIFFClose(tif);
    std::remove(path.c_str());
    return rows;
}
