// Test support: a TIFF file's directory chain walked over its bytes alone, without libtiff, in
// either byte order, listing where every directory and every out-of-line value stands.
#pragma once

#include <cstdint>
#include <vector>

struct STOREDOFFSET {
    int iIfd;      // the directory's place in the chain, from 0
    uint16_t wTag; // the tag whose values stand there; 0 for the directory itself
    uint32_t dwOffset;
};

// The offsets in chain order, each directory before its values. False, with the offsets found
// so far, when the bytes are no TIFF file, an entry has a type unknown to TIFF 6.0, a directory
// or value lies past the end, or the chain loops.
bool WalkStoredOffsets(const std::vector<uint8_t> &abFile, std::vector<STOREDOFFSET> *pOffsets);
