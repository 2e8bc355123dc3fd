// The walk along a TIFF file's directory chain to its last link, trusting no offset, in classic
// files and BigTIFF files alike. Pure logic over a read callback, so that any program that
// appends pages finds the same link the same way.
#pragma once

#include <cstdint>

// Reads dwBytes at qwPos into lpBuffer: true when all of them were read.
using CHAINREADPROC = bool (*)(void *lpContext, uint64_t qwPos, void *lpBuffer, uint32_t dwBytes);

// Where a new page goes: the file's byte order and form, the link field that will point to it,
// and the pages before it.
struct CHAININFO {
    uint16_t bIntel;
    uint16_t bBig; // 1 for a BigTIFF file, whose links are 8 bytes
    uint64_t qwLinkPos;
    uint32_t dwPages;
};

// Follows the chain of a file of qwSize bytes: every directory must lie wholly inside the
// file, past the header, and the chain must not come back on itself. False for a file that is
// no TIFF file (classic, or BigTIFF with 8-byte offsets) or whose chain breaks.
bool WalkChain(CHAINREADPROC lpfnRead, void *lpContext, uint64_t qwSize, CHAININFO *pChain);
