// The directory chain walk: header, then directory after directory to the last link.
#include "tiff/chain.h"

#include "tiff/byteorder.h"
#include "tiff/layout.h"

namespace {

// Bytes read at a directory that lies beyond what was read: its count, and its link too unless
// it has more than 42 entries (24 in a BigTIFF file); where directories follow one another
// closely (the small pages of a fax or a batch), as many bytes as hold several of them.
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
    if (qwPos > qwSize || dwBytes > qwSize - qwPos)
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

// The form of the file from its header, and the offset of its first directory: false for a
// header that is neither a classic one nor a BigTIFF one of 8-byte offsets. One read takes as
// much of either header as the file holds.
bool ReadHeader(CHAINREADPROC lpfnRead, void *lpContext, uint64_t qwSize, CHAININFO *pChain,
                uint64_t *pqwFirst) {
    uint8_t abHeader[kBigLayout.dwHeader];
    const uint32_t dwRead =
        qwSize < kBigLayout.dwHeader ? kClassicLayout.dwHeader : kBigLayout.dwHeader;
    if (qwSize < kClassicLayout.dwHeader || !lpfnRead(lpContext, 0, abHeader, dwRead))
        return false;
    if ((abHeader[0] != 'I' || abHeader[1] != 'I') && (abHeader[0] != 'M' || abHeader[1] != 'M'))
        return false;
    pChain->bIntel = abHeader[0] == 'I';
    const uint16_t wVersion = GetShort(abHeader + 2, pChain->bIntel);
    pChain->bBig = wVersion == kBigLayout.wVersion;
    const TIFFLAYOUT &layout = LayoutOf(pChain->bBig);
    if (wVersion != layout.wVersion || (!pChain->bBig && qwSize > 0xFFFFFFFFu))
        return false;
    // A BigTIFF header goes on with the offsets' size, 8, a reserved 0 and an 8-byte link.
    if (pChain->bBig &&
        (dwRead < layout.dwHeader || GetShort(abHeader + 4, pChain->bIntel) != layout.dwOffset ||
         GetShort(abHeader + 6, pChain->bIntel) != 0))
        return false;
    *pqwFirst = GetValue(abHeader + layout.dwFirstLink, layout.dwOffset, pChain->bIntel);
    pChain->qwLinkPos = layout.dwFirstLink;
    pChain->dwPages = 0;
    return true;
}

} // namespace

// Brent's cycle detection keeps the walk in constant memory for any number of pages.
bool WalkChain(CHAINREADPROC lpfnRead, void *lpContext, uint64_t qwSize, CHAININFO *pChain) {
    uint64_t qwOffset = 0;
    if (!ReadHeader(lpfnRead, lpContext, qwSize, pChain, &qwOffset))
        return false;
    const TIFFLAYOUT &layout = LayoutOf(pChain->bBig);
    uint64_t qwTortoise = qwOffset;
    uint32_t dwPower = 1, dwSteps = 0;
    uint64_t qwGap = kFarBytes; // between the last two directories
    WINDOW win{};
    while (qwOffset != 0) {
        if (qwOffset < layout.dwHeader)
            return false;
        const uint32_t dwRead = qwGap < kFarBytes / 4 ? kFarBytes : kNearBytes;
        const uint8_t *lpCount =
            BytesAt(lpfnRead, lpContext, qwSize, &win, qwOffset, layout.dwCount, dwRead);
        // The format asks for one entry at least, and readers stop at a directory of none: a
        // page linked from it would never be reached. A count whose entries cannot fit in the
        // file breaks the chain before its size is reckoned, which could wrap.
        const uint64_t qwEntries =
            lpCount != nullptr ? GetValue(lpCount, layout.dwCount, pChain->bIntel) : 0;
        if (qwEntries == 0 || qwEntries > (qwSize - qwOffset) / layout.dwEntry)
            return false;
        const uint64_t qwLink = qwOffset + layout.dwCount + layout.dwEntry * qwEntries;
        const uint8_t *lpNext =
            BytesAt(lpfnRead, lpContext, qwSize, &win, qwLink, layout.dwOffset, layout.dwOffset);
        if (lpNext == nullptr)
            return false;
        pChain->qwLinkPos = qwLink;
        ++pChain->dwPages;
        const uint64_t qwLast = qwOffset;
        qwOffset = GetValue(lpNext, layout.dwOffset, pChain->bIntel);
        qwGap = qwOffset > qwLast ? qwOffset - qwLast : kFarBytes;
        if (qwOffset != 0 && qwOffset == qwTortoise)
            return false;
        if (++dwSteps == dwPower) {
            qwTortoise = qwOffset;
            dwPower *= 2;
            dwSteps = 0;
        }
    }
    return true;
}
