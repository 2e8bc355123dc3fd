// Test support: drives the CCITT coders through their entries the way the row pipeline does
// (one output buffer written out when a row's bound no longer fits, strip and image ends) and
// turns the strips into a TIFF file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/encoder.h"
#include "rawtiff.h"

struct CCITTJOB {
    uint16_t compression;  // 2 Modified Huffman, 3 Group 3, 4 Group 4
    uint32_t width;        // pixels per row, 1 to 65535
    uint32_t rowsPerStrip; // 0: one strip
    // Output buffer size; it is written out whenever less than a row's bound is left, so a
    // size of 0 (the bound itself) makes every row start at the buffer's start.
    uint32_t bufferSize;
};

struct CCITTRESULT {
    ROWS strips;
    std::vector<uint32_t> rowBytes; // what each row step returned, top row first
    // Not empty when a coder could not open, wrote past a row's bound or changed bytes that an
    // earlier step had returned.
    std::string fault;
};

// The entry of that CCITT compression (2, 3 or 4), and the shape of a one-bit row.
const ENCODER &CcittEntry(uint16_t compression);
CODERSHAPE CcittShape(uint32_t width);

// Codes rows (packed, a 1 bit white, top row first) as the pipeline would.
CCITTRESULT EncodeCcitt(const CCITTJOB &job, const ROWS &rows);

// The strips as a TIFF file with the tags the filter gives such an image (WhiteIsZero).
RAWTIFF MakeCcittTiff(const CCITTJOB &job, uint32_t height, const ROWS &strips);

// Codes the rows, writes the file and decodes it with libtiff; returns the decoded rows
// (bits beyond the width cleared) or, on any failure, empty rows and a message in *fault.
ROWS RoundTripCcitt(const CCITTJOB &job, const ROWS &rows, std::string *fault);
