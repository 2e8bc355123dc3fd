// LZW (TIFF Compression 5): the dictionary, the code writer and the strip and row steps. The
// dictionary is indexed directly by (prefix, byte), so each input byte costs one load.
#include "codecs/lzw.h"

#include <cstring>

namespace {

constexpr uint16_t kClearCode = 256;
constexpr uint16_t kEoiCode = 257;
constexpr uint16_t kFirstCode = 258;
constexpr uint16_t kMinCodeBits = 9;
constexpr uint16_t kMaxCodeBits = 12;
constexpr uint16_t kFullLimit = 4095; // at 12 bits, reaching this code forces a Clear
constexpr uint32_t kCodes = 4096;
constexpr uint32_t kPairSlots = 256 * 256; // strings of two bytes: a byte's code and a byte
constexpr uint32_t kEntriesPerClear = kFullLimit - kFirstCode; // 3837

// The bits of the code stream not yet stored as whole bytes: nBits of them, in the low bits of
// qwAcc, most significant first; pOut is where the first of them belongs.
struct LZWBITS {
    uint64_t qwAcc;
    uint32_t nBits;
    uint8_t *pOut;
};

// Takes up the partial byte that a previous step left at out.
inline LZWBITS LoadBits(uint8_t *out, const TIFFSTATE *state) {
    const uint32_t nUsed = 8u - state->wLzwFreeBits;
    return LZWBITS{nUsed == 0 ? 0u : uint64_t(out[0] >> state->wLzwFreeBits), nUsed, out};
}

inline void AddBits(LZWBITS *bits, uint32_t code, uint32_t width) {
    bits->qwAcc = (bits->qwAcc << width) | code;
    bits->nBits += width;
}

inline void StoreBigEndian32(uint8_t *p, uint32_t dwWord) {
    const uint8_t abWord[4] = {uint8_t(dwWord >> 24), uint8_t(dwWord >> 16), uint8_t(dwWord >> 8),
                               uint8_t(dwWord)};
    std::memcpy(p, abWord, sizeof abWord);
}

// Stores all pending bits (at most 32) as one big-endian word: the complete bytes, the new
// partial byte and zeros after it, so that the buffer stays zero past the fill point.
inline void FlushBits(LZWBITS *bits) {
    StoreBigEndian32(bits->pOut, uint32_t(bits->qwAcc << (32 - bits->nBits)));
    bits->pOut += bits->nBits >> 3;
    bits->nBits &= 7;
}

inline void StoreBits(const LZWBITS &bits, TIFFSTATE *state) {
    state->wLzwFreeBits = uint16_t(8 - bits.nBits);
}

inline LZWDICT *DictOf(const TIFFSTATE *state) { return static_cast<LZWDICT *>(state->lpLzwDict); }

} // namespace

struct LZWDICT {
    uint16_t awChild[kPairSlots + 256 * kCodes]; // the code of prefix + byte at LzwHash; 0: absent
    uint32_t adwSlot[kCodes]; // each entry's slot in awChild, so a Clear empties only those
};
static_assert(sizeof(LZWDICT) == (kPairSlots + 256 * kCodes) * 2 + kCodes * 4);
static_assert(kEntriesPerClear == 3837);

uint32_t SizeLzwDict() { return sizeof(LZWDICT); }

void LzwResetDict(LZWDICT *lpDict, uint16_t wNextCode) {
    for (uint32_t wCode = kFirstCode; wCode < wNextCode; ++wCode)
        lpDict->awChild[lpDict->adwSlot[wCode]] = 0;
}

// Strings of two bytes are looked up by every string, so they lie together, by prefix; longer
// ones lie by byte, where codes made close in time, and so read close in time, share lines.
// Both lookups touch few pages, which matters as much as the cache here (one form for all, by
// byte, was slower on the grey photo).
uint32_t LzwHash(uint16_t wPrefix, uint8_t bChar) {
    const uint32_t dwPair = uint32_t(wPrefix) << 8 | bChar;
    const uint32_t dwLonger = kPairSlots + (uint32_t(bChar) << 12 | wPrefix);
    return wPrefix < 256 ? dwPair : dwLonger;
}

uint16_t LzwLookup(const LZWDICT *lpDict, uint16_t wPrefix, uint8_t bChar) {
    return lpDict->awChild[LzwHash(wPrefix, bChar)];
}

void LzwInsert(LZWDICT *lpDict, uint16_t wPrefix, uint8_t bChar, uint16_t wCode) {
    const uint32_t dwSlot = LzwHash(wPrefix, bChar);
    lpDict->awChild[dwSlot] = wCode;
    lpDict->adwSlot[wCode] = dwSlot;
}

int32_t PutLzwCode(uint8_t *out, uint16_t code, TIFFSTATE *state) {
    LZWBITS bits = LoadBits(out, state);
    AddBits(&bits, code, state->wLzwCodeBits);
    FlushBits(&bits);
    StoreBits(bits, state);
    return int32_t(bits.pOut - out);
}

int32_t LzwClear(TIFFSTATE *state, uint8_t *out) {
    const int32_t nDone = PutLzwCode(out, kClearCode, state);
    LzwResetDict(DictOf(state), state->wLzwNextCode);
    state->wLzwCodeBits = kMinCodeBits;
    state->wLzwCodeLimit = 1u << kMinCodeBits;
    state->wLzwNextCode = kFirstCode;
    state->nLzwPrefix = -1;
    return nDone;
}

int32_t OpenStripLzw(TIFFSTATE *state, uint8_t *out) {
    state->wLzwCodeBits = kMinCodeBits;
    return LzwClear(state, out);
}

int32_t CloseStripLzw(TIFFSTATE *state, uint8_t *out) {
    // The final code and EndOfInformation share the width: closing adds no entry.
    LZWBITS bits = LoadBits(out, state);
    if (state->nLzwPrefix != -1)
        AddBits(&bits, uint16_t(state->nLzwPrefix), state->wLzwCodeBits);
    AddBits(&bits, kEoiCode, state->wLzwCodeBits);
    FlushBits(&bits);
    state->wLzwFreeBits = 8;
    return int32_t(bits.pOut - out) + 1; // the last byte counts even when it holds no bit
}

int32_t EncodeRowLzw(uint8_t *out, const uint8_t *row, int32_t count, TIFFSTATE *state) {
    if (count <= 0)
        return 0;
    LZWDICT *lpDict = DictOf(state);
    LZWBITS bits = LoadBits(out, state);
    int32_t i = 0;
    uint32_t wPrefix = uint16_t(state->nLzwPrefix);
    if (state->nLzwPrefix == -1)
        wPrefix = row[i++];
    // Held in locals: stores through the byte pointers could alias the record.
    uint32_t wNextCode = state->wLzwNextCode;
    uint32_t wCodeBits = state->wLzwCodeBits;
    uint32_t wCodeLimit = state->wLzwCodeLimit;
    for (; i < count; ++i) {
        const uint8_t bChar = row[i];
        // 32 bits wide: the next lookup takes it as it is loaded, with no widening to wait for.
        const uint32_t wFound = LzwLookup(lpDict, uint16_t(wPrefix), bChar);
        if (wFound != 0) {
            wPrefix = wFound;
            continue;
        }
        // Stored at once: waiting for 32 bits took a branch that mispredicted often.
        AddBits(&bits, wPrefix, wCodeBits);
        FlushBits(&bits);
        LzwInsert(lpDict, uint16_t(wPrefix), bChar, uint16_t(wNextCode));
        wPrefix = bChar;
        if (++wNextCode != wCodeLimit)
            continue;
        if (wCodeBits < kMaxCodeBits) {
            ++wCodeBits;
            wCodeLimit = wCodeBits == kMaxCodeBits ? kFullLimit : wCodeLimit * 2;
            continue;
        }
        // The code space is full: Clear at 12 bits; bChar stays pending in the fresh space.
        state->wLzwCodeBits = uint16_t(wCodeBits);
        state->wLzwNextCode = uint16_t(wNextCode);
        FlushBits(&bits);
        StoreBits(bits, state);
        bits.pOut += LzwClear(state, bits.pOut);
        bits = LoadBits(bits.pOut, state);
        wNextCode = state->wLzwNextCode;
        wCodeBits = state->wLzwCodeBits;
        wCodeLimit = state->wLzwCodeLimit;
    }
    state->nLzwPrefix = int16_t(wPrefix);
    state->wLzwNextCode = uint16_t(wNextCode);
    state->wLzwCodeBits = uint16_t(wCodeBits);
    state->wLzwCodeLimit = uint16_t(wCodeLimit);
    FlushBits(&bits);
    StoreBits(bits, state);
    return int32_t(bits.pOut - out);
}

uint32_t BoundRowLzw(uint32_t count) {
    // Every byte writes at most one code, a Clear follows at most every kEntriesPerClear
    // entries, each code is at most 12 bits, after up to 7 carried bits; the last word store
    // starts at the final partial byte and reaches 3 bytes past it.
    const uint32_t dwCodes = count + count / kEntriesPerClear + 1;
    return (7 + kMaxCodeBits * dwCodes) / 8 + 4;
}
