// The fuzz targets over the filter's three kinds of input: existing files that a page is
// appended to, host rows through every encoder, and call sequences of the option-block routines.
#include "fuzz/targets.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "support/jobs.h"
#include "support/pageview.h"
#include "support/t4decode.h"

namespace {

// Reads input bytes in order; past the end every byte is 0.
struct INPUT {
    const uint8_t *data;
    size_t size, pos = 0;
    uint8_t Next() { return pos < size ? data[pos++] : 0; }
    bool AtEnd() const { return pos >= size; }
};

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

uint32_t GetValue(const std::vector<uint8_t> &b, size_t at, size_t n, bool bIntel) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[at + (bIntel ? n - 1 - i : i)];
    return v;
}

// The offset of the directory that ends the file (count, entries, zero link), if one does.
std::optional<uint32_t> FindLastDirectory(const std::vector<uint8_t> &b, bool bIntel) {
    for (uint32_t n = 1; n <= 20 && 6 + 12 * n <= b.size(); ++n) {
        size_t at = b.size() - 6 - 12 * n;
        if (GetValue(b, at, 2, bIntel) == n && GetValue(b, b.size() - 4, 4, bIntel) == 0)
            return static_cast<uint32_t>(at);
    }
    return std::nullopt;
}

// The pixels of the page at that offset differ from the image's: the first one that does.
std::string CompareDecoded(const PAGEVIEW &page, const TESTIMAGE &img) {
    if (page.dwWidth != uint32_t(img.nWidth) || page.dwHeight != uint32_t(img.nHeight))
        return "page size differs";
    for (int32_t y = 0; y < img.nHeight; ++y)
        for (int32_t x = 0; x < img.nWidth; ++x)
            if (page.adwPixels[static_cast<size_t>(y * img.nWidth + x)] != ShownColor(img, x, y))
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
    return "";
}

// The old bytes may differ only inside one 4-byte field that held 0 and now holds the offset.
std::string CheckOldBytes(const std::vector<uint8_t> &old, const std::vector<uint8_t> &now,
                          uint32_t dwIfd, bool bIntel) {
    size_t lo = SIZE_MAX, hi = 0;
    for (size_t i = 0; i < old.size(); ++i)
        if (now[i] != old[i]) {
            lo = std::min(lo, i);
            hi = i;
        }
    if (lo == SIZE_MAX)
        return "no link was written";
    for (size_t p = hi < 3 ? 0 : hi - 3; p <= lo && p + 4 <= old.size(); ++p)
        if (GetValue(old, p, 4, bIntel) == 0 && GetValue(now, p, 4, bIntel) == dwIfd)
            return "";
    return "old bytes changed beyond the last link";
}

// libtiff 4.5 misreads some valid one-dimensional CCITT rows (short rows at a strip's end, rows
// that start black and alternate): such pages are decoded by the plain T.4 decoder instead.
std::string CompareT4(const std::string &path, const PAGEVIEW &page, const TESTIMAGE &img) {
    std::vector<uint8_t> file = ReadFileBytes(path), data;
    for (size_t i = 0; i < page.aqwStripOffsets.size(); ++i)
        data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(page.aqwStripOffsets[i]),
                    file.begin() + static_cast<std::ptrdiff_t>(page.aqwStripOffsets[i] + page.aqwStripBytes[i]));
    if (page.wFillOrder == 2)
        for (uint8_t &b : data) {
            uint8_t r = 0;
            for (int i = 0; i < 8; ++i)
                r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
            b = r;
        }
    std::string sFault;
    ROWS decoded = DecodeT4Rows(data, page.dwWidth, page.dwHeight, page.wCompression == 3, &sFault);
    ROWS expected;
    for (int32_t y = 0; y < img.nHeight; ++y)
        expected.emplace_back(img.Row(y), img.Row(y) + (img.nWidth + 7) / 8);
    ClearPadBits(expected, static_cast<uint32_t>(img.nWidth));
    return decoded == expected ? "" : "plain T.4 decoder disagrees: " + sFault;
}

TESTIMAGE AppendedImage(const CODING &coding) {
    return MakeImage(7, 5, coding.wBits, [](int32_t x, int32_t y) { return uint32_t(x * 0x2F1B3 + y * 0x1D07 + x * y); });
}

std::string CheckAppended(const std::string &path, const std::vector<uint8_t> &old, const TESTIMAGE &img) {
    std::vector<uint8_t> now = ReadFileBytes(path);
    if (now.size() <= old.size() || now.size() < 8)
        return "file did not grow";
    bool bIntel = now[0] == 'I';
    std::optional<uint32_t> ifd = FindLastDirectory(now, bIntel);
    if (!ifd)
        return "no directory ends the file";
    std::string sBroken = old.empty() ? (GetValue(now, 4, 4, true) == *ifd ? "" : "header link wrong")
                                      : CheckOldBytes(old, now, *ifd, bIntel);
    if (!sBroken.empty())
        return sBroken;
    // libtiff reads the new page wherever it opens the file at all.
    PAGEVIEW page;
    if (CountPages(path) < 1)
        return "";
    if (!ReadPageAt(path, *ifd, &page))
        return "libtiff cannot read the new page";
    return CompareDecoded(page, img);
}

// Splits the input into option text: a key or value of up to nMax characters from an
// alphabet that holds the characters the block treats specially.
std::string TakeText(INPUT *in, uint8_t nMax) {
    static const char kAlphabet[] = "AbCz =\r_9\xE9" "a";
    size_t n = in->Next() % (nMax + 1);
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += kAlphabet[in->Next() % (sizeof kAlphabet - 1)];
    return s;
}

std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool IsKeySound(const std::string &key) {
    return key.size() <= VAVEVAR_OPTKEY_MAX && key.find_first_of("\r=") == std::string::npos;
}

bool IsEntrySound(const std::string &key, const std::string &value) {
    return IsKeySound(key) && value.find('\r') == std::string::npos &&
           key.size() + value.size() <= VAVEVAR_OPTENTRY_MAX;
}

// The model: the block's handle (0 when none is live) and its keys and values.
struct OPTMODEL {
    uint16_t hBlock = 0;
    std::map<std::string, std::string> entries;
};

std::string CheckGet(const OPTMODEL &model, const std::string &key) {
    char szValue[256] = "UNTOUCHED";
    int16_t nResult = OptBlkGet(model.hBlock, key.c_str(), szValue);
    auto entry = model.entries.find(Upper(key));
    bool bPresent = model.hBlock != 0 && IsKeySound(key) && entry != model.entries.end();
    if (!bPresent)
        return nResult == 1 && std::strcmp(szValue, "UNTOUCHED") == 0 ? "" : "absent key found";
    return nResult == 0 && entry->second == szValue ? "" : "value of " + key + " differs";
}

std::string StepSet(OPTMODEL *pModel, const std::string &key, const std::string *pValue) {
    bool bSound = pValue == nullptr ? IsKeySound(key) : IsEntrySound(key, *pValue);
    uint16_t hResult = OptBlkSet(pModel->hBlock, key.c_str(), pValue ? pValue->c_str() : nullptr);
    if (pModel->hBlock == 0 || !bSound)
        return hResult == 0 ? "" : "unsound set accepted";
    if (hResult == 0)
        return "sound set refused";
    pModel->hBlock = hResult;
    if (pValue != nullptr)
        pModel->entries[Upper(key)] = Upper(*pValue);
    else
        pModel->entries.erase(Upper(key));
    return "";
}

std::string StepOptions(OPTMODEL *pModel, INPUT *in) {
    switch (in->Next() % 6) {
    case 0: {
        if (pModel->hBlock != 0)
            OptBlkFree(pModel->hBlock);
        *pModel = OPTMODEL{OptBlkCreate(nullptr), {}};
        return pModel->hBlock != 0 ? "" : "create failed";
    }
    case 1: {
        std::string key = TakeText(in, 12), value = TakeText(in, 40);
        return StepSet(pModel, key, &value);
    }
    case 2: return StepSet(pModel, TakeText(in, 12), nullptr);
    case 3: return CheckGet(*pModel, TakeText(in, 12));
    case 4: {
        uint16_t hOld = pModel->hBlock;
        uint16_t wResult = OptBlkFree(hOld);
        *pModel = OPTMODEL{};
        return wResult == 0 && (hOld == 0 || OptBlkFree(hOld) == hOld) ? "" : "free result wrong";
    }
    default:
        for (auto &[key, value] : pModel->entries)
            if (std::string sBroken = CheckGet(*pModel, key); !sBroken.empty())
                return sBroken;
        return "";
    }
}

} // namespace

const std::vector<CODING> &Codings() {
    static const std::vector<CODING> codings = {
        {"raw1", 1, {}},
        {"mh", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}}},
        {"g3", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP3"}, {"TIFF_FILLORDER", "2"}}},
        {"g4", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}}},
        {"packbits", 1, {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "2"}}},
        {"raw4", 4, {}},
        {"raw8", 8, {{"TIFF_ROWSPERSTRIP", "3"}}},
        {"raw24", 24, {}},
        {"g4_strips", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "GROUP4"}, {"TIFF_ROWSPERSTRIP", "1"}}},
        {"mh_fill2", 1, {{"COMPRESS", "ON"}, {"TIFF_COMPRESS", "MODCCITT"}, {"TIFF_FILLORDER", "2"}}},
        {"lzw8", 8, {{"COMPRESS", "ON"}}},
        {"lzw24", 24, {{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "2"}}},
        {"lzw4", 4, {{"COMPRESS", "ON"}}},
        {"lzw8_predictor", 8, {{"COMPRESS", "ON"}, {"TIFF_PREDICTOR", "2"}}},
        {"lzw24_predictor", 24, {{"COMPRESS", "ON"}, {"TIFF_PREDICTOR", "2"}, {"TIFF_ROWSPERSTRIP", "3"}}},
    };
    return codings;
}

std::string FuzzAppendToFile(const uint8_t *data, size_t size) {
    static const std::string path = TempPath("fuzz_append.tif");
    WriteFile(path, data, size);
    std::vector<uint8_t> old(data, data + size);
    const CODING &coding = Codings()[size % Codings().size()];
    TESTIMAGE img = AppendedImage(coding);
    BindTestHost();
    if (WriteImage(path, img, MakeOptions(coding.options), {2}) == 1)
        return ReportedErrors().empty() ? CheckAppended(path, old, img) : "error reported on success";
    bool bRefused = ReportedErrors().size() == 1 && ReportedErrors()[0].wCode == VAVEVAR_ERR_OPEN;
    if (!bRefused)
        return "job failed without refusing the file";
    return ReadFileBytes(path) == old ? "" : "refused file changed";
}

std::string FuzzEncodeRows(const uint8_t *data, size_t size) {
    static const std::string path = TempPath("fuzz_encode.tif");
    INPUT in{data, size};
    CODING coding = Codings()[in.Next() % Codings().size()];
    uint8_t bWidthLow = in.Next(), bWidthHigh = in.Next();
    int32_t nWidth = 1 + (bWidthLow | bWidthHigh << 8) % 700;
    uint8_t bStrip = in.Next(), bBlock = in.Next();
    if (bStrip & 0x80)
        coding.options["TIFF_ROWSPERSTRIP"] = std::to_string(1 + bStrip % 16);
    uint32_t dwRowBytes = (static_cast<uint32_t>(nWidth) * coding.wBits + 7) / 8;
    size_t cbRest = size - std::min(size, in.pos);
    int32_t nHeight = static_cast<int32_t>(std::clamp<size_t>(cbRest / dwRowBytes, 1, 64));
    TESTIMAGE img = MakeImage(nWidth, nHeight, coding.wBits, [](int32_t, int32_t) { return 0u; });
    for (int32_t y = 0; y < nHeight; ++y)
        for (uint32_t i = 0; i < dwRowBytes; ++i)
            img.Row(y)[i] = in.Next();
    BindTestHost();
    std::remove(path.c_str());
    if (WriteImage(path, img, MakeOptions(coding.options), {static_cast<uint16_t>(1 + bBlock % 9)}) != 1)
        return "job failed";
    PAGEVIEW page;
    std::string sError;
    bool bRead = ReadPage(path, 0, &page, &sError);
    std::string sBroken = bRead ? CompareDecoded(page, img) : "libtiff cannot read the page: " + sError;
    bool bOneDimensional = page.wCompression == 2 || page.wCompression == 3;
    return sBroken.empty() || !bOneDimensional ? sBroken : CompareT4(path, page, img);
}

std::string FuzzOptionBlocks(const uint8_t *data, size_t size) {
    INPUT in{data, size};
    OPTMODEL model;
    // Few enough calls that the text stays far below the block's 32767-byte limit.
    std::string sBroken;
    for (int nStep = 0; nStep < 300 && !in.AtEnd() && sBroken.empty(); ++nStep)
        sBroken = StepOptions(&model, &in);
    if (model.hBlock != 0)
        OptBlkFree(model.hBlock);
    return sBroken;
}
