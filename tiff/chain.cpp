// The directory chain walk: header, then directory after directory to the last link.
#include "tiff/chain.h"

#include "tiff/byteorder.h"

namespace {

// Bytes read at each directory: its count, and its link too unless the directory has more
// than 42 entries, in one read.
constexpr uint32_t kWindowBytes = 512;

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
    uint32_t lOffset = GetLong(abHeader + 4, pChain->bIntel);
    uint32_t lTortoise = lOffset, dwPower = 1, dwSteps = 0;
    while (lOffset != 0) {
        uint8_t abWindow[kWindowBytes], abNext[4];
        if (lOffset < 8 || lOffset + uint64_t{2} > qwSize)
            return false;
        const uint64_t qwWindow = qwSize - lOffset < kWindowBytes ? qwSize - lOffset : kWindowBytes;
        if (!lpfnRead(lpContext, lOffset, abWindow, static_cast<uint32_t>(qwWindow)))
            return false;
        // The format asks for one entry at least, and readers stop at a directory of none: a
        // page linked from it would never be reached.
        const uint16_t wEntries = GetShort(abWindow, pChain->bIntel);
        if (wEntries == 0)
            return false;
        const uint32_t dwLinkAt = 2 + 12u * wEntries;
        const uint64_t qwLink = lOffset + uint64_t{dwLinkAt};
        if (qwLink + 4 > qwSize)
            return false;
        const bool bInWindow = dwLinkAt + 4 <= qwWindow;
        if (!bInWindow && !lpfnRead(lpContext, qwLink, abNext, 4))
            return false;
        const uint8_t *lpNext = bInWindow ? abWindow + dwLinkAt : abNext;
        pChain->lLinkPos = static_cast<uint32_t>(qwLink);
        lOffset = GetLong(lpNext, pChain->bIntel);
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
