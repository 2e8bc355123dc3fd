// The walk along a TIFF file's directory chain to its last link, trusting no offset. Pure
// logic over a read callback, so that any program that appends pages (the filter, the host's
// take-back of its pages) finds the same link the same way.
#pragma once

#include <cstdint>

// Reads dwBytes at qwPos into lpBuffer: true when all of them were read.
using CHAINREADPROC = bool (*)(void *lpContext, uint64_t qwPos, void *lpBuffer, uint32_t dwBytes);

// Where a new page goes: the file's byte order and the link field that will point to it, and
// the pages before it.
struct CHAININFO {
    uint16_t bIntel;
    uint32_t lLinkPos;
    uint32_t dwPages;
};

// Follows the chain of a file of qwSize bytes: every directory must lie wholly inside the
// file, past the header, and the chain must not come back on itself. False for a file that is
// no classic TIFF file or whose chain breaks.
bool WalkChain(CHAINREADPROC lpfnRead, void *lpContext, uint64_t qwSize, CHAININFO *pChain);
