// Test support: a TIFF file's directory chain walked over its bytes alone, without libtiff, in
// either byte order and in classic and BigTIFF files (8-byte counts, offsets and links), listing
// where every directory and every out-of-line value stands, and reading an entry's numbers.
#pragma once

#include <cstdint>
#include <vector>

struct STOREDOFFSET {
    int iIfd;      // the directory's place in the chain, from 0
    uint16_t wTag; // the tag whose values stand there; 0 for the directory itself
    uint64_t qwOffset;
};

// Whether the bytes begin with a BigTIFF header (version 43, offsets of 8 bytes).
bool IsBigTiff(const std::vector<uint8_t> &abFile);
// The directory offsets in chain order. True with none for bytes that begin with no TIFF header;
// false, with the directories found so far, when a directory or link lies past the end or the
// chain loops.
bool WalkDirectoryChain(const std::vector<uint8_t> &abFile, std::vector<uint64_t> *pChain);
// The offsets in chain order, each directory before its values. False, with the offsets found
// so far, when the bytes are no TIFF file, an entry has a type unknown to TIFF and BigTIFF, a
// directory or value lies past the end, or the chain loops.
bool WalkStoredOffsets(const std::vector<uint8_t> &abFile, std::vector<STOREDOFFSET> *pOffsets);
// The values of the tag in the directory at qwIfd, as numbers of its type (BYTE, SHORT, LONG or
// LONG8), and that type in *pwType when given: empty when the directory has no such entry, or its
// values lie past the end.
std::vector<uint64_t> ReadTagNumbers(const std::vector<uint8_t> &abFile, uint64_t qwIfd,
                                     uint16_t wTag, uint16_t *pwType = nullptr);
