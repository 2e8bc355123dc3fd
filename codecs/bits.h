// The code writer that the CCITT coders and LZW share: a bit stream written most significant
// bit first, one 64-bit word store per code, and the bits of a byte not yet complete kept in
// the coder's record between steps.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// The bytes a code writer may store beyond its last used byte: it stores whole 64-bit words,
// whose bits past the codes are zero.
constexpr uint32_t kWordSlack = 8;

// A bit stream being written most significant bit first: the bits not yet complete sit at the
// top of qwBits, wUsed of them; pOut is the byte where they begin.
struct CODEBITS {
    uint8_t *pOut;
    uint64_t qwBits;
    uint32_t wUsed;
};

// The bits of the byte not yet complete, as a coder's record keeps them between steps.
struct PENDINGBITS {
    uint64_t qwBits; // at the top, the bits after them zero
    uint32_t wUsed;  // 0 to 7
};

inline uint64_t LoadWord64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t LoadBigEndian64(const uint8_t *p) {
    uint64_t v = LoadWord64(p);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

inline void StoreBigEndian64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Takes up the pending bits, to go out again at the start of out.
inline CODEBITS ResumeCodeBits(uint8_t *out, const PENDINGBITS &pending) {
    return CODEBITS{out, pending.qwBits, pending.wUsed};
}

// Keeps the bits of the byte not yet complete; returns the bytes completed from start.
inline uint32_t KeepCodeBits(const CODEBITS &bits, const uint8_t *start, PENDINGBITS &pending) {
    pending = PENDINGBITS{bits.qwBits, bits.wUsed};
    return static_cast<uint32_t>(bits.pOut - start);
}

// Ends the byte not yet complete with zero bits, so that the next code begins on a byte.
inline void AlignCodeBits(CODEBITS &bits) {
    if (bits.wUsed == 0)
        return;
    *bits.pOut++ = static_cast<uint8_t>(bits.qwBits >> 56);
    bits.qwBits = 0;
    bits.wUsed = 0;
}

// Adds len bits, already placed just below the pending ones, and stores the word at once, so
// that the room always holds the stream from pOut on and needs no clearing beforehand.
inline void AppendPlacedBits(CODEBITS &bits, uint64_t placed, uint32_t len) {
    bits.qwBits |= placed;
    bits.wUsed += len;
    StoreBigEndian64(bits.pOut, bits.qwBits);
    bits.pOut += bits.wUsed >> 3;
    bits.qwBits <<= bits.wUsed & 56;
    bits.wUsed &= 7;
}

// Appends len bits of code (left-aligned in 32 bits, len at most 25); needs wUsed <= 7 on
// entry, as every call leaves it.
inline void PutCodeBits(CODEBITS &bits, uint32_t code, uint32_t len) {
    AppendPlacedBits(bits, uint64_t{code} << (32 - bits.wUsed), len);
}

// Appends the low len bits of code (len 1 to 57, code below 2^len).
inline void PutLowBits64(CODEBITS &bits, uint64_t code, uint32_t len) {
    AppendPlacedBits(bits, code << (64 - bits.wUsed - len), len);
}

// Appends the low len bits of code (len 0 to 25, code below 2^len: 0 bits append nothing). The
// shift goes in two parts so that no length makes it 64.
inline void PutLowBits(CODEBITS &bits, uint32_t code, uint32_t len) {
    AppendPlacedBits(bits, uint64_t{code} << 32 << (32 - bits.wUsed - len), len);
}
