// What a TIFF reader shows of a page: libtiff decodes it to RGBA after PhotometricInterpretation
// and ColorMap, and reports the fields the tests check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/jobs.h"

struct PAGEVIEW {
    uint32_t dwWidth = 0, dwHeight = 0;
    uint16_t wCompression = 0, wPhotometric = 0, wBitsPerSample = 0, wSamples = 0;
    uint16_t wFillOrder = 1, wPredictor = 1;
    uint32_t dwRowsPerStrip = 0, dwStrips = 0;
    float fXRes = 0, fYRes = 0;
    std::vector<uint64_t> aqwStripOffsets, aqwStripBytes;
    std::vector<uint32_t> adwPixels; // top row first, 0xRRGGBB per pixel
};

// Number of pages libtiff finds, or -1 when it cannot open the file.
int CountPages(const std::string &path);
// Decodes page iPage; false (with the reason in *pError when given) when libtiff fails.
bool ReadPage(const std::string &path, int iPage, PAGEVIEW *pPage, std::string *pError = nullptr);
// Decodes the directory at that file offset, wherever the chain leads.
bool ReadPageAt(const std::string &path, uint64_t qwOffset, PAGEVIEW *pPage, std::string *pError = nullptr);
// The file's bytes.
std::vector<uint8_t> ReadFileBytes(const std::string &path);
// Whether the file's pages, from page nFirst on, are exactly the images in order and the file
// holds no page after them; false with what differs in *pWhy.
bool ShowsImages(const std::string &path, int nFirst, const std::vector<TESTIMAGE> &images,
                 std::string *pWhy);
