// The directory chain walk: header, then directory after directory to the last link.
#include "tiff/chain.h"

#include "tiff/byteorder.h"

namespace {

// Bytes read at a directory that lies beyond what was read: its count, and its link too unless
// it has more than 42 entries; where directories follow one another closely (the small pages of
// a fax or a batch), as many bytes as hold several of them.
constexpr uint32_t kNearBytes = 512;
constexpr uint32_t kFarBytes = 16 * 1024;

// The bytes of the file read last, which the next directories are looked for in first.
struct WINDOW {
    uint8_t ab[kFarBytes];
    uint64_t qwAt;
    uint32_t dwBytes;
};

// The dwBytes at qwPos, from the window, or read into it with at least dwRead bytes (fewer at
// the file's end); null when they lie outside the file or cannot be read.
const uint8_t *BytesAt(CHAINREADPROC lpfnRead, void *lpContext, uint64_t qwSize, WINDOW *pWin,
                       uint64_t qwPos, uint32_t dwBytes, uint32_t dwRead) {
    if (qwPos + dwBytes > qwSize)
        return nullptr;
    if (qwPos >= pWin->qwAt && qwPos + dwBytes <= pWin->qwAt + pWin->dwBytes)
        return pWin->ab + (qwPos - pWin->qwAt);
    const uint64_t qwLeft = qwSize - qwPos;
    const uint32_t dwWant = dwRead > dwBytes ? dwRead : dwBytes;
    const uint32_t dwTake = qwLeft < dwWant ? static_cast<uint32_t>(qwLeft) : dwWant;
    pWin->qwAt = qwPos;
    pWin->dwBytes = 0;
    if (!lpfnRead(lpContext, qwPos, pWin->ab, dwTake))
        return nullptr;
    pWin->dwBytes = dwTake;
    return pWin->ab;
}

} // namespace

// Brent's cycle detection keeps the walk in constant memory for any number of pages.
bool WalkChain(CHAINREADPROC lpfnRead, void *lpContext, uint64_t qwSize, CHAININFO *pChain) {
    uint8_t abHeader[8];
    if (qwSize < 8 || qwSize > 0xFFFFFFFFu || !lpfnRead(lpContext, 0, abHeader, 8))
        return false;
    if ((abHeader[0] != 'I' || abHeader[1] != 'I') && (abHeader[0] != 'M' || abHeader[1] != 'M'))
        return false;
    pChain->bIntel = abHeader[0] == 'I';
    if (GetShort(abHeader + 2, pChain->bIntel) != 42)
        return false;
    pChain->lLinkPos = 4;
    pChain->dwPages = 0;
    uint32_t lOffset = GetLong(abHeader + 4, pChain->bIntel);
    uint32_t lTortoise = lOffset, dwPower = 1, dwSteps = 0;
    uint64_t qwGap = kFarBytes; // between the last two directories
    WINDOW win{};
    while (lOffset != 0) {
        if (lOffset < 8)
            return false;
        const uint32_t dwRead = qwGap < kFarBytes / 4 ? kFarBytes : kNearBytes;
        const uint8_t *lpCount = BytesAt(lpfnRead, lpContext, qwSize, &win, lOffset, 2, dwRead);
        // The format asks for one entry at least, and readers stop at a directory of none: a
        // page linked from it would never be reached.
        const uint16_t wEntries = lpCount != nullptr ? GetShort(lpCount, pChain->bIntel) : 0;
        if (wEntries == 0)
            return false;
        const uint64_t qwLink = lOffset + 2 + 12u * uint64_t{wEntries};
        const uint8_t *lpNext = BytesAt(lpfnRead, lpContext, qwSize, &win, qwLink, 4, 4);
        if (lpNext == nullptr)
            return false;
        pChain->lLinkPos = static_cast<uint32_t>(qwLink);
        ++pChain->dwPages;
        const uint32_t lLast = lOffset;
        lOffset = GetLong(lpNext, pChain->bIntel);
        qwGap = lOffset > lLast ? lOffset - lLast : kFarBytes;
        if (lOffset != 0 && lOffset == lTortoise)
            return false;
        if (++dwSteps == dwPower) {
            lTortoise = lOffset;
            dwPower *= 2;
            dwSteps = 0;
        }
    }
    return true;
}
