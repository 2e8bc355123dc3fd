// The fuzz targets over the filter's three kinds of input: existing files that a page is
// appended to, host rows through every encoder, and call sequences of the option-block routines;
// and over the codec interface's arguments and calls.
#include "fuzz/targets.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "support/jobs.h"
#include "support/pageview.h"
#include "support/t4decode.h"
#include "vavevar_codec.h"

namespace {

// Reads input bytes in order; past the end every byte is 0.
struct INPUT {
    const uint8_t *data;
    // pos stops at size and never passes it, so a target can subtract it from the size to learn
    // how many bytes are left for rows.
    size_t size, pos = 0;
    uint8_t Next() { return pos < size ? data[pos++] : 0; }
    bool AtEnd() const { return pos >= size; }
};

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// The caller must see to it that at + n lies within the vector, since nothing is checked here. The
// bytes are taken from the most significant down: for the Intel bytes 2B 00 at 2, i = 0 takes b[3]
// = 0 and i = 1 takes b[2], giving 43.
uint64_t GetValue(const std::vector<uint8_t> &b, size_t at, size_t n, bool bIntel) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[at + (bIntel ? n - 1 - i : i)];
    return v;
}

// The sizes that a file's chain is made of, from its header: a classic file's, or a BigTIFF
// file's (8-byte counts, offsets and links).
struct FORM {
    bool bIntel;
    size_t cbCount, cbEntry, cbLink, atFirstLink;
};

// Needs the first four bytes of the file, so CheckAppended first makes sure that there are at
// least eight. A version of 43 means BigTIFF; any other value is measured as a classic file.
FORM FormOf(const std::vector<uint8_t> &b) {
    const bool bIntel = b[0] == 'I';
    if (GetValue(b, 2, 2, bIntel) == 43)
        return {bIntel, 8, 20, 8, 8};
    return {bIntel, 2, 12, 4, 4};
}

// The offset of the filter's directory that ends the file (count, entries from NewSubfileType
// on, zero link), if one does.
std::optional<uint64_t> FindLastDirectory(const std::vector<uint8_t> &b, const FORM &f) {
    // The entry count is not known from the end of the file, so each count from 1 to 20 is tried
    // and the start that it would give is tested. In a classic file, 10 entries would put the
    // start 2 + 120 + 4 = 126 bytes before the end.
    for (size_t n = 1; n <= 20 && f.cbCount + f.cbEntry * n + f.cbLink <= b.size(); ++n) {
        size_t at = b.size() - f.cbCount - f.cbEntry * n - f.cbLink;
        // The stored count, the first tag and the zero link must all agree, because any one of
        // them alone could turn up by chance in pixel data. The smallest count that passes wins.
        if (GetValue(b, at, f.cbCount, f.bIntel) == n &&
            GetValue(b, at + f.cbCount, 2, f.bIntel) == 254 &&
            GetValue(b, b.size() - f.cbLink, f.cbLink, f.bIntel) == 0)
            return at;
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

// The old bytes may differ only inside one link field that held 0 and now holds the offset.
std::string CheckOldBytes(const std::vector<uint8_t> &old, const std::vector<uint8_t> &now,
                          uint64_t qwIfd, const FORM &f) {
    // The first and last differing bytes are enough, since one field must cover both. The caller
    // has checked that the new file is longer, so now[i] exists for every old byte.
    size_t lo = SIZE_MAX, hi = 0;
    for (size_t i = 0; i < old.size(); ++i)
        if (now[i] != old[i]) {
            lo = std::min(lo, i);
            hi = i;
        }
    if (lo == SIZE_MAX)
        return "no link was written";
    // Bytes of the offset that are 0 do not show as changed, so the field can start before lo. A
    // classic Intel link at 100 that becomes 0x500 changes only byte 101; starts 98 to 101 are
    // tried and 100 fits. When lo and hi lie further apart than one link, the first start is
    // already past lo and the loop does not run.
    for (size_t p = hi < f.cbLink - 1 ? 0 : hi - (f.cbLink - 1);
         p <= lo && p + f.cbLink <= old.size(); ++p)
        if (GetValue(old, p, f.cbLink, f.bIntel) == 0 &&
            GetValue(now, p, f.cbLink, f.bIntel) == qwIfd)
            return "";
    return "old bytes changed beyond the last link";
}

// libtiff 4.5 misreads some valid one-dimensional CCITT rows (short rows at a strip's end, rows
// that start black and alternate): such pages are decoded by the plain T.4 decoder instead.
std::string CompareT4(const std::string &path, const PAGEVIEW &page, const TESTIMAGE &img) {
    // The strips are joined in page order into one stream, because the plain decoder takes the
    // whole page at once and not strip by strip.
    std::vector<uint8_t> file = ReadFileBytes(path), data;
    for (size_t i = 0; i < page.aqwStripOffsets.size(); ++i)
        data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(page.aqwStripOffsets[i]),
                    file.begin() + static_cast<std::ptrdiff_t>(page.aqwStripOffsets[i] + page.aqwStripBytes[i]));
    if (page.wFillOrder == 2)
        for (uint8_t &b : data) {
            uint8_t r = 0;
            // Fill order 2 keeps the first pixel in the lowest bit, while the decoder is given
            // bytes with it in the highest. Bit i moves to bit 7 - i, so 0x01 becomes 0x80.
            for (int i = 0; i < 8; ++i)
                r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
            b = r;
        }
    std::string sFault;
    ROWS decoded = DecodeT4Rows(data, page.dwWidth, page.dwHeight, page.wCompression == 3, &sFault);
    ROWS expected;
    for (int32_t y = 0; y < img.nHeight; ++y)
        expected.emplace_back(img.Row(y), img.Row(y) + (img.nWidth + 7) / 8);
    // FuzzEncodeRows fills whole bytes from the input, so the bits beyond the width are arbitrary.
    // A row 10 pixels wide has 6 of them, and they must not count as a difference.
    ClearPadBits(expected, static_cast<uint32_t>(img.nWidth));
    return decoded == expected ? "" : "plain T.4 decoder disagrees: " + sFault;
}

TESTIMAGE AppendedImage(const CODING &coding) {
    // The colour depends on x and y alone, so a coding gives the same image in every run and a
    // failure replays from the input file alone. The width of 7 leaves unused bits at the end of a
    // row at depths 1 and 4.
    return MakeImage(7, 5, coding.wBits, [](int32_t x, int32_t y) { return uint32_t(x * 0x2F1B3 + y * 0x1D07 + x * y); });
}

// Works from the bytes to the pixels: growth, the directory at the end, the link to it, and only
// then the page as libtiff decodes it. With no old bytes there is no chain to extend, so the link
// in the new header is checked instead, read in Intel order.
std::string CheckAppended(const std::string &path, const std::vector<uint8_t> &old, const TESTIMAGE &img) {
    std::vector<uint8_t> now = ReadFileBytes(path);
    if (now.size() <= old.size() || now.size() < 8)
        return "file did not grow";
    const FORM form = FormOf(now);
    std::optional<uint64_t> ifd = FindLastDirectory(now, form);
    if (!ifd)
        return "no directory ends the file";
    std::string sBroken = old.empty() ? (GetValue(now, form.atFirstLink, form.cbLink, true) == *ifd
                                             ? ""
                                             : "header link wrong")
                                      : CheckOldBytes(old, now, *ifd, form);
    if (!sBroken.empty())
        return sBroken;
    // libtiff reads the new page wherever it opens the file at all.
    PAGEVIEW page;
    // The filter may accept an input whose older pages libtiff will not open. Such a file is
    // judged by the byte checks above alone.
    if (CountPages(path) < 1)
        return "";
    // The page is found by its offset and not by its number, because the input decides how many
    // pages come before it.
    if (!ReadPageAt(path, *ifd, &page))
        return "libtiff cannot read the new page";
    return CompareDecoded(page, img);
}

// Splits the input into option text: a key or value of up to nMax characters from an
// alphabet that holds the characters the block treats specially.
std::string TakeText(INPUT *in, uint8_t nMax) {
    // The literal is split before the last letter because a hex escape takes every hex digit that
    // follows it, and a is one.
    static const char kAlphabet[] = "AbCz =\r_9\xE9" "a";
    size_t n = in->Next() % (nMax + 1);
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += kAlphabet[in->Next() % (sizeof kAlphabet - 1)];
    return s;
}

// Only ASCII letters change; the byte E9 stays as it is whether char is signed or not. The model
// keeps keys and values in this form because that is how the block must hand them back.
std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// An empty key counts as sound. The two characters refused are the ones that would split an entry,
// while a value may hold an equals sign.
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
    // The buffer starts with a known word so that a get which fails and yet writes into it is
    // caught.
    char szValue[256] = "UNTOUCHED";
    int16_t nResult = OptBlkGet(model.hBlock, key.c_str(), szValue);
    auto entry = model.entries.find(Upper(key));
    // A key that could never have been stored counts as absent, as does every key while no block
    // is live.
    bool bPresent = model.hBlock != 0 && IsKeySound(key) && entry != model.entries.end();
    if (!bPresent)
        return nResult == 1 && std::strcmp(szValue, "UNTOUCHED") == 0 ? "" : "absent key found";
    return nResult == 0 && entry->second == szValue ? "" : "value of " + key + " differs";
}

std::string StepSet(OPTMODEL *pModel, const std::string &key, const std::string *pValue) {
    // A null value deletes the key, so only the key is judged then. Deleting a sound key that is
    // not there must succeed as well.
    bool bSound = pValue == nullptr ? IsKeySound(key) : IsEntrySound(key, *pValue);
    uint16_t hResult = OptBlkSet(pModel->hBlock, key.c_str(), pValue ? pValue->c_str() : nullptr);
    if (pModel->hBlock == 0 || !bSound)
        return hResult == 0 ? "" : "unsound set accepted";
    if (hResult == 0)
        return "sound set refused";
    // The handle returned replaces the one passed in and is used for every later call. The model
    // changes only here, after the call was accepted, so a refused set must leave the old entries
    // readable.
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
        // The old block is freed first, so at most one block is live and a long run does not use
        // up handles.
        if (pModel->hBlock != 0)
            OptBlkFree(pModel->hBlock);
        *pModel = OPTMODEL{OptBlkCreate(nullptr), {}};
        return pModel->hBlock != 0 ? "" : "create failed";
    }
    case 1: {
        // Two declarations and not two call arguments: the order in which arguments are evaluated
        // is open, and the same input would then give different text from one compiler to the
        // next.
        std::string key = TakeText(in, 12), value = TakeText(in, 40);
        return StepSet(pModel, key, &value);
    }
    case 2: return StepSet(pModel, TakeText(in, 12), nullptr);
    case 3: return CheckGet(*pModel, TakeText(in, 12));
    case 4: {
        uint16_t hOld = pModel->hBlock;
        uint16_t wResult = OptBlkFree(hOld);
        *pModel = OPTMODEL{};
        // A free answers 0 when it worked. A second free of the same handle must give the handle
        // back as refused; handle 0 is freed once and must answer 0.
        return wResult == 0 && (hOld == 0 || OptBlkFree(hOld) == hOld) ? "" : "free result wrong";
    }
    default:
        for (auto &[key, value] : pModel->entries)
            if (std::string sBroken = CheckGet(*pModel, key); !sBroken.empty())
                return sBroken;
        return "";
    }
}

// The codec interface's arguments drawn from the input: mostly in range, now and then not.
struct CODECARGS {
    int nScheme;
    uint32_t dwFlags, dwWidth, dwHeight, dwBits;
    ptrdiff_t nStride;
    uint32_t dwRowBytes;
};

CODECARGS TakeCodecArgs(INPUT *in) {
    static const int kSchemes[] = {VAVEVAR_CCITT_MH, VAVEVAR_CCITT_G3, VAVEVAR_CCITT_G4,
                                   VAVEVAR_LZW, VAVEVAR_PACKBITS, 0};
    static const uint32_t kBits[] = {1, 1, 1, 2, 4, 8, 16, 24, 32, 3};
    CODECARGS a{};
    a.nScheme = kSchemes[in->Next() % 6];
    a.dwFlags = in->Next();
    a.dwFlags |= (in->Next() & 0x80u) << 1; // now and then a flag no scheme knows
    const uint32_t dwWide = in->Next();
    // The value FF gives 65536, one more than 16 bits hold, and takes no second byte. Otherwise
    // two bytes make the width: 10 05 is 0x0510 = 1296, which becomes 96. A width of 0 can come
    // out too.
    a.dwWidth = dwWide == 0xFF ? 65536 : (dwWide | uint32_t{in->Next()} << 8) % 1200;
    a.dwHeight = in->Next() % 24;
    a.dwBits = kBits[in->Next() % 10];
    a.dwRowBytes = (a.dwWidth * a.dwBits + 7) / 8;
    const uint8_t bStride = in->Next();
    // The low two bits add 0 to 3 spare bytes and bit 0x10 takes one away, so 0x10 gives a stride
    // one byte too narrow and 0x11 gives the exact row size.
    a.nStride = ptrdiff_t(a.dwRowBytes) + bStride % 4 - (bStride & 0x10 ? 1 : 0);
    if (bStride & 0x80)
        a.nStride = -a.nStride;
    return a;
}

// A room of cbSize bytes with guard bytes after it that no call may change.
struct GUARDEDOUT {
    static constexpr size_t kGuard = 32;
    std::vector<uint8_t> abBytes;
    // The guard has the same fill as the room, and with cbSize 0 it begins at Data() itself, so
    // even a call that is given no room at all is watched.
    explicit GUARDEDOUT(size_t cbSize) : abBytes(cbSize + kGuard, 0xC3) {}
    uint8_t *Data() { return abBytes.data(); }
    bool IsGuardWhole() const {
        return std::all_of(abBytes.end() - kGuard, abBytes.end(), [](uint8_t b) { return b == 0xC3; });
    }
};

// The stream of the rows by the encoder calls, in blocks and rooms drawn from the input; empty
// result and the bytes in *pOut when every call kept its promises.
std::string StreamCodec(const CODECARGS &a, const uint8_t *lpFirst, INPUT *in, std::vector<uint8_t> *pOut) {
    vavevar_encoder *enc = nullptr;
    // FuzzCodecCalls comes here only after the one-shot call took the same arguments, so a refusal
    // means that the two ways in disagree.
    if (vavevar_encoder_new(&enc, a.nScheme, a.dwFlags, a.dwWidth, a.dwBits) != VAVEVAR_OK)
        return "encoder refused arguments that the bound took";
    std::string sBroken;
    uint32_t y = 0;
    for (bool bDone = false; !bDone && sBroken.empty();) {
        // Rows are offered until all are taken, then finish is called until it reports OK. Rows
        // that a full call did not take are offered again, since y moves only by dwTaken.
        const bool bRows = y < a.dwHeight;
        const uint32_t dwBlock = bRows ? std::min<uint32_t>(a.dwHeight - y, 1 + in->Next() % 8) : 0;
        GUARDEDOUT out(1 + in->Next() % 300);
        const size_t cbRoom = out.abBytes.size() - GUARDEDOUT::kGuard;
        uint32_t dwTaken = 0;
        size_t cbWritten = 0;
        const int nResult = bRows ? vavevar_encoder_rows(enc, lpFirst + ptrdiff_t(y) * a.nStride, a.nStride,
                                                         dwBlock, out.Data(), cbRoom, &dwTaken, &cbWritten)
                                  : vavevar_encoder_finish(enc, out.Data(), cbRoom, &cbWritten);
        // The count is clamped so that a wrong one cannot make the copy run beyond the buffer; the
        // checks below then report it.
        pOut->insert(pOut->end(), out.Data(), out.Data() + std::min(cbWritten, cbRoom));
        y += dwTaken;
        bDone = !bRows && nResult == VAVEVAR_OK;
        if (!out.IsGuardWhole() || cbWritten > cbRoom)
            sBroken = "a call stored past its room";
        else if (nResult != VAVEVAR_OK && nResult != VAVEVAR_OUTPUT_FULL)
            sBroken = "a call failed: " + std::to_string(nResult);
        else if (nResult == VAVEVAR_OUTPUT_FULL && (cbWritten != cbRoom || (dwTaken == 0 && cbWritten == 0)))
            sBroken = "full without filling the room or making progress";
    }
    vavevar_encoder_free(enc);
    return sBroken;
}

} // namespace

const std::vector<CODING> &Codings() {
    // The targets pick an entry by a number modulo the length of this list. Adding, removing or
    // moving entries therefore changes which coding a kept corpus input runs with.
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
    // The whole input is the file, so no byte can be spared for the choice and its length decides.
    // With 15 codings, an input of 200 bytes takes entry 5, raw4.
    const CODING &coding = Codings()[size % Codings().size()];
    TESTIMAGE img = AppendedImage(coding);
    BindTestHost();
    if (WriteImage(path, img, MakeOptions(coding.options), {2}) == 1)
        return ReportedErrors().empty() ? CheckAppended(path, old, img) : "error reported on success";
    // A refusal is exactly one reported error with the open code. Any other failure is a finding,
    // even when the file was left alone.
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
    // Gives widths 1 to 700: the bytes BC 02 make 700, which is 0 modulo 700 and so width 1.
    int32_t nWidth = 1 + (bWidthLow | bWidthHigh << 8) % 700;
    uint8_t bStrip = in.Next(), bBlock = in.Next();
    // Half of the inputs keep the strip size of the coding. With the top bit set the low four bits
    // give 1 to 16 rows: 0x83 gives 4.
    if (bStrip & 0x80)
        coding.options["TIFF_ROWSPERSTRIP"] = std::to_string(1 + bStrip % 16);
    uint32_t dwRowBytes = (static_cast<uint32_t>(nWidth) * coding.wBits + 7) / 8;
    size_t cbRest = size - std::min(size, in.pos);
    // The height follows from the bytes that are left: 20 bytes at 10 bytes a row give 2 rows.
    // Inputs that are too short still get one row, filled up with zeros.
    int32_t nHeight = static_cast<int32_t>(std::clamp<size_t>(cbRest / dwRowBytes, 1, 64));
    TESTIMAGE img = MakeImage(nWidth, nHeight, coding.wBits, [](int32_t, int32_t) { return 0u; });
    for (int32_t y = 0; y < nHeight; ++y)
        for (uint32_t i = 0; i < dwRowBytes; ++i)
            img.Row(y)[i] = in.Next();
    BindTestHost();
    // An existing file would be appended to, and page 0 would then be the page of an earlier run.
    std::remove(path.c_str());
    if (WriteImage(path, img, MakeOptions(coding.options), {static_cast<uint16_t>(1 + bBlock % 9)}) != 1)
        return "job failed";
    PAGEVIEW page;
    std::string sError;
    bool bRead = ReadPage(path, 0, &page, &sError);
    std::string sBroken = bRead ? CompareDecoded(page, img) : "libtiff cannot read the page: " + sError;
    bool bOneDimensional = page.wCompression == 2 || page.wCompression == 3;
    // For the two one-dimensional codings a complaint is not final: the plain decoder gives the
    // verdict in its place. A page that already matched is not decoded twice.
    return sBroken.empty() || !bOneDimensional ? sBroken : CompareT4(path, page, img);
}

std::string FuzzOptionBlocks(const uint8_t *data, size_t size) {
    INPUT in{data, size};
    OPTMODEL model;
    // Few enough calls that the text stays far below the block's 32767-byte limit.
    std::string sBroken;
    // Even 300 sets of 12 and 40 characters come to 15600 characters. Reaching the end of the
    // input stops the loop, since zeros alone would only create blocks over and over.
    for (int nStep = 0; nStep < 300 && !in.AtEnd() && sBroken.empty(); ++nStep)
        sBroken = StepOptions(&model, &in);
    if (model.hBlock != 0)
        OptBlkFree(model.hBlock);
    return sBroken;
}

std::string FuzzCodecCalls(const uint8_t *data, size_t size) {
    INPUT in{data, size};
    const CODECARGS a = TakeCodecArgs(&in);
    // Rows of the stride, from the input, laid out so that row 0 is at lpFirst either way.
    const size_t cbStride = size_t(a.nStride < 0 ? -a.nStride : a.nStride);
    std::vector<uint8_t> rows(std::max<size_t>(1, cbStride * a.dwHeight));
    for (uint8_t &b : rows)
        b = in.Next();
    // With a negative stride the first row lies last in memory: 3 rows at -10 start at byte 20,
    // and row 2 is then at byte 0.
    const uint8_t *lpFirst = rows.data() + (a.nStride < 0 && a.dwHeight > 0 ? cbStride * (a.dwHeight - 1) : 0);
    const size_t cbBound = vavevar_encode_bound(a.nScheme, a.dwFlags, a.dwWidth, a.dwHeight, a.dwBits);
    const bool bStrideWide = cbStride >= a.dwRowBytes;
    GUARDEDOUT whole(cbBound);
    const int64_t qwWhole = vavevar_encode(a.nScheme, a.dwFlags, a.dwWidth, a.dwHeight, a.dwBits, lpFirst,
                                           a.nStride, whole.Data(), cbBound);
    if (!whole.IsGuardWhole())
        return "the one-shot call stored past the bound";
    // The bound is not told the stride, so it can be above 0 while the stride is too narrow for a
    // row. Both cases must give the argument error.
    if (cbBound == 0 || !bStrideWide)
        return qwWhole == VAVEVAR_E_ARGUMENT ? "" : "arguments out of range taken";
    if (qwWhole < 1 || size_t(qwWhole) > cbBound)
        return "the one-shot call failed within the bound: " + std::to_string(qwWhole);
    const std::vector<uint8_t> expected(whole.Data(), whole.Data() + qwWhole);
    // One byte short gives no stream and stores no byte past the room.
    const size_t cbShort = size_t(qwWhole) - 1;
    GUARDEDOUT shortOut(cbShort);
    if (vavevar_encode(a.nScheme, a.dwFlags, a.dwWidth, a.dwHeight, a.dwBits, lpFirst, a.nStride,
                       shortOut.Data(), cbShort) != VAVEVAR_E_ROOM || !shortOut.IsGuardWhole())
        return "a room one byte short was not refused";
    std::vector<uint8_t> streamed;
    const std::string sBroken = StreamCodec(a, lpFirst, &in, &streamed);
    if (!sBroken.empty())
        return sBroken;
    // How the rows were cut into blocks and the output into rooms must leave no trace in the
    // bytes.
    return streamed == expected ? "" : "the stream differs from the one-shot bytes";
}
