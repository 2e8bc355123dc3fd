// The codec interface against libtiff's encoders: the same rows, packed top-down in memory,
// coded as one strip by vavevar_encode and by libtiff into a TIFF held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pages.h"

// One image and a scheme: the TIFF Compression, Predictor and PhotometricInterpretation that
// both encoders are given.
struct CODECCASE {
    std::string sName;
    const TESTIMAGE *pImg;
    const SAMPLEROWS *pSamples; // the rows as TIFF samples for that photometric
    uint16_t wCompression;
    uint16_t wPredictor;
    uint16_t wPhotometric;
    std::vector<double> adOurs, adPeer; // seconds per run
    uint64_t qwOurBytes = 0, qwPeerBytes = 0;
};

// The name of a TIFF Compression, with Predictor 2 for LZW, in the benchmark's tables.
const char *SchemeName(uint16_t wCompression, uint16_t wPredictor);

// The bar of a compressed case on one thread, our throughput over libtiff's: 2.2x for LZW and
// the one-dimensional CCITT schemes, 2x for the others.
double SpeedBar(uint16_t wCompression);

// Times every case nReps times, both encoders in turn, after checking that libtiff decodes our
// strip to the rows; prints the table and returns the cases below their SpeedBar, or -1 when a
// case could not be coded or checked.
int RunCodecCases(std::vector<CODECCASE> &cases, int nReps);
