// LZW (TIFF Compression 5): the dictionary, the code writer and the strip and row steps. The
// dictionary is indexed directly by (prefix, byte), so each input byte costs one load; two loops,
// one that branches on each lookup and one that does not, give the same codes.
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

} // namespace

struct LZWDICT {
    uint16_t awChild[kPairSlots + 256 * kCodes]; // the code of prefix + byte at LzwHash; 0: absent
    uint32_t adwSlot[kCodes]; // each entry's slot in awChild, so a Clear empties only those
};
static_assert(sizeof(LZWDICT) == (kPairSlots + 256 * kCodes) * 2 + kCodes * 4);
static_assert(kEntriesPerClear == 3837);

namespace {

// The code stream's latest bits, in the low bits of qwAcc, and dwPos, the bits written so far
// counted from the first bit of the byte at pBase (whose earlier bits a previous step wrote).
struct LZWBITS {
    uint64_t qwAcc;
    uint32_t dwPos;
    uint8_t *pBase;
};

// Takes up the partial byte that a previous step left at out.
inline LZWBITS LoadBits(uint8_t *out, const TIFFSTATE *state) {
    const uint32_t nUsed = 8u - state->wLzwFreeBits;
    return LZWBITS{nUsed == 0 ? 0u : uint64_t(out[0] >> state->wLzwFreeBits), nUsed, out};
}

inline void StoreBigEndian32(uint8_t *p, uint32_t dwWord) {
    const uint8_t abWord[4] = {uint8_t(dwWord >> 24), uint8_t(dwWord >> 16), uint8_t(dwWord >> 8),
                               uint8_t(dwWord)};
    std::memcpy(p, abWord, sizeof abWord);
}

// Appends a code of width bits (0 bits appends nothing) and stores, as one big-endian word, the
// bits from the start of the current byte on, with zeros after them, so that the buffer stays
// zero past the fill point. At most 7 carried bits and 24 new ones: they always fit the word.
inline void PutBits(LZWBITS *bits, uint32_t code, uint32_t width) {
    bits->qwAcc = bits->qwAcc << width | code;
    const uint32_t nSpan = (bits->dwPos & 7) + width;
    StoreBigEndian32(bits->pBase + (bits->dwPos >> 3), uint32_t(bits->qwAcc << (32 - nSpan)));
    bits->dwPos += width;
}

// Records the partial byte's use; returns the bytes completed from pBase.
inline int32_t StoreBits(const LZWBITS &bits, TIFFSTATE *state) {
    state->wLzwFreeBits = uint16_t(8 - (bits.dwPos & 7));
    return int32_t(bits.dwPos >> 3);
}

inline LZWDICT *DictOf(const TIFFSTATE *state) { return static_cast<LZWDICT *>(state->lpLzwDict); }

inline uint32_t PairSlot(uint32_t wPrefix, uint32_t bChar) { return wPrefix << 8 | bChar; }
inline uint32_t LongerSlot(uint32_t wPrefix, uint32_t bChar) {
    return kPairSlots + (bChar << 12 | wPrefix);
}

// The coding of a row while a loop runs, held in locals: stores through the byte pointers could
// alias the record.
struct LZWRUN {
    LZWBITS bits;
    uint32_t wPrefix; // code of the pending string
    uint32_t wNextCode;
    uint32_t wCodeBits;
    uint32_t wCodeLimit;
};

inline LZWRUN LoadRun(uint8_t *out, const TIFFSTATE *state) {
    return LZWRUN{LoadBits(out, state), uint16_t(state->nLzwPrefix), state->wLzwNextCode,
                  state->wLzwCodeBits, state->wLzwCodeLimit};
}

// Returns the bytes completed.
inline int32_t SaveRun(const LZWRUN &run, TIFFSTATE *state) {
    state->nLzwPrefix = int16_t(run.wPrefix);
    state->wLzwNextCode = uint16_t(run.wNextCode);
    state->wLzwCodeBits = uint16_t(run.wCodeBits);
    state->wLzwCodeLimit = uint16_t(run.wCodeLimit);
    return StoreBits(run.bits, state);
}

// Called when wNextCode reaches wCodeLimit: the codes grow a bit, or, at 12 bits, the code space
// is full (false) and a Clear must follow.
inline bool WidenCodes(LZWRUN *run) {
    if (run->wCodeBits == kMaxCodeBits)
        return false;
    ++run->wCodeBits;
    run->wCodeLimit = run->wCodeBits == kMaxCodeBits ? kFullLimit : run->wCodeLimit * 2;
    return true;
}

void ClearCodes(LZWRUN *run, LZWDICT *lpDict) {
    PutBits(&run->bits, kClearCode, run->wCodeBits);
    LzwResetDict(lpDict, uint16_t(run->wNextCode));
    run->wCodeBits = kMinCodeBits;
    run->wCodeLimit = 1u << kMinCodeBits;
    run->wNextCode = kFirstCode;
}

// Codes the bytes from row up to end, or up to the byte whose entry fills the code space;
// returns where it stopped. A string ends on a branch, which costs little where the processor
// foresees the ends and a flushed pipeline per string where it cannot.
const uint8_t *CodeBranching(LZWRUN *run, LZWDICT *lpDict, const uint8_t *row,
                             const uint8_t *end) {
    LZWRUN r = *run;
    while (row < end) {
        const uint8_t bChar = *row++;
        // 32 bits wide: the next lookup takes it as it is loaded, with no widening to wait for.
        const uint32_t wFound = LzwLookup(lpDict, uint16_t(r.wPrefix), bChar);
        if (wFound != 0) {
            r.wPrefix = wFound;
            continue;
        }
        PutBits(&r.bits, r.wPrefix, r.wCodeBits);
        LzwInsert(lpDict, uint16_t(r.wPrefix), bChar, uint16_t(r.wNextCode));
        r.wPrefix = bChar;
        if (++r.wNextCode == r.wCodeLimit && !WidenCodes(&r))
            break;
    }
    *run = r;
    return row;
}

// The slot of the next lookup, taken without a branch: after a miss (wFound is 0) the pair of
// this byte and the next, after a hit the longer string; *pdwMiss becomes all ones on a miss.
// Written out for x86-64 because compilers turn the plain conditional back into the branch.
inline uint32_t ChooseNextSlot(uint32_t wFound, uint32_t dwPair, uint32_t dwLonger,
                               uint32_t *pdwMiss) {
#if defined(__x86_64__)
    uint32_t dwMiss;
    asm("cmp $1, %[found]\n\t"
        "sbb %[miss], %[miss]\n\t"
        "cmovc %[pair], %[slot]"
        : [slot] "+r"(dwLonger), [miss] "=&r"(dwMiss)
        : [found] "r"(wFound), [pair] "r"(dwPair)
        : "cc");
    *pdwMiss = dwMiss;
    return dwLonger;
#else
    *pdwMiss = 0u - uint32_t(wFound == 0);
    return dwLonger ^ ((dwLonger ^ dwPair) & *pdwMiss);
#endif
}

// The same codes as CodeBranching, with every step done for every byte and masked where it does
// not apply, so that nothing waits on a guess; each byte costs one lookup's latency and a few
// operations. Stops one byte short of end, as each step reads the next byte.
const uint8_t *CodeSelecting(LZWRUN *run, LZWDICT *lpDict, const uint8_t *row,
                             const uint8_t *end) {
    LZWRUN r = *run;
    uint32_t dwSlot = LzwHash(uint16_t(r.wPrefix), row[0]);
    while (end - row >= 2) {
        const uint32_t bChar = row[0], bNext = row[1];
        ++row;
        const uint32_t wFound = lpDict->awChild[dwSlot];
        uint32_t dwMiss;
        const uint32_t dwNextSlot =
            ChooseNextSlot(wFound, PairSlot(bChar, bNext), LongerSlot(wFound, bNext), &dwMiss);
        PutBits(&r.bits, r.wPrefix & dwMiss, r.wCodeBits & dwMiss);
        // On a hit the first store writes back the code found, and the second fills the slot
        // record of an entry not made yet, which making it overwrites.
        lpDict->awChild[dwSlot] = uint16_t(wFound | (r.wNextCode & dwMiss));
        lpDict->adwSlot[r.wNextCode] = dwSlot;
        r.wNextCode -= dwMiss; // one more on a miss
        r.wPrefix = wFound | (bChar & dwMiss);
        dwSlot = dwNextSlot;
        if (r.wNextCode == r.wCodeLimit && !WidenCodes(&r))
            break;
    }
    *run = r;
    return row;
}

} // namespace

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
    return wPrefix < 256 ? PairSlot(wPrefix, bChar) : LongerSlot(wPrefix, bChar);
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
    PutBits(&bits, code, state->wLzwCodeBits);
    return StoreBits(bits, state);
}

int32_t LzwClear(TIFFSTATE *state, uint8_t *out) {
    LZWRUN run = LoadRun(out, state);
    ClearCodes(&run, DictOf(state));
    const int32_t nDone = SaveRun(run, state);
    state->nLzwPrefix = -1;
    return nDone;
}

int32_t OpenStripLzw(TIFFSTATE *state, uint8_t *out) {
    state->wLzwCodeBits = kMinCodeBits;
    return LzwClear(state, out);
}

int32_t CloseStripLzw(TIFFSTATE *state, uint8_t *out) {
    // The final code and EndOfInformation share the width: closing adds no entry. Both go out
    // as one code of twice the width, in one word store.
    LZWBITS bits = LoadBits(out, state);
    const uint32_t width = state->wLzwCodeBits;
    if (state->nLzwPrefix != -1)
        PutBits(&bits, uint32_t(uint16_t(state->nLzwPrefix)) << width | kEoiCode, 2 * width);
    else
        PutBits(&bits, kEoiCode, width);
    state->wLzwFreeBits = 8;
    return int32_t(bits.dwPos >> 3) + 1; // the last byte counts even when it holds no bit
}

int32_t EncodeRowLzw(uint8_t *out, const uint8_t *row, int32_t count, TIFFSTATE *state) {
    if (count <= 0)
        return 0;
    LZWDICT *lpDict = DictOf(state);
    const uint8_t *end = row + count;
    LZWRUN run = LoadRun(out, state);
    if (state->nLzwPrefix == -1)
        run.wPrefix = *row++;
    const bool bSelecting = state->wLzwLoop == LZW_SELECTING;
    while (row < end) {
        row = bSelecting && end - row >= 2 ? CodeSelecting(&run, lpDict, row, end)
                                           : CodeBranching(&run, lpDict, row, end);
        // The code space is full: Clear at 12 bits; the last byte stays pending in the new space.
        if (run.wNextCode == kFullLimit)
            ClearCodes(&run, lpDict);
    }
    return SaveRun(run, state);
}

uint32_t BoundRowLzw(uint32_t count) {
    // Every byte writes at most one code, a Clear follows at most every kEntriesPerClear
    // entries, each code is at most 12 bits, after up to 7 carried bits; the last word store
    // starts at the final partial byte and reaches 3 bytes past it.
    const uint32_t dwCodes = count + count / kEntriesPerClear + 1;
    return (7 + kMaxCodeBits * dwCodes) / 8 + 4;
}
