// The benchmark's images: typed and scanned pages rendered with netpbm, random noise, a smooth
// grainy scene at four depths and a busy one at three; and their rows as TIFF samples.
#include "pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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
    std::function<void(int32_t y, uint32_t *pixels)> rowOf; // the pixels to diffuse, as 0xRRGGBB
    const std::vector<uint32_t> *pPalette;
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> indices;   // of the row made last
    std::vector<float> here, below; // errors carried, 3 a pixel, one pixel spare at each end
    int32_t nRow = -1;
};

DIFFUSER MakeDiffuser(int32_t nWidth, std::function<void(int32_t, uint32_t *)> rowOf,
                      const std::vector<uint32_t> &palette) {
    return {std::move(rowOf),
            &palette,
            std::vector<uint32_t>(size_t(nWidth)),
            std::vector<uint8_t>(size_t(nWidth)),
            std::vector<float>(3 * (size_t(nWidth) + 2)),
            std::vector<float>(3 * (size_t(nWidth) + 2))};
}

void DiffuseRow(DIFFUSER &d, int32_t y) {
    const std::vector<uint32_t> &palette = *d.pPalette;
    d.rowOf(d.nRow = y, d.pixels.data());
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

// An image of palette indices, the rows given error-diffused onto the palette.
TESTIMAGE MakeDiffusedImage(int32_t nWidth, int32_t nHeight, uint16_t wBitCount,
                            std::function<void(int32_t, uint32_t *)> rowOf,
                            const std::vector<uint32_t> &palette) {
    DIFFUSER diffuser = MakeDiffuser(nWidth, std::move(rowOf), palette);
    TESTIMAGE img = MakeImage(nWidth, nHeight, wBitCount, [&](int32_t x, int32_t y) -> uint32_t {
        if (y != diffuser.nRow)
            DiffuseRow(diffuser, y);
        return diffuser.indices[size_t(x)];
    });
    SetPalette(img, palette);
    return img;
}

// Text rendered by netpbm's pbmtext in a built-in font (with its options), enlarged by nScale;
// *pPbm points into *pFile.
bool RenderText(const char *lpszText, const std::string &sFont, int32_t nScale,
                std::vector<uint8_t> *pFile, PBMIMAGE *pPbm, std::string *pError) {
    char szText[] = "/tmp/vavevar-bench-text-XXXXXX";
    int fd = mkstemp(szText);
    const bool bWritten = fd >= 0 && write(fd, lpszText, std::strlen(lpszText)) >= 0;
    if (fd >= 0)
        close(fd);
    if (!bWritten) {
        *pError = "cannot write the page text";
        return false;
    }
    std::string command = "pbmtext -builtin " + sFont + " < " + std::string(szText) +
                          " | pamenlarge " + std::to_string(nScale);
    bool bRan = ReadCommand(command, pFile);
    unlink(szText);
    if (!bRan || !ParsePbm(*pFile, pPbm)) {
        *pError = "netpbm (pbmtext, pamenlarge) did not render the page: " + command;
        return false;
    }
    return true;
}

// ---- Scanned letters and forms: ink laid on a sheet, then read as a scanner reads it ---------

// A typed letter: a firm's heading, the address, the body typed in a fixed pitch, a signature.
constexpr const char *kLetterHead = "HALLAM & ROOKE  Land Surveyors";
constexpr const char *kLetterAddress = "17 Quarry Lane, Stainforth  -  telephone 0172 448 0913";
constexpr const char *kLetterBody =
    "Our ref. HR/7731/ds                                   6 October\n"
    "\n"
    "The Clerk to the Parish Council\n"
    "Old School House, Church Street\n"
    "Langcliffe\n"
    "\n"
    "Dear Mrs Ashworth,\n"
    "\n"
    "Boundary of the recreation ground at Mill Close\n"
    "\n"
    "Further to our visit on 29 September, we enclose two copies of the plan\n"
    "showing the line of the boundary as we found it on the ground. The wall\n"
    "on the east side stands between 0.4 and 1.1 metres inside the line of\n"
    "the 1911 conveyance, so that the strip behind it (about 212 square\n"
    "metres) belongs to the Council although the adjoining owners have\n"
    "gardened it for many years.\n"
    "\n"
    "The north fence, by contrast, follows the deed line to within the\n"
    "accuracy of our instruments (+/- 15 mm), and the gate posts at the\n"
    "corner with Bank Lane are set on the pins that we recovered there.\n"
    "\n"
    "We would suggest that the Council writes to the owners of numbers 3 to\n"
    "9 Mill Close before the plan is put on deposit; our fee note for the\n"
    "survey (GBP 640.00, inclusive of the copies) is enclosed.\n"
    "\n"
    "Yours sincerely,\n";
constexpr const char *kLetterName = "D. Sowerby MRICS\nfor Hallam & Rooke";

// The sheet as ink, one byte a pixel: 1 where something is printed, typed or written.
struct INKPAGE {
    int32_t nWidth, nHeight;
    std::vector<uint8_t> ab;
    void Ink(int32_t x, int32_t y) {
        if (x >= 0 && y >= 0 && x < nWidth && y < nHeight)
            ab[size_t(y) * size_t(nWidth) + size_t(x)] = 1;
    }
};

INKPAGE MakeInkPage(int32_t nDpi) {
    const int32_t nWidth = nDpi * 827 / 100, nHeight = nDpi * 1169 / 100; // A4
    return {nWidth, nHeight, std::vector<uint8_t>(size_t(nWidth) * size_t(nHeight))};
}

void InkRect(INKPAGE &page, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x)
            page.Ink(x, y);
}

// A box's outline, nThick pixels inside its edges.
void InkFrame(INKPAGE &page, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t nThick) {
    InkRect(page, x0, y0, x1, y0 + nThick);
    InkRect(page, x0, y1 - nThick, x1, y1);
    InkRect(page, x0, y0, x0 + nThick, y1);
    InkRect(page, x1 - nThick, y0, x1, y1);
}

// A printed grey: round dots on a screen turned 45 degrees, nPeriod pixels apart, about a
// quarter of the area inked.
void InkScreen(INKPAGE &page, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t nPeriod) {
    const float fRadius = 0.3f * float(nPeriod);
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) {
            const float u = float((x + y) % nPeriod) - 0.5f * float(nPeriod);
            const float v = float(((x - y) % nPeriod + nPeriod) % nPeriod) - 0.5f * float(nPeriod);
            if (u * u + v * v < fRadius * fRadius)
                page.Ink(x, y);
        }
}

// A pen's stroke along the points (x(t), y(t)) for t from 0 to 1, nPen pixels across.
void InkStroke(INKPAGE &page, int32_t nPen, const std::function<std::pair<float, float>(float)> &at) {
    for (int i = 0; i <= 4000; ++i) {
        const auto [fx, fy] = at(float(i) / 4000);
        for (int32_t dy = -nPen / 2; dy <= nPen / 2; ++dy)
            for (int32_t dx = -nPen / 2; dx <= nPen / 2; ++dx)
                if (4 * (dx * dx + dy * dy) <= nPen * nPen)
                    page.Ink(int32_t(fx) + dx, int32_t(fy) + dy);
    }
}

// Text in a built-in font of netpbm's, enlarged by nScale, with its top left at (x, y).
// *pBottom, when given, becomes the row below the text.
bool InkText(INKPAGE &page, const char *lpszText, const char *lpszFont, int32_t nScale, int32_t x0,
             int32_t y0, std::string *pError, int32_t *pBottom = nullptr) {
    std::vector<uint8_t> file;
    PBMIMAGE pbm;
    if (!RenderText(lpszText, std::string(lpszFont) + " -nomargins", nScale, &file, &pbm, pError))
        return false;
    for (int32_t y = 0; y < pbm.nHeight; ++y)
        for (int32_t x = 0; x < pbm.nWidth; ++x)
            if (pbm.Black(x, y))
                page.Ink(x0 + x, y0 + y);
    if (pBottom != nullptr)
        *pBottom = y0 + pbm.nHeight;
    return true;
}

// Passes of a 1-2-1 blur across and down: what the scanner's optics make of the ink, 16 to the
// power nPasses where the ink is solid.
std::vector<uint16_t> BlurInk(const INKPAGE &page, int nPasses) {
    const size_t w = size_t(page.nWidth), h = size_t(page.nHeight);
    std::vector<uint16_t> a(page.ab.begin(), page.ab.end()), b(a.size());
    for (int k = 0; k < nPasses; ++k) {
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const size_t i = y * w + x;
                b[i] = uint16_t(a[i] * 2 + a[x > 0 ? i - 1 : i] + a[x + 1 < w ? i + 1 : i]);
            }
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const size_t i = y * w + x;
                a[i] = uint16_t(b[i] * 2 + b[y > 0 ? i - w : i] + b[y + 1 < h ? i + w : i]);
            }
    }
    return a;
}

// The sheet as a scanner reads it at 1 bit: the ink a little askew and blurred, its density
// uneven as a ribbon's or a press's is, grain of the paper, specks of dust, and a threshold.
TESTIMAGE ScanInkPage(const INKPAGE &page, int nPasses, uint32_t dwSeed) {
    const int32_t w = page.nWidth, h = page.nHeight;
    INKPAGE skewed{w, h, std::vector<uint8_t>(page.ab.size())};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t sy = y - (x - w / 2) / 240, sx = x + (y - h / 2) / 240;
            if (sx >= 0 && sy >= 0 && sx < w && sy < h && page.ab[size_t(sy) * size_t(w) + size_t(sx)] != 0)
                skewed.ab[size_t(y) * size_t(w) + size_t(x)] = 1;
        }
    const std::vector<uint16_t> blurred = BlurInk(skewed, nPasses);
    const float fFull = float(1 << (4 * nPasses));
    return MakeImage(w, h, 1, [&](int32_t x, int32_t y) -> uint32_t {
        const uint32_t g = Grain(x ^ int32_t(dwSeed), y);
        if (g % 40009 == 0)
            return 0;
        const float fInk = float(blurred[size_t(y) * size_t(w) + size_t(x)]) / fFull;
        const float fDensity = 0.8f + 0.35f * ValueNoise(x, y, 37 * nPasses, dwSeed);
        const float fPaper = (float(g >> 8 & 1023) / 1023.0f - 0.5f) * 0.3f;
        return fInk * fDensity + fPaper > 0.45f ? 0 : 1; // a 1 bit is white
    });
}

// ---- A photo of hills under a cloudy sky, reduced to a palette by median cut ---------------

// Noise with detail at every scale from nCell pixels down to a few, each octave half as strong.
float Fractal(int32_t x, int32_t y, int32_t nCell, uint32_t dwSeed) {
    float fSum = 0, fWeight = 0.5f, fTotal = 0;
    for (; nCell >= 3; nCell /= 2, fWeight *= 0.5f) {
        fSum += fWeight * ValueNoise(x, y, nCell, dwSeed);
        fTotal += fWeight;
        dwSeed = dwSeed * 0x2545F491u + 0x9E37u;
    }
    return fSum / fTotal;
}

float Mix(float a, float b, float t) { return a + (b - a) * std::clamp(t, 0.0f, 1.0f); }

uint32_t MixColour(uint32_t a, uint32_t b, float t) {
    uint32_t c = 0;
    for (int shift = 16; shift >= 0; shift -= 8)
        c |= uint32_t{Clamp(Mix(float(a >> shift & 0xFF), float(b >> shift & 0xFF), t))} << shift;
    return c;
}

// The scene at (x, y) of a nWidth x nHeight photo: sky and clouds, far hills in haze, near
// fields and woods, a little sensor noise and a darker rim.
uint32_t HillsPixel(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight) {
    const float fy = float(y) / float(nHeight);
    const float fFar = 0.38f + 0.10f * (Fractal(x, 0, nWidth / 3, 0x11u) - 0.5f) * 2;
    const float fNear = 0.55f + 0.12f * (Fractal(x, 7, nWidth / 2, 0x29u) - 0.5f) * 2;
    uint32_t c;
    if (fy < fFar) {
        const uint32_t sky = MixColour(0x3F6FB0, 0xC9DDF0, fy / fFar);
        const float fCloud = Fractal(x, y * 3, nWidth / 6, 0x5Bu);
        const uint32_t cloud = MixColour(0xF4F4F2, 0x9A9EA8, Fractal(x, y * 2, 64, 0x77u) * 1.4f - 0.3f);
        c = MixColour(sky, cloud, (fCloud - 0.5f) * 5);
    } else if (fy < fNear) {
        c = MixColour(0x7C93A6, 0x55705F, (fy - fFar) / (fNear - fFar) + Fractal(x, y, 48, 0x3Du) - 0.5f);
    } else {
        const float fDepth = (fy - fNear) / (1 - fNear);
        const float fWood = Fractal(x, y, 160, 0x91u);
        const uint32_t field = MixColour(0x8DA852, 0x4F6B2A, Fractal(x, y, 96, 0xC3u) * 1.6f - 0.3f);
        const uint32_t wood = MixColour(0x24381A, 0x3E5A26, Fractal(x, y, 12, 0xD5u));
        c = MixColour(field, wood, (fWood - 0.58f) * 12);
        const float fDetail = (Fractal(x, y, 6, 0xE7u) - 0.5f) * 90 * fDepth;
        c = MixColour(c, fDetail > 0 ? 0xFFFFFF : 0x000000, std::fabs(fDetail) / 255);
    }
    const float dx = float(x) / float(nWidth) - 0.5f, dy = fy - 0.5f;
    c = MixColour(c, 0x000000, (dx * dx + dy * dy) * 0.6f);
    uint32_t n = Grain(x, y ^ 0x5A5A);
    uint32_t out = 0;
    for (int shift = 16; shift >= 0; shift -= 8, n >>= 4)
        out |= uint32_t{Clamp(float(c >> shift & 0xFF) + float(n % 11) - 5)} << shift;
    return out;
}

// A box of colours in the histogram's cells (5 bits a channel), for the median cut.
struct COLOURBOX {
    uint32_t lo[3], hi[3]; // inclusive cell bounds per channel
    uint64_t qwCount;
};

uint32_t CellOf(uint32_t rgb) { return (rgb >> 19 & 31) << 10 | (rgb >> 11 & 31) << 5 | (rgb >> 3 & 31); }

// The box's pixels, and the bounds of the cells that hold any (the box as it is when none do).
COLOURBOX ShrinkBox(const std::vector<uint32_t> &counts, COLOURBOX box) {
    COLOURBOX out{{31, 31, 31}, {0, 0, 0}, 0};
    for (uint32_t r = box.lo[0]; r <= box.hi[0]; ++r)
        for (uint32_t g = box.lo[1]; g <= box.hi[1]; ++g)
            for (uint32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
                const uint32_t n = counts[r << 10 | g << 5 | b];
                if (n == 0)
                    continue;
                const uint32_t v[3] = {r, g, b};
                for (int k = 0; k < 3; ++k)
                    out.lo[k] = std::min(out.lo[k], v[k]), out.hi[k] = std::max(out.hi[k], v[k]);
                out.qwCount += n;
            }
    box.qwCount = 0;
    return out.qwCount == 0 ? box : out;
}

// Splits the box across its longest side where half of its pixels lie on each side.
std::pair<COLOURBOX, COLOURBOX> SplitBox(const std::vector<uint32_t> &counts, const COLOURBOX &box) {
    int k = 0;
    for (int j = 1; j < 3; ++j)
        if (box.hi[j] - box.lo[j] > box.hi[k] - box.lo[k])
            k = j;
    auto slice = [&](uint32_t at) {
        COLOURBOX one = box;
        one.lo[k] = one.hi[k] = at;
        return ShrinkBox(counts, one).qwCount;
    };
    uint32_t cut = box.lo[k];
    uint64_t qwBelow = slice(cut);
    while (cut + 1 < box.hi[k] && qwBelow * 2 < box.qwCount)
        qwBelow += slice(++cut);
    COLOURBOX a = box, b = box;
    a.hi[k] = cut;
    b.lo[k] = cut + 1;
    return {ShrinkBox(counts, a), ShrinkBox(counts, b)};
}

// Heckbert's median cut: the box of most pixels split until there are nColours, each colour
// the mean of its box's pixels.
std::vector<uint32_t> MedianCutPalette(const std::vector<uint32_t> &pixels, uint32_t nColours) {
    std::vector<uint32_t> counts(32768);
    std::vector<uint64_t> sums(3 * 32768);
    for (uint32_t c : pixels) {
        const uint32_t cell = CellOf(c);
        ++counts[cell];
        sums[3 * cell] += c >> 16, sums[3 * cell + 1] += c >> 8 & 0xFF, sums[3 * cell + 2] += c & 0xFF;
    }
    std::vector<COLOURBOX> boxes = {ShrinkBox(counts, {{0, 0, 0}, {31, 31, 31}, 0})};
    while (boxes.size() < nColours) {
        size_t iBest = boxes.size();
        for (size_t i = 0; i < boxes.size(); ++i) {
            const COLOURBOX &bx = boxes[i];
            const bool bSplittable = bx.hi[0] > bx.lo[0] || bx.hi[1] > bx.lo[1] || bx.hi[2] > bx.lo[2];
            if (bSplittable && (iBest == boxes.size() || bx.qwCount > boxes[iBest].qwCount))
                iBest = i;
        }
        if (iBest == boxes.size())
            break;
        const auto [a, b] = SplitBox(counts, boxes[iBest]);
        boxes[iBest] = a;
        boxes.push_back(b);
    }
    std::vector<uint32_t> palette;
    for (const COLOURBOX &bx : boxes) {
        uint64_t sum[3] = {0, 0, 0};
        for (uint32_t r = bx.lo[0]; r <= bx.hi[0]; ++r)
            for (uint32_t g = bx.lo[1]; g <= bx.hi[1]; ++g)
                for (uint32_t b = bx.lo[2]; b <= bx.hi[2]; ++b)
                    for (int k = 0; k < 3; ++k)
                        sum[k] += sums[3 * (r << 10 | g << 5 | b) + size_t(k)];
        const uint64_t n = std::max<uint64_t>(bx.qwCount, 1);
        palette.push_back(uint32_t(sum[0] / n) << 16 | uint32_t(sum[1] / n) << 8 | uint32_t(sum[2] / n));
    }
    palette.resize(nColours, 0);
    return palette;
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
    std::vector<uint8_t> file;
    PBMIMAGE pbm;
    if (!RenderText(kPageText, "fixed -lspace -6", nScale, &file, &pbm, pError))
        return false;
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
        return MakeDiffusedImage(
            nWidth, nHeight, 4,
            [&](int32_t y, uint32_t *pixels) { MakeSceneRow(scene, y, pixels); }, kGardenPalette);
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

bool MakeLetterPage(int32_t nDpi, TESTIMAGE *pImg, std::string *pError) {
    INKPAGE page = MakeInkPage(nDpi);
    const int32_t nPitch = nDpi / 100, nMargin = nDpi; // typing at 10 characters an inch
    const int32_t nSmall = std::max(1, nDpi / 150);
    int32_t nHead = 0, nBody = 0;
    bool bOk = InkText(page, kLetterHead, "bdf", 2 * nSmall, nMargin, nDpi / 2, pError, &nHead) &&
               InkText(page, kLetterAddress, "bdf", nSmall, nMargin, nHead + nDpi / 20, pError) &&
               InkText(page, kLetterBody, "fixed -lspace 6", nPitch, nMargin, nDpi * 3 / 2, pError, &nBody);
    InkRect(page, nMargin, nHead + nDpi / 50, page.nWidth - nMargin, nHead + nDpi / 50 + nPitch);
    const int32_t nSign = nBody + nDpi / 4;
    // A signature: loops along a baseline, written with a pen about 0.5 mm across.
    InkStroke(page, nDpi / 50, [&](float t) {
        const float fx = float(nMargin) + t * float(nDpi) * 1.6f + float(nDpi) * 0.08f * std::sin(t * 40);
        const float fy = float(nSign) + float(nDpi) * (0.12f * std::cos(t * 40) * (1 - t) - 0.1f * t);
        return std::pair<float, float>{fx, fy};
    });
    bOk = bOk && InkText(page, kLetterName, "fixed -lspace 6", nPitch, nMargin, nSign + nDpi / 3, pError);
    if (bOk)
        *pImg = ScanInkPage(page, nDpi >= 300 ? 2 : 1, 0x2F61u + uint32_t(nDpi));
    return bOk;
}

bool MakeFormPage(int32_t nDpi, TESTIMAGE *pImg, std::string *pError) {
    INKPAGE page = MakeInkPage(nDpi);
    const int32_t nPitch = nDpi / 100, nSmall = std::max(1, nDpi / 150), nLine = 2;
    const int32_t x0 = nDpi / 2, x1 = page.nWidth - nDpi / 2, nCol = (x1 - x0) / 2;
    bool bOk = InkText(page, "APPLICATION FOR A PERMIT TO WORK ON THE HIGHWAY", "bdf", 2 * nSmall, x0,
                       nDpi / 2, pError);
    // The section heads on a printed grey band, the fields as labelled boxes, two columns.
    const char *const kLabels[12] = {"1. Name of applicant", "2. Company", "3. Address",
                                     "4. Postcode", "5. Telephone", "6. Street affected",
                                     "7. Start date", "8. Duration (days)", "9. Nature of works",
                                     "10. Traffic management", "11. Signature", "12. Date"};
    const char *const kEntries[12] = {"R. T. Moffat", "Northfield Drainage Ltd", "Unit 4, Calder Park",
                                      "HX3 9QT", "01422 306 115", "Towngate, east side",
                                      "14/11", "3", "Replace gully and lead", "Two-way lights",
                                      "", "2 November"};
    int32_t y = nDpi;
    InkScreen(page, x0, y, x1, y + nDpi / 4, std::max(5, nDpi / 50));
    bOk = bOk && InkText(page, "PART A   THE APPLICANT AND THE WORKS", "bdf", nSmall, x0 + nDpi / 20, y + nDpi / 20, pError);
    y += nDpi / 4;
    const int32_t nBox = nDpi * 9 / 20;
    for (int i = 0; i < 12 && bOk; ++i) {
        const int32_t bx = x0 + (i % 2) * nCol, by = y + (i / 2) * nBox;
        InkFrame(page, bx, by, bx + nCol + nLine, by + nBox + nLine, nLine);
        bOk = InkText(page, kLabels[i], "bdf", nSmall, bx + nDpi / 30, by + nDpi / 40, pError) &&
              (*kEntries[i] == 0 ||
               InkText(page, kEntries[i], "fixed", nPitch, bx + nDpi / 6, by + nBox / 2, pError));
    }
    y += 6 * nBox + nDpi / 8;
    // Boxes to tick, two of them ticked.
    const char *const kTicks[4] = {"Footway", "Carriageway", "Verge", "Night working"};
    for (int i = 0; i < 4 && bOk; ++i) {
        const int32_t bx = x0 + i * (x1 - x0) / 4, nSide = nDpi / 8;
        InkFrame(page, bx, y, bx + nSide, y + nSide, nLine);
        if (i % 2 == 1)
            InkStroke(page, nDpi / 60, [&](float t) {
                return std::pair<float, float>{float(bx) + t * float(nSide), float(y) + float(nSide) * (t < 0.4f ? t * 2 : 1.3f - t)};
            });
        bOk = InkText(page, kTicks[i], "bdf", nSmall, bx + nSide * 3 / 2, y, pError);
    }
    y += nDpi / 3;
    // A table of the works' items: ruled cells, typed figures.
    InkScreen(page, x0, y, x1, y + nDpi / 4, std::max(5, nDpi / 50));
    bOk = bOk && InkText(page, "PART B   ITEMS OF WORK", "bdf", nSmall, x0 + nDpi / 20, y + nDpi / 20, pError);
    y += nDpi / 4;
    const int32_t nRow = nDpi / 4, aCols[6] = {0, 5, 31, 42, 50, 64}; // in typed characters
    const int32_t nChar = 7 * nPitch;
    for (int r = 0; r <= 10; ++r)
        InkRect(page, x0, y + r * nRow, x0 + aCols[5] * nChar + nLine, y + r * nRow + nLine);
    for (int32_t c : aCols)
        InkRect(page, x0 + c * nChar, y, x0 + c * nChar + nLine, y + 10 * nRow + nLine);
    for (int r = 0; r < 10 && bOk; ++r) {
        const double dRate = 12.5 + r * 3.75;
        const int nMetres = 4 + r * 7 % 13;
        char aszCells[5][40];
        std::snprintf(aszCells[0], 40, "%d", r + 1);
        std::snprintf(aszCells[1], 40, "%s", r % 3 == 0   ? "Break out and reinstate"
                                             : r % 3 == 1 ? "Excavate in carriageway"
                                                          : "Lay 150 mm pipe");
        std::snprintf(aszCells[2], 40, "%9.2f", dRate);
        std::snprintf(aszCells[3], 40, "%5d m", nMetres);
        std::snprintf(aszCells[4], 40, "%12.2f", dRate * nMetres);
        std::string sRow(size_t(aCols[5]), ' ');
        for (int c = 0; c < 5; ++c)
            sRow.replace(size_t(aCols[c] + 1), std::strlen(aszCells[c]), aszCells[c]);
        bOk = InkText(page, sRow.c_str(), "fixed", nPitch, x0, y + r * nRow + nRow / 3, pError);
    }
    y += 10 * nRow + nDpi / 6;
    bOk = bOk && InkText(page,
                         "The applicant shall give the highway authority seven days' notice of the start of the works\n"
                         "and shall keep a copy of this permit on the site. Reinstatement shall follow the authority's\n"
                         "standards for the road category; the guarantee period is two years from completion.",
                         "bdf", nSmall, x0, y, pError);
    if (bOk)
        *pImg = ScanInkPage(page, nDpi >= 300 ? 2 : 1, 0x6D1Bu + uint32_t(nDpi));
    return bOk;
}

TESTIMAGE MakeHillsPhoto(int32_t nWidth, int32_t nHeight, uint16_t wBitCount) {
    std::vector<uint32_t> pixels(size_t(nWidth) * size_t(nHeight));
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x)
            pixels[size_t(y) * size_t(nWidth) + size_t(x)] = HillsPixel(x, y, nWidth, nHeight);
    const std::vector<uint32_t> palette = MedianCutPalette(pixels, 1u << wBitCount);
    return MakeDiffusedImage(
        nWidth, nHeight, wBitCount,
        [&](int32_t y, uint32_t *row) {
            std::copy_n(pixels.begin() + long(y) * nWidth, nWidth, row);
        },
        palette);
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
