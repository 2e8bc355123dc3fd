// Tag selection for one export job.
#include "tiff/select.h"

#include <cstring>

#include "codecs/schemes.h"
#include "filter/filter.h"
#include "res/strings.h"
#include "tiff/directory.h"

namespace {

// Inches per meter as the double nearest to 1/39.37, the factor by which a header's pels per
// meter become dots per inch; the exact 0.0254 would round about one value in thirty to another
// dpi (6437 pels per meter give 164 dpi, not 163).
constexpr double kInchPerMeter = 0.025400050800101603;
constexpr uint32_t kStripBytes = 8096;
constexpr int32_t kMaxDefaultStrips = 200;
constexpr int32_t kDefaultDpi = 300;
constexpr int kCompressionNone = 1;

// False both for an absent option and for another value; the comparison is case-sensitive, so "on"
// does not count as "ON".
bool OptionIs(uint16_t hOptions, const char *lpszKey, const char *lpszWanted) {
    char szValue[kOptionBufSize];
    return GetOption(hOptions, lpszKey, szValue) && std::strcmp(szValue, lpszWanted) == 0;
}

// Without COMPRESS ON a page is stored as it is; with it, TIFF_COMPRESS chooses among the
// schemes that write pages of its depth.
const SCHEME *ChooseScheme(const BITMAPINFOHEADER *header, uint16_t hOptions) {
    if (!OptionIs(hOptions, "COMPRESS", "ON"))
        return FindScheme(kCompressionNone);
    char szValue[kOptionBufSize];
    const bool bWord = GetOption(hOptions, "TIFF_COMPRESS", szValue);
    return ChoosePageScheme(bWord ? szValue : nullptr, header->biBitCount);
}

// Horizontal differencing where the scheme defines it for the page's depth, when asked for.
uint16_t ChoosePredictor(const SCHEME &scheme, uint16_t wBitCount, uint16_t hOptions) {
    if (!HasDepth(scheme.info.predictor_page_depths, wBitCount))
        return 1;
    return OptionIs(hOptions, "TIFF_PREDICTOR", "2") ? 2 : 1;
}

// Whether a 4- or 8-bit page's palette is the grey ramp: entry i is (i, i, i) at 8 bits and
// (17i, 17i, 17i) at 4 bits, so that its indices are grey levels themselves.
bool IsGreyRamp(const BITMAPINFOHEADER *header) {
    const uint32_t n = header->biBitCount == 4 ? 16 : 256;
    const uint32_t dwStep = 255 / (n - 1);
    const auto *palette = reinterpret_cast<const RGBQUAD *>(header + 1);
    for (uint32_t i = 0; i < n; ++i) {
        const RGBQUAD &q = palette[i];
        if (q.rgbRed != i * dwStep || q.rgbGreen != i * dwStep || q.rgbBlue != i * dwStep)
            return false;
    }
    return true;
}

// "TIFF_GREY" = "ON" writes a page over the grey ramp as grey (BlackIsZero) without a map.
uint16_t ChoosePhotometric(const SCHEME &scheme, const BITMAPINFOHEADER *header, uint16_t hOptions) {
    const uint16_t wBitCount = header->biBitCount;
    if (wBitCount == 24)
        return PHOTO_RGB;
    if (wBitCount == 1)
        return static_cast<uint16_t>(scheme.info.bilevel_photometric);
    return OptionIs(hOptions, "TIFF_GREY", "ON") && IsGreyRamp(header) ? PHOTO_BLACKISZERO : PHOTO_PALETTE;
}

// The strip plan: rows per strip from the option when it gives a positive count, else strips
// of about 8096 bytes, at most 200 of them; and the strips the directory is made for.
void ChooseStrips(TIFFSTATE *state, uint16_t wHeight, uint16_t hOptions) {
    char szValue[kOptionBufSize];
    if (GetOption(hOptions, "TIFF_ROWSPERSTRIP", szValue)) {
        int16_t nRows = DecimalToInt(szValue);
        // A zero, or a number that DecimalToInt turns negative, falls through to the default plan.
        if (nRows > 0) {
            state->wRowsPerStrip = static_cast<uint16_t>(nRows);
            // Rounds up so that a short last strip is counted: 100 rows at 30 per strip give 129 /
            // 30 = 4 strips, the last of 10 rows.
            state->wStripsPlanned = static_cast<uint16_t>((wHeight + nRows - 1) / nRows);
            return;
        }
    }
    // Reads wBytesPerRow, which must therefore be set before SelectTags is called.
    uint64_t qwBytes = static_cast<uint64_t>(state->wBytesPerRow) * wHeight;
    int32_t nStrips = static_cast<int32_t>((qwBytes + kStripBytes - 1) / kStripBytes);
    if (nStrips > kMaxDefaultStrips)
        nStrips = kMaxDefaultStrips;
    // An image of no bytes gives 0 strips, which would be the divisor below.
    if (nStrips < 1)
        nStrips = 1;
    // Rounded up so that the planned strips cover every row: 212 bytes by 1100 rows make 29
    // strips, and 1128 / 29 gives 38 rows each.
    state->wRowsPerStrip = static_cast<uint16_t>((nStrips + wHeight - 1) / nStrips);
    // This is a capacity: 300 rows planned as 200 strips get 2 rows each and fill only 150.
    state->wStripsPlanned = static_cast<uint16_t>(nStrips);
}

// A BigTIFF page's strip offsets and byte counts are 8 bytes each, as its strips may lie, and
// be, past 4 GiB.
int16_t AddStripTags(TIFFSTATE *state, uint16_t wTag) {
    const uint16_t wType = state->out.bBig ? TYPE_LONG8 : TYPE_LONG;
    if (state->wStripsPlanned == 1)
        return AddTag(state, wTag, wType, 1, 0);
    return AddArrayTag(state, wTag, wType, state->wStripsPlanned, nullptr);
}

// Dots per inch from the option, else from the header's pels per meter; below 1 dpi is
// written as 300.
int16_t AddResolution(TIFFSTATE *state, uint16_t wTag, uint16_t hOptions, const char *lpszKey,
                      int32_t lPelsPerMeter) {
    char szValue[kOptionBufSize];
    // An option that is present wins even when its number is unusable: the result is then 300, not
    // the header's resolution.
    int32_t nDpi = GetOption(hOptions, lpszKey, szValue)
                       ? DecimalToInt(szValue)
                       : RoundToInt(static_cast<double>(lPelsPerMeter) * kInchPerMeter);
    if (nDpi < 1)
        nDpi = kDefaultDpi;
    // Hundredths of a dot: 300 dpi becomes 30000/100. The pair takes 8 bytes, too many for the
    // entry's value field, hence an array tag for one value.
    uint32_t adwRational[2] = {static_cast<uint32_t>(nDpi * 100), 100};
    return AddArrayTag(state, wTag, TYPE_RATIONAL, 1, adwRational);
}

// Reads 16 or 256 palette entries directly behind the header without looking at a color count, so
// the caller must supply the full palette there.
int16_t AddColorMap(TIFFSTATE *state, const BITMAPINFOHEADER *header) {
    uint32_t n = header->biBitCount == 4 ? 16 : 256;
    const auto *palette = reinterpret_cast<const RGBQUAD *>(header + 1);
    uint16_t awMap[3 * 256];
    for (uint32_t i = 0; i < n; ++i) {
        // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535. The map
        // holds all reds, then all greens, then all blues.
        awMap[i] = static_cast<uint16_t>(palette[i].rgbRed * 257);
        awMap[n + i] = static_cast<uint16_t>(palette[i].rgbGreen * 257);
        awMap[2 * n + i] = static_cast<uint16_t>(palette[i].rgbBlue * 257);
    }
    return AddArrayTag(state, TAG_COLORMAP, TYPE_SHORT, 3 * n, awMap);
}

} // namespace

// Truncates toward zero, then adds one for a remaining fraction of at least a half: 2.5 gives 3,
// but -2.7 gives -2. The result is a rounding only while x fits an int16_t.
int16_t RoundToInt(double x) {
    auto t = static_cast<int16_t>(static_cast<int32_t>(x));
    return x - t >= 0.5 ? static_cast<int16_t>(t + 1) : t;
}

// Accumulates modulo 65536 and returns the bits as signed: "40000" gives -25536 and an empty text
// 0. Callers here take anything below 1 as no usable number.
int16_t DecimalToInt(const char *lpszText) {
    uint16_t v = 0;
    for (const char *p = lpszText; *p != '\0'; ++p)
        v = static_cast<uint16_t>(v * 10 + (static_cast<uint8_t>(*p) - 48));
    return static_cast<int16_t>(v);
}

int16_t SelectTags(TIFFSTATE *state, const BITMAPINFOHEADER *header, uint16_t hOptions) {
    const uint16_t wBitCount = header->biBitCount;
    const auto wWidth = static_cast<uint16_t>(header->biWidth);
    const auto wHeight = static_cast<uint16_t>(header->biHeight);
    char szValue[kOptionBufSize];

    const SCHEME &scheme = *ChooseScheme(header, hOptions);
    state->wCompression = static_cast<uint16_t>(scheme.info.compression);
    bool bFillOrder2 = GetOption(hOptions, "TIFF_FILLORDER", szValue) && wBitCount == 1;
    state->out.wFillOrder = bFillOrder2 ? 2 : 1;
    state->wPredictor = ChoosePredictor(scheme, wBitCount, hOptions);
    state->wPhotometric = ChoosePhotometric(scheme, header, hOptions);
    ChooseStrips(state, wHeight, hOptions);
    state->wRowsLeft = 0;

    int16_t nResult = 0;
    nResult |= AddTag(state, TAG_NEWSUBFILETYPE, TYPE_LONG, 1, 0);
    nResult |= AddTag(state, TAG_IMAGEWIDTH, TYPE_SHORT, 1, wWidth);
    nResult |= AddTag(state, TAG_IMAGELENGTH, TYPE_SHORT, 1, wHeight);
    if (wBitCount >= 24) {
        const uint16_t awBits[3] = {8, 8, 8};
        nResult |= AddArrayTag(state, TAG_BITSPERSAMPLE, TYPE_SHORT, 3, awBits);
    } else {
        nResult |= AddTag(state, TAG_BITSPERSAMPLE, TYPE_SHORT, 1, wBitCount);
    }
    nResult |= AddTag(state, TAG_COMPRESSION, TYPE_SHORT, 1, state->wCompression);
    nResult |= AddTag(state, TAG_PHOTOMETRIC, TYPE_SHORT, 1, state->wPhotometric);
    if (bFillOrder2)
        nResult |= AddTag(state, TAG_FILLORDER, TYPE_SHORT, 1, 2);
    nResult |= AddStripTags(state, TAG_STRIPOFFSETS);
    nResult |= AddTag(state, TAG_SAMPLESPERPIXEL, TYPE_SHORT, 1, wBitCount == 24 ? 3 : 1);
    nResult |= AddTag(state, TAG_ROWSPERSTRIP, TYPE_SHORT, 1, state->wRowsPerStrip);
    nResult |= AddStripTags(state, TAG_STRIPBYTECOUNTS);
    nResult |= AddResolution(state, TAG_XRESOLUTION, hOptions, "TIFF_XRES", header->biXPelsPerMeter);
    nResult |= AddResolution(state, TAG_YRESOLUTION, hOptions, "TIFF_YRES", header->biYPelsPerMeter);
    if (scheme.wPageTag != 0)
        nResult |= AddTag(state, scheme.wPageTag, TYPE_LONG, 1, scheme.dwPageTagValue);
    nResult |= AddTag(state, TAG_RESOLUTIONUNIT, TYPE_SHORT, 1, 2);
    nResult |= AddArrayTag(state, TAG_SOFTWARE, TYPE_ASCII, sizeof(kSoftware), kSoftware);
    if (state->wPredictor == 2)
        nResult |= AddTag(state, TAG_PREDICTOR, TYPE_SHORT, 1, 2);
    if (state->wPhotometric == PHOTO_PALETTE)
        nResult |= AddColorMap(state, header);
    return nResult == 0 ? 0 : -1;
}
