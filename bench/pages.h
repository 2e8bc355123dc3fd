// The benchmark's images, held as a host holds them (bottom-up device-independent bitmaps), and
// the same pixels in the top-down form that libtiff takes and that every decoded file must show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/jobs.h"

// Bytes of one row's pixels, and of all of them: the input that throughput is counted in.
uint32_t PackedRowBytes(const TESTIMAGE &img);
uint64_t PixelBytes(const TESTIMAGE &img);

// An image's rows as TIFF samples, top-down: pointers into the bitmap where its bytes already
// are the samples, else into a converted copy held here.
struct SAMPLEROWS {
    std::vector<uint8_t> abOwned;
    std::vector<const uint8_t *> rows;
};

// Replaces the image's palette by the colours given (0xRRGGBB).
void SetPalette(TESTIMAGE &img, const std::vector<uint32_t> &palette);
// The palette colour i of an image, as 0xRRGGBB.
uint32_t PaletteEntry(const TESTIMAGE &img, uint32_t i);

// A typed page: text rendered by netpbm's pbmtext, enlarged by nScale and tiled inside margins;
// bScanned reads it as a scanner would, slightly skewed, with frayed edges and specks of dust.
// Returns false (with the reason in *pError) when netpbm could not render it.
bool MakeTextPage(int32_t nWidth, int32_t nHeight, int32_t nScale, bool bScanned, TESTIMAGE *pImg,
                  std::string *pError);
// Every pixel white or black at random, half and half.
TESTIMAGE MakeNoisePage(int32_t nWidth, int32_t nHeight);
// A smooth, lightly grainy scene of nWidth x nHeight: 4-bit (16 greys), 8-bit (a 3-3-2 colour
// palette), 8-bit with a grey ramp (bGrey), or 24-bit.
TESTIMAGE MakePhoto(int32_t nWidth, int32_t nHeight, uint16_t wBitCount, bool bGrey);
// A busy scene, foliage over gravel with texture at every scale: 24-bit; 8-bit over a 6x6x6
// colour cube and 40 greys, ordered-dithered; or 4-bit over 16 colours, error-diffused.
TESTIMAGE MakeBusyPhoto(int32_t nWidth, int32_t nHeight, uint16_t wBitCount);

// An A4 page at nDpi, as a scanner reads it at 1 bit (askew, blurred, uneven ink, grain of the
// paper, dust): a typed letter (a printed heading, fixed-pitch text, a signature), or a printed
// form (ruled boxes filled in by typewriter, grey bands, boxes ticked by hand, a table). False
// (the reason in *pError) when netpbm could not render the text.
bool MakeLetterPage(int32_t nDpi, TESTIMAGE *pImg, std::string *pError);
bool MakeFormPage(int32_t nDpi, TESTIMAGE *pImg, std::string *pError);
// A photo of hills under a cloudy sky (fields, woods, haze, sensor noise) reduced to 16 (4-bit)
// or 256 (8-bit) colours by median cut and error-diffused onto them.
TESTIMAGE MakeHillsPhoto(int32_t nWidth, int32_t nHeight, uint16_t wBitCount);

// The scene's columns, worked out once for a width, so that rows come cheaply one at a time.
struct PHOTOSCENE {
    int32_t nWidth = 0;
    bool bBusy = false;
    std::vector<float> afWave1, afWave2; // per column
};
PHOTOSCENE MakeScene(int32_t nWidth, bool bBusy = false);
// One row of the scene (image row y) as 0xRRGGBB pixels.
void MakeSceneRow(const PHOTOSCENE &scene, int32_t y, uint32_t *pixels);
// The grey a 0xRRGGBB pixel shows.
uint8_t GreyOf(uint32_t rgb);

// The bitmap's rows as samples; bInvert for one-bit rows read as WhiteIsZero, and 24-bit rows
// come in red-green-blue order.
SAMPLEROWS MakeSampleRows(const TESTIMAGE &img, bool bInvert);
