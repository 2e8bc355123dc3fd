// The ways the benchmark writes an image besides the filter (driven as the tests drive it, by
// the test host's job runner): libtiff's scanline interface and plain write() calls; and the
// check that a written file decodes to the image's samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pages.h"

// What a file must hold: the compression for both writers, the photometric that each writes,
// and where the filter takes its options from.
struct WRITEPLAN {
    uint16_t wCompression;        // TIFF Compression value; the filter's options come from the
                                  // library's table of schemes
    uint16_t wOurPhotometric;     // what the filter writes (a grey ramp stays a palette)
    uint16_t wPeerPhotometric;    // what libtiff is told
    uint16_t wPredictor = 1;      // 2: both writers difference the rows before LZW
    bool bBigTiff = false;        // a BigTIFF file: libtiff opens it with "w8", the filter is
                                  // given TIFF_BIGTIFF ON
};

// Binds the benchmark as the filter's host (error callback, option lookup) and quiets
// libtiff's warnings; run once.
void BindBenchHost();
// The same image through TIFFWriteScanline, with libtiff's default strip size.
bool WriteWithLibtiff(const std::string &path, const TESTIMAGE &img, const SAMPLEROWS &samples,
                      const WRITEPLAN &plan);
// The bytes written to a new file in write() calls of kPlainCallBytes: given a file's own bytes
// held in memory, as the image is, the floor for uncompressed output. With qwTotal, that many
// bytes, abBytes over and over: the floor of a file too large to hold whose rows repeat.
constexpr size_t kPlainCallBytes = size_t{1} << 20;
bool WritePlain(const std::string &path, std::span<const uint8_t> abBytes, uint64_t qwTotal = 0);

// The option block that makes the filter use the plan's compression (0: the defaults, no
// compression and syncs on). Without bSync the filter leaves syncing to its caller, as libtiff
// does, so that the two are timed doing the same work. lpszThreads, when given, is the
// TIFF_THREADS value; the file is the same for every one.
uint16_t FilterOptions(const WRITEPLAN &plan, bool bSync, const char *lpszThreads = nullptr);

// Decodes the file with libtiff and compares the plan's form (classic or BigTIFF), compression
// and predictor, the photometric given, colour map and every sample with the image; empty when
// all agree, else what differs.
std::string CheckFile(const std::string &path, const TESTIMAGE &img, const SAMPLEROWS &samples,
                      const WRITEPLAN &plan, uint16_t wPhotometric);
