// The directory chain walk: header, then directory after directory to the last link.
#include "tiff/chain.h"

namespace {

uint16_t GetShort(const uint8_t *pb, uint16_t bIntel) {
    return static_cast<uint16_t>(bIntel ? pb[0] | pb[1] << 8 : pb[0] << 8 | pb[1]);
}

uint32_t GetLong(const uint8_t *pb, uint16_t bIntel) {
    const uint32_t dwLow = GetShort(pb + (bIntel ? 0 : 2), bIntel);
    const uint32_t dwHigh = GetShort(pb + (bIntel ? 2 : 0), bIntel);
    return dwHigh << 16 | dwLow;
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
    uint32_t lOffset = GetLong(abHeader + 4, pChain->bIntel);
    uint32_t lTortoise = lOffset, dwPower = 1, dwSteps = 0;
    while (lOffset != 0) {
        uint8_t abCount[2], abNext[4];
        if (lOffset < 8 || lOffset + uint64_t{2} > qwSize || !lpfnRead(lpContext, lOffset, abCount, 2))
            return false;
        uint64_t qwLink = lOffset + uint64_t{2} + 12u * GetShort(abCount, pChain->bIntel);
        if (qwLink + 4 > qwSize || !lpfnRead(lpContext, qwLink, abNext, 4))
            return false;
        pChain->lLinkPos = static_cast<uint32_t>(qwLink);
        lOffset = GetLong(abNext, pChain->bIntel);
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
