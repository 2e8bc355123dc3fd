// The benchmark's images: typed and scanned pages rendered with netpbm, random noise, a smooth
// grainy scene at four depths and a busy one at three; and their rows as TIFF samples.
#include "pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Ordinary prose of a letter or a report: varied words, digits and punctuation, lines of up to
// 80 characters, as a typed page holds them.
constexpr const char *kPageText =
    "Dear Ms Fairweather,\n"
    "\n"
    "Thank you for your letter of 14 March about the delivery of the drawing sets for\n"
    "the north wing. We have checked the dispatch notes against your order (ref. 2207/B)\n"
    "and find that two of the eleven folders left our store on the 9th, not the 2nd as\n"
    "we had promised. The delay was ours: a plotter failed on the Friday, and the copies\n"
    "that we made on the spare machine did not meet the scale tolerance of 0.5 mm.\n"
    "\n"
    "We have credited your account with the carriage charge of 38.40, and the revised\n"
    "sheets A-104 to A-117 will reach your site office by courier on Tuesday morning.\n"
    "If the survey team needs the sections before then, please ring Mr Okafor on\n"
    "extension 2291; he can send the files by return, with the schedule of changes.\n"
    "\n"
    "Summary of the items concerned:\n"
    "    1. Ground floor plan, revision C       12 sheets   sent 9 March\n"
    "    2. Elevations north and east, rev. B    6 sheets   sent 9 March\n"
    "    3. Door and window schedule, rev. D     4 sheets   sent 2 March\n"
    "\n"
    "We are sorry for the trouble this has caused, and we will keep the same plotter\n"
    "for your job until the last set is out. Yours sincerely,\n"
    "\n"
    "J. Whitcombe, Drawing Office Manager\n";

// Runs a shell command and returns everything it wrote.
bool ReadCommand(const std::string &command, std::vector<uint8_t> *pOut) {
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return false;
    uint8_t ab[65536];
    size_t n;
    while ((n = fread(ab, 1, sizeof ab, pipe.get())) > 0)
        pOut->insert(pOut->end(), ab, ab + n);
    return pclose(pipe.release()) == 0;
}

// A raw PBM (P4): its size and rows, a 1 bit black.
struct PBMIMAGE {
    int32_t nWidth = 0, nHeight = 0;
    uint32_t dwRowBytes = 0;
    const uint8_t *pRows = nullptr;
    bool Black(int32_t x, int32_t y) const {
        return (pRows[dwRowBytes * uint32_t(y) + uint32_t(x) / 8] >> (7 - x % 8) & 1) != 0;
    }
};

bool ParsePbm(const std::vector<uint8_t> &file, PBMIMAGE *pPbm) {
    int nUsed = 0;
    std::string head(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
    if (std::sscanf(head.c_str(), "P4 %d %d%n", &pPbm->nWidth, &pPbm->nHeight, &nUsed) != 2)
        return false;
    pPbm->dwRowBytes = (uint32_t(pPbm->nWidth) + 7) / 8;
    size_t offset = size_t(nUsed) + 1; // one whitespace byte ends the header
    if (file.size() < offset + size_t{pPbm->dwRowBytes} * uint32_t(pPbm->nHeight))
        return false;
    pPbm->pRows = file.data() + offset;
    return true;
}

uint32_t Grain(int32_t x, int32_t y) {
    uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

uint8_t Clamp(float v) { return uint8_t(std::clamp(v, 0.0f, 255.0f)); }

// The pixel with every channel moved by the same amount, -16 to 15, from the grain given.
uint32_t Dither(uint32_t rgb, uint32_t grain) {
    const float fShift = float(grain % 32) - 16.0f;
    return uint32_t{Clamp(float(rgb >> 16) + fShift)} << 16 |
           uint32_t{Clamp(float(rgb >> 8 & 0xFF) + fShift)} << 8 | Clamp(float(rgb & 0xFF) + fShift);
}

// Where a scanner picks up page pixel (x, y) of the text at (*pX, *pY): the sheet a third of a
// degree askew, and one pixel in eight taken from a neighbour, which frays the letters' edges
// and nowhere else. False for a speck of dust, black wherever it falls.
bool ScannerReads(int32_t x, int32_t y, int32_t *pX, int32_t *pY) {
    const uint32_t h = Grain(x, y);
    if (h % 5003 == 0)
        return false;
    *pY += x / 170;
    if ((h >> 8 & 7) == 0) {
        *pX += int32_t(h >> 11 & 1) * 2 - 1;
        *pY += int32_t(h >> 12 & 1) * 2 - 1;
    }
    return true;
}

// Noise that varies smoothly over cells of nCell pixels: a random level at each cell corner,
// blended across the cell.
float ValueNoise(int32_t x, int32_t y, int32_t nCell, uint32_t dwSeed) {
    const int32_t cx = x / nCell, cy = y / nCell;
    const float fx = float(x % nCell) / float(nCell), fy = float(y % nCell) / float(nCell);
    auto corner = [&](int32_t i, int32_t j) {
        return float(Grain(cx + i, int32_t(uint32_t(cy + j) ^ dwSeed)) >> 24) / 255.0f;
    };
    const float fTop = corner(0, 0) + (corner(1, 0) - corner(0, 0)) * fx;
    const float fBottom = corner(0, 1) + (corner(1, 1) - corner(0, 1)) * fx;
    return fTop + (fBottom - fTop) * fy;
}

// A row of the busy scene: leaves (large and small blobs of green) over gravel (fine grain).
void MakeBusyRow(int32_t nWidth, int32_t y, uint32_t *pixels) {
    for (int32_t x = 0; x < nWidth; ++x) {
        const float fLeaf = ValueNoise(x, y, 48, 0x51u) * 0.6f + ValueNoise(x, y, 9, 0xA7u) * 0.4f;
        const float fGravel = float(Grain(x, y) % 41) - 20.0f;
        const float fShade = ValueNoise(x, y, 160, 0x3Cu);
        if (fLeaf > 0.55f) {
            const float v = (fLeaf - 0.55f) * 4.0f;
            pixels[x] = uint32_t{Clamp(30 + 70 * v * fShade + fGravel / 4)} << 16 |
                        uint32_t{Clamp(70 + 140 * v + 30 * fShade + fGravel / 4)} << 8 |
                        Clamp(25 + 40 * v + fGravel / 4);
            continue;
        }
        const uint8_t grey = Clamp(90 + 100 * fShade + fGravel);
        pixels[x] =
            uint32_t{Clamp(float(grey) + 12)} << 16 | uint32_t{grey} << 8 | Clamp(float(grey) - 10);
    }
}

// The pixel of a scene at (x, y), its rows made one at a time as MakeImage asks for them.
struct SCENEREADER {
    const PHOTOSCENE *pScene;
    std::vector<uint32_t> pixels;
    int32_t nRow = -1;
};

uint32_t ReadScene(SCENEREADER &reader, int32_t x, int32_t y) {
    if (y != reader.nRow)
        MakeSceneRow(*reader.pScene, reader.nRow = y, reader.pixels.data());
    return reader.pixels[size_t(x)];
}

// A 6x6x6 colour cube and, after it, 40 greys.
std::vector<uint32_t> CubePalette() {
    std::vector<uint32_t> palette;
    for (uint32_t i = 0; i < 216; ++i)
        palette.push_back((i / 36) * 51 << 16 | (i / 6 % 6) * 51 << 8 | (i % 6) * 51);
    for (uint32_t i = 0; i < 40; ++i)
        palette.push_back((i * 255 / 39) * 0x010101u);
    return palette;
}

// The pixel ordered-dithered (4x4 Bayer) onto CubePalette: near-grey pixels onto the greys.
uint32_t CubeIndex(uint32_t rgb, int32_t x, int32_t y) {
    static constexpr uint8_t kBayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    const float fShift = (float(kBayer[(y & 3) * 4 + (x & 3)]) + 0.5f) / 16.0f - 0.5f;
    const uint32_t r = rgb >> 16, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    auto level = [&](uint32_t v, float fStep, uint32_t nTop) {
        return std::min(nTop, uint32_t(std::max(0.0f, float(v) / fStep + fShift + 0.5f)));
    };
    if (std::max({r, g, b}) - std::min({r, g, b}) < 10)
        return 216 + level(GreyOf(rgb), 255.0f / 39, 39);
    return level(r, 51, 5) * 36 + level(g, 51, 5) * 6 + level(b, 51, 5);
}

// Sixteen colours of a garden: greens, earth, stone, sky, black and white.
const std::vector<uint32_t> kGardenPalette = {
    0x000000, 0xFFFFFF, 0x1B3A1A, 0x2E5E2B, 0x4C8A3F, 0x8BBF5A, 0x6B4F2A, 0x9C7A4B,
    0xC9B28A, 0x3D3D46, 0x7A7A80, 0xB8B8BC, 0x5C2E1F, 0xA8452E, 0x2B4B7A, 0x7FA6D1};

uint32_t NearestColour(const std::vector<uint32_t> &palette, const float *rgb) {
    uint32_t iBest = 0;
    float fBest = 1e30f;
    for (uint32_t i = 0; i < palette.size(); ++i) {
        const float dr = rgb[0] - float(palette[i] >> 16),
                    dg = rgb[1] - float(palette[i] >> 8 & 0xFF),
                    db = rgb[2] - float(palette[i] & 0xFF);
        const float fDistance = dr * dr + dg * dg + db * db;
        if (fDistance < fBest)
            fBest = fDistance, iBest = i;
    }
    return iBest;
}

// The scene's palette indices with Floyd-Steinberg error diffusion, each pixel's error spread
// to the pixels right of and below it; rows made one at a time, top-down, as MakeImage asks.
struct DIFFUSER {
    const PHOTOSCENE *pScene;
    const std::vector<uint32_t> *pPalette;
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> indices;   // of the row made last
    std::vector<float> here, below; // errors carried, 3 a pixel, one pixel spare at each end
    int32_t nRow = -1;
};

DIFFUSER MakeDiffuser(const PHOTOSCENE &scene, const std::vector<uint32_t> &palette) {
    const size_t nWidth = size_t(scene.nWidth);
    return {&scene,
            &palette,
            std::vector<uint32_t>(nWidth),
            std::vector<uint8_t>(nWidth),
            std::vector<float>(3 * (nWidth + 2)),
            std::vector<float>(3 * (nWidth + 2))};
}

void DiffuseRow(DIFFUSER &d, int32_t y) {
    const std::vector<uint32_t> &palette = *d.pPalette;
    MakeSceneRow(*d.pScene, d.nRow = y, d.pixels.data());
    std::fill(d.below.begin(), d.below.end(), 0.0f);
    for (size_t x = 0; x < d.pixels.size(); ++x) {
        float *e = &d.here[3 * (x + 1)];
        const uint32_t c = d.pixels[x];
        const float rgb[3] = {float(c >> 16) + e[0], float(c >> 8 & 0xFF) + e[1],
                              float(c & 0xFF) + e[2]};
        const uint32_t i = NearestColour(palette, rgb);
        d.indices[x] = uint8_t(i);
        const float chosen[3] = {float(palette[i] >> 16), float(palette[i] >> 8 & 0xFF),
                                 float(palette[i] & 0xFF)};
        for (size_t k = 0; k < 3; ++k) {
            const float fError = rgb[k] - chosen[k];
            e[3 + k] += fError * 7 / 16;
            d.below[3 * x + k] += fError * 3 / 16;
            d.below[3 * (x + 1) + k] += fError * 5 / 16;
            d.below[3 * (x + 2) + k] += fError * 1 / 16;
        }
    }
    std::swap(d.here, d.below);
}

} // namespace

uint32_t PackedRowBytes(const TESTIMAGE &img) { return (uint32_t(img.nWidth) * img.wBitCount + 7) / 8; }

uint64_t PixelBytes(const TESTIMAGE &img) { return uint64_t{PackedRowBytes(img)} * uint32_t(img.nHeight); }

void SetPalette(TESTIMAGE &img, const std::vector<uint32_t> &palette) {
    for (size_t i = 0; i < palette.size(); ++i) {
        uint8_t *q = img.abHeader.data() + sizeof(BITMAPINFOHEADER) + 4 * i;
        q[0] = uint8_t(palette[i]);       // blue
        q[1] = uint8_t(palette[i] >> 8);  // green
        q[2] = uint8_t(palette[i] >> 16); // red
    }
}

uint32_t PaletteEntry(const TESTIMAGE &img, uint32_t i) {
    const uint8_t *q = img.abHeader.data() + sizeof(BITMAPINFOHEADER) + 4 * i;
    return uint32_t{q[2]} << 16 | uint32_t{q[1]} << 8 | q[0];
}

bool MakeTextPage(int32_t nWidth, int32_t nHeight, int32_t nScale, bool bScanned, TESTIMAGE *pImg,
                  std::string *pError) {
    char szText[] = "/tmp/vavevar-bench-text-XXXXXX";
    int fd = mkstemp(szText);
    if (fd < 0 || write(fd, kPageText, std::strlen(kPageText)) < 0) {
        *pError = "cannot write the page text";
        return false;
    }
    close(fd);
    std::vector<uint8_t> file;
    std::string command = "pbmtext -builtin fixed -lspace -6 < " + std::string(szText) +
                          " | pamenlarge " + std::to_string(nScale);
    bool bRan = ReadCommand(command, &file);
    unlink(szText);
    PBMIMAGE pbm;
    if (!bRan || !ParsePbm(file, &pbm)) {
        *pError = "netpbm (pbmtext, pamenlarge) did not render the page: " + command;
        return false;
    }
    const int32_t nMargin = nWidth / 12;
    const int32_t nTextWidth = std::min(nWidth - 2 * nMargin, pbm.nWidth);
    // A 1 bit is white: black only where the text is.
    *pImg = MakeImage(nWidth, nHeight, 1, [&](int32_t x, int32_t y) -> uint32_t {
        int32_t tx = x - nMargin, ty = y - nMargin;
        if (bScanned && !ScannerReads(x, y, &tx, &ty))
            return 0;
        const bool bText =
            tx >= 0 && tx < nTextWidth && ty >= 0 && y >= nMargin && y < nHeight - nMargin;
        return bText && pbm.Black(tx, ty % pbm.nHeight) ? 0 : 1;
    });
    return true;
}

TESTIMAGE MakeNoisePage(int32_t nWidth, int32_t nHeight) {
    return MakeImage(nWidth, nHeight, 1, [](int32_t x, int32_t y) { return Grain(x, y) >> 16 & 1; });
}

PHOTOSCENE MakeScene(int32_t nWidth, bool bBusy) {
    PHOTOSCENE scene;
    scene.nWidth = nWidth;
    scene.bBusy = bBusy;
    for (int32_t x = 0; x < nWidth; ++x) {
        scene.afWave1.push_back(std::sin(float(x) * 0.0048f));
        scene.afWave2.push_back(std::sin(float(x) * 0.015f + 1.0f));
    }
    return scene;
}

void MakeSceneRow(const PHOTOSCENE &scene, int32_t y, uint32_t *pixels) {
    if (scene.bBusy)
        return MakeBusyRow(scene.nWidth, y, pixels);
    const float fSky = std::sin(float(y) * 0.0035f);
    const float fRipple = std::cos(float(y) * 0.019f);
    for (int32_t x = 0; x < scene.nWidth; ++x) {
        const float w1 = scene.afWave1[size_t(x)], w2 = scene.afWave2[size_t(x)];
        const float fGrain = float(Grain(x, y) % 7) - 3.0f;
        const uint8_t r = Clamp(120 + 60 * w1 + 45 * fSky + 20 * w2 * fRipple + fGrain);
        const uint8_t g = Clamp(110 + 50 * w2 + 50 * fSky * w1 + fGrain);
        const uint8_t b = Clamp(135 + 70 * fRipple * w1 - 30 * fSky + fGrain);
        pixels[x] = uint32_t{r} << 16 | uint32_t{g} << 8 | b;
    }
}

uint8_t GreyOf(uint32_t rgb) {
    return uint8_t((77 * (rgb >> 16 & 0xFF) + 150 * (rgb >> 8 & 0xFF) + 29 * (rgb & 0xFF)) >> 8);
}

TESTIMAGE MakePhoto(int32_t nWidth, int32_t nHeight, uint16_t wBitCount, bool bGrey) {
    std::vector<uint32_t> palette;
    if (wBitCount == 4)
        for (uint32_t i = 0; i < 16; ++i)
            palette.push_back(i * 17 * 0x010101u);
    if (wBitCount == 8)
        for (uint32_t i = 0; i < 256; ++i)
            palette.push_back(bGrey ? i * 0x010101u
                                    : (i >> 5) * 36 << 16 | (i >> 2 & 7) * 36 << 8 | (i & 3) * 85);
    const PHOTOSCENE scene = MakeScene(nWidth);
    SCENEREADER reader{&scene, std::vector<uint32_t>(size_t(nWidth))};
    TESTIMAGE img = MakeImage(nWidth, nHeight, wBitCount, [&](int32_t x, int32_t y) -> uint32_t {
        const uint32_t c = ReadScene(reader, x, y);
        if (wBitCount == 24)
            return c;
        if (bGrey)
            return GreyOf(c);
        // Few colours are dithered, as a palette photo would be: a grain of a whole colour step
        // before the levels are cut.
        const uint32_t d = Dither(c, Grain(y, x));
        if (wBitCount == 4)
            return GreyOf(d) >> 4;
        return (d >> 21) << 5 | (d >> 13 & 7) << 2 | (d >> 6 & 3);
    });
    SetPalette(img, palette);
    return img;
}

TESTIMAGE MakeBusyPhoto(int32_t nWidth, int32_t nHeight, uint16_t wBitCount) {
    const PHOTOSCENE scene = MakeScene(nWidth, true);
    if (wBitCount == 4) {
        DIFFUSER diffuser = MakeDiffuser(scene, kGardenPalette);
        TESTIMAGE img = MakeImage(nWidth, nHeight, 4, [&](int32_t x, int32_t y) -> uint32_t {
            if (y != diffuser.nRow)
                DiffuseRow(diffuser, y);
            return diffuser.indices[size_t(x)];
        });
        SetPalette(img, kGardenPalette);
        return img;
    }
    SCENEREADER reader{&scene, std::vector<uint32_t>(size_t(nWidth))};
    TESTIMAGE img = MakeImage(nWidth, nHeight, wBitCount, [&](int32_t x, int32_t y) -> uint32_t {
        const uint32_t c = ReadScene(reader, x, y);
        return wBitCount == 24 ? c : CubeIndex(c, x, y);
    });
    if (wBitCount == 8)
        SetPalette(img, CubePalette());
    return img;
}

SAMPLEROWS MakeSampleRows(const TESTIMAGE &img, bool bInvert) {
    SAMPLEROWS samples;
    const uint32_t dwBytes = PackedRowBytes(img);
    const bool bCopy = bInvert || img.wBitCount == 24;
    if (bCopy)
        samples.abOwned.resize(size_t{dwBytes} * uint32_t(img.nHeight));
    for (int32_t y = 0; y < img.nHeight; ++y) {
        const uint8_t *src = img.Row(y);
        if (!bCopy) {
            samples.rows.push_back(src);
            continue;
        }
        uint8_t *dst = samples.abOwned.data() + size_t{dwBytes} * uint32_t(y);
        for (uint32_t i = 0; i < dwBytes; ++i)
            dst[i] = bInvert ? uint8_t(~src[i]) : src[i - i % 3 + 2 - i % 3];
        // A CCITT decoder gives clear bits past the width, whatever the bitmap held there.
        if (bInvert && img.nWidth % 8 != 0)
            dst[dwBytes - 1] &= uint8_t(0xFF00 >> img.nWidth % 8);
        samples.rows.push_back(dst);
    }
    return samples;
}
