// The test host: images, option blocks, callbacks and job runs.
#include "support/jobs.h"

#include <cstring>
#include <mutex>

namespace {

// Jobs in several threads look options up while others make blocks; errors are kept per thread,
// since the filter reports them in the thread that runs the job.
std::mutex mtxOptionBlocks;
// Handle to key to value. Read and written only under mtxOptionBlocks; blocks are added but not
// erased here, so a handle from MakeOptions stays good for later jobs.
std::map<uint16_t, std::map<std::string, std::string>> mapOptionBlocks;
uint16_t hLastOptions = 0x4000;
thread_local std::vector<ERRORREPORT> vecErrors;

// Appends to the calling thread's list; ERRORREPORT holds std::string members, so the names are
// copied and outlive the filter's pointers.
int16_t RecordError(uint16_t, uint16_t wCode, const char *lpszModule, const char *lpszFile) {
    vecErrors.push_back({wCode, lpszModule, lpszFile});
    return 0;
}

// MakeImage stores these colours in the palette and ShownColor computes them again, so both must
// use this one formula. Each channel wraps modulo 256; index 1 gives 0x3060F2.
uint32_t PaletteColor(uint32_t i) {
    // Distinct, asymmetric colours so that swapped channels or indices show.
    return ((i * 37 + 11) & 0xFF) << 16 | ((i * 91 + 5) & 0xFF) << 8 | ((255 - i * 13) & 0xFF);
}

} // namespace

// Looks up one option for the filter. Returns 0 with the text in lpszValue, or 1 for an unknown
// handle or key, with lpszValue left untouched.
extern "C" __attribute__((visibility("default"))) int16_t
VeltOptBlkGet(uint16_t hOptions, const char *lpszKey, char *lpszValue) {
    std::lock_guard<std::mutex> lock(mtxOptionBlocks);
    auto block = mapOptionBlocks.find(hOptions);
    if (block == mapOptionBlocks.end())
        return 1;
    auto entry = block->second.find(lpszKey);
    if (entry == block->second.end())
        return 1;
    std::strcpy(lpszValue, entry->second.c_str());
    return 0;
}

TESTIMAGE MakeImage(int32_t nWidth, int32_t nHeight, uint16_t wBitCount, const PIXELFN &pixel) {
    TESTIMAGE img;
    img.nWidth = nWidth;
    img.nHeight = nHeight;
    img.wBitCount = wBitCount;
    // Rounds the row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
    // 4 words, so 16 bytes.
    img.dwStride = ((static_cast<uint32_t>(nWidth) * wBitCount + 31) / 32) * 4;
    uint32_t nColors = wBitCount == 24 ? 0 : 1u << wBitCount;
    // Zero filling also sets the fourth byte of each palette entry, which the loop below does not
    // store.
    img.abHeader.assign(sizeof(BITMAPINFOHEADER) + 4 * nColors, 0);
    BITMAPINFOHEADER bmih{};
    bmih.biSize = sizeof bmih;
    bmih.biWidth = nWidth;
    bmih.biHeight = nHeight;
    bmih.biPlanes = 1;
    bmih.biBitCount = wBitCount;
    // The two resolutions differ, so an exchange of the axes shows.
    bmih.biXPelsPerMeter = 2835;
    bmih.biYPelsPerMeter = 3780;
    std::memcpy(img.abHeader.data(), &bmih, sizeof bmih);
    for (uint32_t i = 0; i < nColors; ++i) {
        uint32_t c = PaletteColor(i);
        uint8_t *q = img.abHeader.data() + sizeof bmih + 4 * i;
        q[0] = c & 0xFF;         // blue
        q[1] = (c >> 8) & 0xFF;  // green
        q[2] = (c >> 16) & 0xFF; // red
    }
    img.abBits.resize(static_cast<size_t>(img.dwStride) * static_cast<uint32_t>(nHeight));
    for (size_t i = 0; i < img.abBits.size(); ++i)
        img.abBits[i] = static_cast<uint8_t>(i * 7 + 3); // garbage in the padding
    for (int32_t y = 0; y < nHeight; ++y) {
        uint8_t *row = img.Row(y);
        if (wBitCount < 8) {
            // Clear the pixels' bits but leave garbage in the bits past the width.
            uint32_t dwBits = static_cast<uint32_t>(nWidth) * wBitCount;
            // Shallow pixels are ORed in below, so their bits must start at zero. With 10 one-bit
            // pixels, one byte is cleared and the next is masked with 0xFF >> 2 = 0x3F, which
            // keeps its six padding bits.
            std::memset(row, 0, dwBits / 8);
            if (dwBits % 8)
                row[dwBits / 8] &= static_cast<uint8_t>(0xFF >> (dwBits % 8));
        }
        for (int32_t x = 0; x < nWidth; ++x) {
            uint32_t v = pixel(x, y);
            if (wBitCount == 24) {
                row[3 * x] = v & 0xFF;
                row[3 * x + 1] = (v >> 8) & 0xFF;
                row[3 * x + 2] = (v >> 16) & 0xFF;
            } else if (wBitCount == 8) {
                row[x] = static_cast<uint8_t>(v);
            } else {
                uint32_t dwBit = static_cast<uint32_t>(x) * wBitCount;
                // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and x =
                // 1 by 0; at 1 bit, x = 10 lands in byte 1 with shift 5.
                uint32_t dwShift = 8 - wBitCount - dwBit % 8;
                row[dwBit / 8] |= static_cast<uint8_t>((v & ((1u << wBitCount) - 1)) << dwShift);
            }
        }
    }
    return img;
}

uint32_t ShownColor(const TESTIMAGE &img, int32_t x, int32_t y) {
    const uint8_t *row = img.Row(y);
    if (img.wBitCount == 24)
        return uint32_t{row[3 * x + 2]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x];
    uint32_t dwBit = static_cast<uint32_t>(x) * img.wBitCount;
    uint32_t v = (row[dwBit / 8] >> (8 - img.wBitCount - dwBit % 8)) & ((1u << img.wBitCount) - 1);
    if (img.wBitCount == 1)
        return v ? 0xFFFFFF : 0x000000;
    // The palette as the header gives it to the filter, which a test may have changed.
    const uint8_t *q = img.abHeader.data() + sizeof(BITMAPINFOHEADER) + 4 * v;
    return uint32_t{q[2]} << 16 | uint32_t{q[1]} << 8 | q[0];
}

void BindTestHost() {
    vecErrors.clear();
    FILTERINFO info{};
    info.lpfnError = RecordError;
    info.hHostInst = 1;
    VLKDLGET_EXT(&info);
}

uint16_t MakeOptions(const std::map<std::string, std::string> &options) {
    std::lock_guard<std::mutex> lock(mtxOptionBlocks);
    mapOptionBlocks[++hLastOptions] = options;
    return hLastOptions;
}

// The reference is to the calling thread's live list: the next BindTestHost on that thread empties
// it.
const std::vector<ERRORREPORT> &ReportedErrors() { return vecErrors; }

int WriteImage(const std::string &path, const TESTIMAGE &img, uint16_t hOptions,
               const std::vector<uint16_t> &blockRows, STATUSINFO *lpStatus, const JOBSTEP &step) {
    uint32_t dwReply = 0;
    uint16_t hJob = VLKDLBEGIN_WRITE(path.c_str(), img.Header(), hOptions, &dwReply);
    if (hJob == 0)
        return -1;
    int32_t nTop = 0;
    size_t iBlock = 0;
    while (nTop < img.nHeight) {
        if (step)
            step(hJob, nTop);
        int32_t nRows = blockRows.empty() ? img.nHeight : blockRows[std::min(iBlock, blockRows.size() - 1)];
        ++iBlock;
        nRows = std::min(nRows, img.nHeight - nTop);
        // A stride must fit 16 bits: wider rows go one at a time.
        if (img.dwStride > 32767)
            nRows = 1;
        // The block's lowest row in memory is its bottom row in the image.
        const uint8_t *lpBlock = img.Row(nTop + nRows - 1);
        auto nStride = static_cast<int16_t>(img.dwStride > 32767 ? 0 : img.dwStride);
        int16_t nResult =
            VLKDLWRITE_BLOCK(hJob, static_cast<uint16_t>(nRows), nStride, lpBlock, lpStatus);
        if (nResult != 1)
            break;
        nTop += nRows;
    }
    if (step)
        step(hJob, nTop);
    return VLKDLEND_WRITE(hJob, 0);
}

