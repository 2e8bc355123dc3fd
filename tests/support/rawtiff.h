// Test support: writes already-encoded strips into a TIFF file with libtiff, and reads any TIFF
// back through libtiff's decoders as a reader shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using ROWS = std::vector<std::vector<uint8_t>>;

// The tags of one image whose strips are given as they are to stand in the file.
struct RAWTIFF {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    uint16_t compression = 1;
    uint16_t photometric = 0;
    uint32_t t4Options = 0; // written only when not 0
    uint32_t rowsPerStrip = 0;
    ROWS strips;
};

// Writes a single-page Intel-order file; false when libtiff refuses.
bool WriteRawTiff(const std::string &path, const RAWTIFF &image);

// Decodes every row of the first page. Rows are normalised to "bigger is brighter": a
// WhiteIsZero page is inverted, so a 1 bit is white whatever the file declares; the bits of a
// row's last byte beyond its samples are cleared. Empty on any decoder error; *errors, when
// given, receives libtiff's messages.
ROWS ReadTiffRows(const std::string &path, std::string *errors = nullptr);

// Writes the strips into a file and decodes them back as ReadTiffRows does; empty when libtiff
// refuses either step.
ROWS DecodeRawStrips(const RAWTIFF &image);

// A file name in the test's temporary folder, unique to the running test and tag.
std::string TempTiffPath(const std::string &tag);

// Clears the bits of each row's last byte beyond width one-bit pixels.
void ClearPadBits(ROWS &rows, uint32_t width);

// Has libtiff's own encoder write rows (given as a reader shows them, as ReadTiffRows returns
// them) with the image's tags, and returns the strips it wrote; empty on any error.
ROWS EncodeWithLibtiff(const RAWTIFF &tags, const ROWS &rows);
