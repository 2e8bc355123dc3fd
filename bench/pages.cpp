// The benchmark's images: typed pages rendered with netpbm, random noise, and a smooth grainy
// scene at four depths; and their rows as TIFF samples.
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

bool MakeTextPage(int32_t nWidth, int32_t nHeight, int32_t nScale, TESTIMAGE *pImg,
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
    const int32_t nRight = std::min(nWidth - nMargin, nMargin + pbm.nWidth);
    // A 1 bit is white: black only where the text is.
    *pImg = MakeImage(nWidth, nHeight, 1, [&](int32_t x, int32_t y) -> uint32_t {
        const bool bText = x >= nMargin && x < nRight && y >= nMargin && y < nHeight - nMargin;
        return bText && pbm.Black(x - nMargin, (y - nMargin) % pbm.nHeight) ? 0 : 1;
    });
    return true;
}

TESTIMAGE MakeNoisePage(int32_t nWidth, int32_t nHeight) {
    return MakeImage(nWidth, nHeight, 1, [](int32_t x, int32_t y) { return Grain(x, y) >> 16 & 1; });
}

PHOTOSCENE MakeScene(int32_t nWidth) {
    PHOTOSCENE scene;
    scene.nWidth = nWidth;
    for (int32_t x = 0; x < nWidth; ++x) {
        scene.afWave1.push_back(std::sin(float(x) * 0.0048f));
        scene.afWave2.push_back(std::sin(float(x) * 0.015f + 1.0f));
    }
    return scene;
}

void MakeSceneRow(const PHOTOSCENE &scene, int32_t y, uint32_t *pixels) {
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
    std::vector<uint32_t> pixels(static_cast<size_t>(nWidth));
    int32_t nSceneRow = -1;
    TESTIMAGE img = MakeImage(nWidth, nHeight, wBitCount, [&](int32_t x, int32_t y) -> uint32_t {
        if (y != nSceneRow)
            MakeSceneRow(scene, nSceneRow = y, pixels.data());
        const uint32_t c = pixels[size_t(x)];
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
        samples.rows.push_back(dst);
    }
    return samples;
}
