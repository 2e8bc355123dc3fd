// LZW (TIFF Compression 5): the coder's record, the dictionary, the strip and row steps and
// their table entry. The dictionary is indexed directly by (prefix, byte), so each input byte
// costs one load; two loops, one that branches on each lookup and one that does not, give the
// same codes, which go out in batches after them.
#include "codecs/lzw.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "codecs/bits.h"
#include "codecs/pixels.h"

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

struct LZWDICT {
    // The code of prefix + byte at LzwHash, 0 where absent; last, the slot no lookup reads.
    uint16_t awChild[kPairSlots + 256 * kCodes + 1];
    uint32_t adwSlot[kCodes]; // each entry's slot in awChild, so a Clear empties only those
};
constexpr uint32_t kSpareSlot = kPairSlots + 256 * kCodes; // the slot no lookup reads
static_assert(kEntriesPerClear == 3837);

// The dictionary comes from calloc: its pages stay untouched, and out of the resident set,
// until the strings of an image reach them. A coder's dictionary, emptied, is kept for the next
// coder: the pages it touched are then mapped already, which spares the first strips of every
// job (and of every worker of a job that codes strips at once) a page fault per page.
constexpr uint32_t kSpareDicts = 64;
std::mutex mtxSpareDicts;
LZWDICT *aSpareDicts[kSpareDicts];
uint32_t nSpareDicts = 0;

LZWDICT *TakeDict() {
    {
        std::lock_guard<std::mutex> lock(mtxSpareDicts);
        if (nSpareDicts > 0)
            return aSpareDicts[--nSpareDicts];
    }
    return static_cast<LZWDICT *>(std::calloc(1, sizeof(LZWDICT)));
}

// Takes an empty dictionary back.
void GiveBackDict(LZWDICT *lpDict) {
    if (lpDict == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mtxSpareDicts);
        if (nSpareDicts < kSpareDicts) {
            aSpareDicts[nSpareDicts++] = lpDict;
            return;
        }
    }
    std::free(lpDict);
}

// The kept dictionaries, taken out of the pool all at once.
uint32_t TakeSpareDicts(LZWDICT **alpDicts) {
    std::lock_guard<std::mutex> lock(mtxSpareDicts);
    const uint32_t nTaken = nSpareDicts;
    std::copy_n(aSpareDicts, nTaken, alpDicts);
    nSpareDicts = 0;
    return nTaken;
}

// One coder: its dictionary and code state, the pending bits of the byte not yet complete, and
// the loop for the next bytes.
struct LZWCODER {
    std::unique_ptr<LZWDICT, void (*)(LZWDICT *)> lpDict{nullptr, GiveBackDict};
    std::unique_ptr<uint8_t[]> lpSwapped; // a 24-bit row in red-green-blue order
    std::unique_ptr<uint8_t[]> lpDiffs;   // a row differenced for the predictor
    CODERSHAPE shape{};
    uint16_t wLzwNextCode = kFirstCode; // code of the next dictionary entry
    int16_t nLzwPrefix = -1;            // code of the pending string; -1 = none
    uint16_t wLzwCodeBits = kMinCodeBits;
    uint16_t wLzwCodeLimit = 1u << kMinCodeBits; // next code at which the width grows (4095: Clear)
    PENDINGBITS pending{0, 0};
    uint16_t wLzwLoop = LZW_BRANCHING; // LZWLOOP: the loop that codes the next bytes
#if VAVEVAR_TEST_HOOKS
    bool bFixedLoop = false; // ForceLzwLoop fixed wLzwLoop: the bytes do not choose it
#endif
};

LZWCODER *CoderOf(void *lpCoder) { return static_cast<LZWCODER *>(lpCoder); }

// Whether a test fixed the loop; without the test hooks the bytes always choose it.
#if VAVEVAR_TEST_HOOKS
bool IsLoopFixed(const LZWCODER *c) { return c->bFixedLoop; }
#else
constexpr bool IsLoopFixed(const LZWCODER *) { return false; }
#endif

inline uint32_t PairSlot(uint32_t wPrefix, uint32_t bChar) { return wPrefix << 8 | bChar; }
inline uint32_t LongerSlot(uint32_t wPrefix, uint32_t bChar) {
    return kPairSlots + (bChar << 12 | wPrefix);
}

// Strings of two bytes are looked up by every string, so they lie together, by prefix; longer
// ones lie by byte, where codes made close in time, and so read close in time, share lines.
// Both lookups touch few pages, which matters as much as the cache here.
inline uint32_t LzwHash(uint16_t wPrefix, uint8_t bChar) {
    return wPrefix < 256 ? PairSlot(wPrefix, bChar) : LongerSlot(wPrefix, bChar);
}

// The code of the string prefix + byte, or 0 when the dictionary does not hold it.
inline uint16_t LzwLookup(const LZWDICT *lpDict, uint16_t wPrefix, uint8_t bChar) {
    return lpDict->awChild[LzwHash(wPrefix, bChar)];
}

// Adds the string prefix + byte with its code; codes come in order from 258 after each reset.
inline void LzwInsert(LZWDICT *lpDict, uint16_t wPrefix, uint8_t bChar, uint16_t wCode) {
    const uint32_t dwSlot = LzwHash(wPrefix, bChar);
    lpDict->awChild[dwSlot] = wCode;
    lpDict->adwSlot[wCode] = dwSlot;
}

// Empties the dictionary, clearing only the entries made since it was last emptied: the codes
// from 258 up to wNextCode.
void LzwResetDict(LZWDICT *lpDict, uint16_t wNextCode) {
    for (uint32_t wCode = kFirstCode; wCode < wNextCode; ++wCode)
        lpDict->awChild[lpDict->adwSlot[wCode]] = 0;
}

// The codes of the strings that a loop ended, written after it, all of one width: the bit
// writer's steps would otherwise stand in the loop on every string, or, in the branch-free loop,
// on every byte. That loop stores a code on every byte and counts it only where a string ended.
constexpr uint32_t kBatchBytes = 1024; // the bytes a loop codes at most before its codes go out
struct CODELIST {
    uint16_t awCode[kBatchBytes + 1]; // one past the bytes: the store of the batch's last byte
    uint32_t nCodes;
};

// The listed codes, four to a word store.
void PutCodes(CODEBITS &bits, const CODELIST &list, uint32_t width) {
    const uint16_t *awCode = list.awCode;
    uint32_t i = 0;
    for (; i + 4 <= list.nCodes; i += 4) {
        const uint64_t qwFour = uint64_t{awCode[i]} << (3 * width) |
                                uint64_t{awCode[i + 1]} << (2 * width) |
                                uint64_t{awCode[i + 2]} << width | awCode[i + 3];
        PutLowBits64(bits, qwFour, 4 * width);
    }
    for (; i < list.nCodes; ++i)
        PutLowBits(bits, awCode[i], width);
}

// The coding of a row while a loop runs, held in locals: stores through the byte pointers could
// alias the record.
struct LZWRUN {
    CODEBITS bits;
    uint32_t wPrefix; // code of the pending string
    uint32_t wNextCode;
    uint32_t wCodeBits;
    uint32_t wCodeLimit;
};

inline LZWRUN LoadRun(uint8_t *out, const LZWCODER *lpCoder) {
    return LZWRUN{ResumeCodeBits(out, lpCoder->pending), uint16_t(lpCoder->nLzwPrefix),
                  lpCoder->wLzwNextCode, lpCoder->wLzwCodeBits, lpCoder->wLzwCodeLimit};
}

// Returns the bytes completed.
inline uint32_t SaveRun(const LZWRUN &run, const uint8_t *out, LZWCODER *lpCoder) {
    lpCoder->nLzwPrefix = int16_t(run.wPrefix);
    lpCoder->wLzwNextCode = uint16_t(run.wNextCode);
    lpCoder->wLzwCodeBits = uint16_t(run.wCodeBits);
    lpCoder->wLzwCodeLimit = uint16_t(run.wCodeLimit);
    return KeepCodeBits(run.bits, out, lpCoder->pending);
}

// Called when wNextCode reaches wCodeLimit, after the codes so far went out: the codes grow a
// bit, or, at 12 bits, the code space is full (false) and a Clear must follow.
inline bool WidenCodes(LZWRUN *run) {
    if (run->wCodeBits == kMaxCodeBits)
        return false;
    ++run->wCodeBits;
    run->wCodeLimit = run->wCodeBits == kMaxCodeBits ? kFullLimit : run->wCodeLimit * 2;
    return true;
}

void ClearCodes(LZWRUN *run, LZWDICT *lpDict) {
    PutLowBits(run->bits, kClearCode, run->wCodeBits);
    LzwResetDict(lpDict, uint16_t(run->wNextCode));
    run->wCodeBits = kMinCodeBits;
    run->wCodeLimit = 1u << kMinCodeBits;
    run->wNextCode = kFirstCode;
}

// Codes the bytes from row up to end, or up to the byte whose entry takes the codes to their
// next width, listing the codes in place of any listed before; returns where it stopped. A
// string ends on a branch, which costs little where the processor foresees the ends and a
// flushed pipeline per string where it cannot.
const uint8_t *CodeBranching(LZWRUN *run, LZWDICT *lpDict, const uint8_t *row,
                             const uint8_t *end, CODELIST *list) {
    LZWRUN r = *run;
    uint32_t nCodes = 0;
    while (row < end) {
        const uint8_t bChar = *row++;
        // 32 bits wide: the next lookup takes it as it is loaded, with no widening to wait for.
        const uint32_t wFound = LzwLookup(lpDict, uint16_t(r.wPrefix), bChar);
        if (wFound != 0) {
            r.wPrefix = wFound;
            continue;
        }
        list->awCode[nCodes++] = uint16_t(r.wPrefix);
        LzwInsert(lpDict, uint16_t(r.wPrefix), bChar, uint16_t(r.wNextCode));
        r.wPrefix = bChar;
        if (++r.wNextCode == r.wCodeLimit)
            break;
    }
    list->nCodes = nCodes;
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

// dwIfMiss where dwMiss is all ones, else dwElse; without a branch, as above.
inline uint32_t SelectOnMiss(uint32_t dwMiss, uint32_t dwIfMiss, uint32_t dwElse) {
#if defined(__x86_64__)
    asm("test %[miss], %[miss]\n\t"
        "cmovnz %[ifmiss], %[value]"
        : [value] "+r"(dwElse)
        : [miss] "r"(dwMiss), [ifmiss] "r"(dwIfMiss)
        : "cc");
    return dwElse;
#else
    return dwElse ^ ((dwElse ^ dwIfMiss) & dwMiss);
#endif
}

// The same codes as CodeBranching, with every step done for every byte and masked where it does
// not apply, so that nothing waits on a guess; each byte costs one lookup's latency and a few
// operations. Stops at end, which must be before the last byte, as each step reads the next;
// lists the codes as CodeBranching does.
const uint8_t *CodeSelecting(LZWRUN *run, LZWDICT *lpDict, const uint8_t *row,
                             const uint8_t *end, CODELIST *list) {
    LZWRUN r = *run;
    uint32_t nCodes = 0;
    uint32_t dwSlot = LzwHash(uint16_t(r.wPrefix), row[0]);
    while (row < end) {
        const uint32_t bChar = row[0], bNext = row[1];
        ++row;
        const uint32_t wFound = lpDict->awChild[dwSlot];
        uint32_t dwMiss;
        const uint32_t dwNextSlot =
            ChooseNextSlot(wFound, PairSlot(bChar, bNext), LongerSlot(wFound, bNext), &dwMiss);
        list->awCode[nCodes] = uint16_t(r.wPrefix);
        nCodes -= dwMiss; // kept on a miss
        // A hit makes no entry, so its store goes to the spare slot, where no lookup waits on
        // it; the slot record of an entry not made yet is overwritten when it is made.
        lpDict->awChild[SelectOnMiss(dwMiss, dwSlot, kSpareSlot)] = uint16_t(r.wNextCode);
        lpDict->adwSlot[r.wNextCode] = dwSlot;
        r.wNextCode -= dwMiss; // one more on a miss
        r.wPrefix = wFound | (bChar & dwMiss);
        dwSlot = dwNextSlot;
        if (r.wNextCode == r.wCodeLimit)
            break;
    }
    list->nCodes = nCodes;
    *run = r;
    return row;
}

// The loop for the bytes after dwBytes bytes in which dwCodes strings ended. Neighbouring rows
// are much alike, so the share of bytes that end a string carries over. Where strings run long
// (16 bytes and more) the branch almost always finds the string and is foreseen; where most bytes end one it almost
// always misses, is foreseen too, and the pair lookups after a miss do not wait on the load
// before them. In between, string ends come at lengths the processor cannot guess, each one
// flushes the branching loop's pipeline, and the branch-free loop's flat cost per byte is less.
LZWLOOP ChooseLzwLoop(uint32_t dwCodes, uint32_t dwBytes) {
    const uint64_t qwShare16 = uint64_t{dwCodes} * 16; // the share, in sixteenths of dwBytes
    const bool bUnforeseen =
        qwShare16 >= dwBytes && qwShare16 < uint64_t{dwBytes} * 7;
    return bUnforeseen ? LZW_SELECTING : LZW_BRANCHING;
}

// Writes Clear and restarts the code space and the dictionary at 9 bits; returns the bytes
// completed.
uint32_t OpenStrip(void *lpCoder, CODEROUT out) {
    LZWCODER *c = CoderOf(lpCoder);
    c->wLzwCodeBits = kMinCodeBits;
    LZWRUN run = LoadRun(out.data(), c);
    ClearCodes(&run, c->lpDict.get());
    const uint32_t dwDone = SaveRun(run, out.data(), c);
    c->nLzwPrefix = -1;
    return dwDone;
}

// The pending code and EndOfInformation; the last byte counts even when it holds no bit.
uint32_t CloseStrip(void *lpCoder, CODEROUT out) {
    LZWCODER *c = CoderOf(lpCoder);
    CODEBITS bits = ResumeCodeBits(out.data(), c->pending);
    const uint32_t width = c->wLzwCodeBits;
    if (c->nLzwPrefix != -1) {
        // A reader makes an entry on reading the final code, as on every code, so where that
        // entry takes the code space to its next width it reads EndOfInformation a bit wider.
        // Both codes go out as one, in one word store.
        const bool bReaderWidens =
            c->wLzwNextCode + 1u == c->wLzwCodeLimit && width < kMaxCodeBits;
        const uint32_t eoiWidth = width + (bReaderWidens ? 1 : 0);
        PutLowBits(bits, uint32_t(uint16_t(c->nLzwPrefix)) << eoiWidth | kEoiCode,
                   width + eoiWidth);
    } else {
        PutLowBits(bits, kEoiCode, width);
    }
    c->pending = PENDINGBITS{0, 0};
    return uint32_t(bits.pOut - out.data()) + 1;
}

bool IsSwapped(const CODERSHAPE &shape) { return (shape.dwFlags & kCoderSwapRedBlue) != 0; }
bool IsDifferenced(const CODERSHAPE &shape) { return shape.wPredictor == 2; }

// Predictor 2 over one row: 16-bit samples in their byte order, else bytes against the same
// byte of the pixel before (three bytes back for red-green-blue).
void DifferenceRow(const CODERSHAPE &shape, uint8_t *lpOut, const uint8_t *lpRow) {
    if (shape.wBitCount == 16)
        CopyDifferenced16(lpOut, lpRow, shape.dwRowBytes, (shape.dwFlags & kCoderBigEndian) != 0);
    else
        CopyDifferenced(lpOut, lpRow, shape.dwRowBytes, shape.wBitCount == 24 ? 3 : 1);
}

// The bytes that the dictionary codes for a row: the host's row itself, or the coder's own copy
// of it differenced and colour-swapped, since the host's rows are never written to.
const uint8_t *CodedBytes(LZWCODER *c, const uint8_t *lpRow) {
    const CODERSHAPE &shape = c->shape;
    const uint8_t *lpBytes = lpRow;
    if (IsDifferenced(shape)) {
        DifferenceRow(shape, c->lpDiffs.get(), lpBytes);
        lpBytes = c->lpDiffs.get();
    }
    if (IsSwapped(shape)) {
        CopyRedBlueSwapped(c->lpSwapped.get(), lpBytes, shape.dwRowBytes);
        lpBytes = c->lpSwapped.get();
    }
    return lpBytes;
}

uint32_t EncodeRow(void *lpCoder, const uint8_t *lpRow, CODEROUT out) {
    LZWCODER *c = CoderOf(lpCoder);
    return EncodeBytesLzw(c, CodedBytes(c, lpRow), c->shape.dwRowBytes, out);
}

uint32_t BoundRow(const CODERSHAPE &shape) {
    return kCloseBytesLzw + kOpenBytesLzw + BoundRowLzw(shape.dwRowBytes);
}

// Each byte ends at most one string, whose code has at most 12 bits; every string but the last
// makes an entry, and a Clear follows every kEntriesPerClear entries. The opening Clear has 9
// bits, EndOfInformation at most 12, and the last byte counts even when it holds no bit.
uint64_t BoundStrip(const CODERSHAPE &shape, uint32_t dwRows) {
    const uint64_t qwBytes = uint64_t{shape.dwRowBytes} * dwRows;
    const uint64_t qwCodes = qwBytes + qwBytes / kEntriesPerClear + 1;
    return (kMinCodeBits + kMaxCodeBits * qwCodes) / 8 + 1;
}

// The dictionary goes back empty: only the entries made since its last reset are cleared.
void Free(void *lpCoder) {
    LZWCODER *c = CoderOf(lpCoder);
    if (c != nullptr && c->lpDict != nullptr)
        LzwResetDict(c->lpDict.get(), c->wLzwNextCode);
    delete c;
}

void *Open(const CODERSHAPE &shape) {
    std::unique_ptr<LZWCODER> c(new (std::nothrow) LZWCODER);
    if (c == nullptr)
        return nullptr;
    c->shape = shape;
    c->lpDict.reset(TakeDict());
    if (IsSwapped(shape))
        c->lpSwapped.reset(new (std::nothrow) uint8_t[shape.dwRowBytes]);
    if (IsDifferenced(shape))
        c->lpDiffs.reset(new (std::nothrow) uint8_t[shape.dwRowBytes]);
    if (c->lpDict == nullptr || (IsSwapped(shape) && c->lpSwapped == nullptr) ||
        (IsDifferenced(shape) && c->lpDiffs == nullptr))
        return nullptr;
    return c.release();
}

} // namespace

const ENCODER kEncoderLzw = {BoundRow,  BoundStrip, Open,      Free,
                             OpenStrip, EncodeRow, CloseStrip, CloseStrip};

uint32_t EncodeBytesLzw(void *lpCoder, const uint8_t *lpBytes, uint32_t dwCount, CODEROUT out) {
    if (dwCount == 0)
        return 0;
    LZWCODER *c = CoderOf(lpCoder);
    LZWDICT *lpDict = c->lpDict.get();
    const uint8_t *row = lpBytes;
    const uint8_t *end = row + dwCount;
    LZWRUN run = LoadRun(out.data(), c);
    if (c->nLzwPrefix == -1)
        run.wPrefix = *row++;
    const bool bSelecting = c->wLzwLoop == LZW_SELECTING;
    uint32_t dwCodes = 0; // strings ended: the entries made, counted up to each Clear
    uint32_t wFromCode = run.wNextCode;
    CODELIST list;
    while (row < end) {
        const uint8_t *stop = end - row > kBatchBytes ? row + kBatchBytes : end;
        row = bSelecting && end - row >= 2
                  ? CodeSelecting(&run, lpDict, row, stop == end ? end - 1 : stop, &list)
                  : CodeBranching(&run, lpDict, row, stop, &list);
        PutCodes(run.bits, list, run.wCodeBits);
        // The code space is full: Clear at 12 bits; the last byte stays pending in the new space.
        if (run.wNextCode == run.wCodeLimit && !WidenCodes(&run)) {
            dwCodes += run.wNextCode - wFromCode;
            ClearCodes(&run, lpDict);
            wFromCode = run.wNextCode;
        }
    }
    if (!IsLoopFixed(c))
        c->wLzwLoop = ChooseLzwLoop(dwCodes + run.wNextCode - wFromCode, dwCount);
    return SaveRun(run, out.data(), c);
}

void FreeSpareLzwDicts() {
    LZWDICT *alpDicts[kSpareDicts];
    const uint32_t nTaken = TakeSpareDicts(alpDicts);
    for (uint32_t i = 0; i < nTaken; ++i)
        std::free(alpDicts[i]);
}

#if VAVEVAR_TEST_HOOKS
void ForceLzwLoop(void *lpCoder, LZWLOOP wLoop) {
    CoderOf(lpCoder)->wLzwLoop = wLoop;
    CoderOf(lpCoder)->bFixedLoop = true;
}

LZWLOOP ReadLzwLoop(const void *lpCoder) {
    return LZWLOOP(static_cast<const LZWCODER *>(lpCoder)->wLzwLoop);
}

LZWCODESTATE ReadLzwCodeState(const void *lpCoder) {
    const auto *c = static_cast<const LZWCODER *>(lpCoder);
    return LZWCODESTATE{c->wLzwNextCode, c->wLzwCodeBits, uint16_t(c->pending.wUsed)};
}

uint32_t CountSpareLzwDicts() {
    std::lock_guard<std::mutex> lock(mtxSpareDicts);
    return nSpareDicts;
}
#endif

uint32_t BoundRowLzw(uint32_t count) {
    // Every byte writes at most one code, a Clear follows at most every kEntriesPerClear
    // entries, each code is at most 12 bits, after up to 7 carried bits; the last word store
    // starts at the final partial byte.
    const uint32_t dwCodes = count + count / kEntriesPerClear + 1;
    return (7 + kMaxCodeBits * dwCodes) / 8 + kWordSlack;
}
