// Test images held as device-independent bitmaps, and export jobs run on them through the
// filter's entry points, with the test program as the host (its option lookup and callbacks).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/tempdir.h" // TempPath, where the tests' jobs write
#include "vavevar.h"

struct TESTIMAGE {
    int32_t nWidth = 0, nHeight = 0;
    uint16_t wBitCount = 0;
    uint32_t dwStride = 0;            // bytes per DIB row, a multiple of 4
    std::vector<uint8_t> abHeader;    // BITMAPINFOHEADER and palette
    std::vector<uint8_t> abBits;      // rows bottom-up
    const BITMAPINFOHEADER *Header() const {
        return reinterpret_cast<const BITMAPINFOHEADER *>(abHeader.data());
    }
    // The DIB row that holds image row y (0 = top).
    uint8_t *Row(int32_t y) { return abBits.data() + dwStride * static_cast<uint32_t>(nHeight - 1 - y); }
    const uint8_t *Row(int32_t y) const {
        return abBits.data() + dwStride * static_cast<uint32_t>(nHeight - 1 - y);
    }
};

// A pixel's value from its position (x, y from the top): a bit, a palette index, or 0xRRGGBB.
using PIXELFN = std::function<uint32_t(int32_t x, int32_t y)>;

// An image of that size and depth; 4- and 8-bit images get a varied palette. The padding bits
// and bytes after each row's pixels are filled with garbage that must never matter.
TESTIMAGE MakeImage(int32_t nWidth, int32_t nHeight, uint16_t wBitCount, const PIXELFN &pixel);
// What a reader must show at (x, y from the top), as 0xRRGGBB: a 1 bit white, a 0 bit black,
// an index the colour of its entry in the image's header.
uint32_t ShownColor(const TESTIMAGE &img, int32_t x, int32_t y);

// Binds the test program as host (error callback and option lookup); run before every job. Safe
// in several threads at once, as are MakeOptions and the jobs' option lookups.
void BindTestHost();
// An option block of the test host: its handle for VLKDLBEGIN_WRITE.
uint16_t MakeOptions(const std::map<std::string, std::string> &options);

struct ERRORREPORT {
    uint16_t wCode;
    std::string sModule, sFile;
};
// Errors reported to the calling thread since its last BindTestHost.
const std::vector<ERRORREPORT> &ReportedErrors();

// Called while a job is open, before each block with the rows passed so far, and before the end.
using JOBSTEP = std::function<void(uint16_t hJob, int32_t nRowsPassed)>;

// Runs a job: rows passed from the top down in blocks of the given sizes (the last size repeats;
// empty: one block). Returns VLKDLEND_WRITE's result, or -1 when the job could not begin.
int WriteImage(const std::string &path, const TESTIMAGE &img, uint16_t hOptions,
               const std::vector<uint16_t> &blockRows = {}, STATUSINFO *lpStatus = nullptr,
               const JOBSTEP &step = nullptr);

