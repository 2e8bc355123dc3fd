// Test images: small asymmetric BMP and PNM files of every kind the host reads, each with the
// colours (and palette indices) that a reader must find in it, pixel by pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb &) const = default;
};

struct Fixture {
    std::string name;
    uint32_t width = 0, height = 0;
    uint16_t filterBits = 0;    // the depth the filter is given
    std::vector<uint8_t> bytes; // the file
    std::vector<Rgb> colours;   // expected, row by row from the top
    std::vector<int> indices;   // expected palette indices (-1 where the image has none)
    int32_t pelsPerMeter = 0;
};

struct BmpSpec {
    const char *name;
    uint16_t bits;        // 1, 4, 8, 16, 24, 32
    uint32_t headerSize;  // 12, 40, 108, 124
    uint32_t compression; // 0, or 3 for bit-field masks
    uint32_t masks[3];    // red, green, blue with compression 3
    bool topDown;
    uint32_t colours; // palette entries stored (biClrUsed), 0 for all
    bool darkFirst;   // 1 bit: palette entry 0 is the dark one
};

struct PnmSpec {
    const char *name;
    int type;        // 1 to 6, as in the magic number P1 to P6
    uint32_t maxval; // ignored for PBM
};

// Width and height of the ordinary fixtures: asymmetric, rows not a multiple of 8 pixels.
constexpr uint32_t kFixtureWidth = 13;
constexpr uint32_t kFixtureHeight = 5;

Fixture MakeBmp(const BmpSpec &layout, uint32_t width = kFixtureWidth,
                uint32_t height = kFixtureHeight);
Fixture MakePnm(const PnmSpec &layout, uint32_t width = kFixtureWidth,
                uint32_t height = kFixtureHeight);
// Every kind and depth that the host reads.
std::vector<Fixture> AllFixtures();
// The luminance of a colour, 0 to 255: (299 R + 587 G + 114 B) / 1000 rounded.
int Luma(const Rgb &c);
// The colours after a threshold: white where the luminance is at least level.
std::vector<Rgb> Thresholded(const std::vector<Rgb> &colours, int level);

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> ReadFile(const std::string &path);
// A fresh, empty directory for one test, inside the run's temporary directory (which goes at the
// program's exit unless a test failed).
std::string MakeTempDir();
