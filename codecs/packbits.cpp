// PackBits (TIFF Compression 32773): a row cut into literal stretches and runs of equal bytes,
// scanned a machine word at a time.
#include "codecs/packbits.h"

#include <bit>
#include <cstring>

#include "codecs/encoder.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the word scans read bytes in LE order");

constexpr int32_t kMaxPacket = 128;
constexpr int32_t kCopyChunk = 16;

// The ends that a literal stretch may read and store up to: the row's and its bound's.
struct LITERALROOM {
    const uint8_t *pRowEnd;
    const uint8_t *pOutEnd;
};
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

inline uint64_t LoadWord(const uint8_t *p) {
    uint64_t qw;
    std::memcpy(&qw, p, sizeof qw);
    return qw;
}

// Index of the first nonzero byte of a word loaded from memory (x != 0).
inline int32_t FirstSetByte(uint64_t x) { return std::countr_zero(x) >> 3; }

// Marks (with a high bit) the first zero byte of x exactly; later marks may be false, since a
// borrow runs on past a zero byte, but none comes before it.
inline uint64_t MarkZeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// First p in [from, end) whose byte equals the byte before it; end when there is none.
const uint8_t *FindPair(const uint8_t *from, const uint8_t *end) {
    const uint8_t *p = from;
    for (; end - p >= 8; p += 8) {
        const uint64_t qwMarks = MarkZeroBytes(LoadWord(p) ^ LoadWord(p - 1));
        if (qwMarks != 0)
            return p + FirstSetByte(qwMarks);
    }
    while (p < end && *p != p[-1])
        ++p;
    return p;
}

// First p in [from, end) whose byte differs from b; end when there is none.
const uint8_t *FindRunEnd(const uint8_t *from, const uint8_t *end, uint8_t b) {
    const uint64_t qwRun = b * kOnes;
    const uint8_t *p = from;
    for (; end - p >= 8; p += 8) {
        const uint64_t qwDiff = LoadWord(p) ^ qwRun;
        if (qwDiff != 0)
            return p + FirstSetByte(qwDiff);
    }
    while (p < end && *p == b)
        ++p;
    return p;
}

// A stretch of at most kCopyChunk bytes, none included, where the row and the row's bound both
// have a chunk to spare: one fixed-size copy and no branch on the length, as the stretches of
// text rows (0 to 3 bytes between short runs) vary too much for such a branch to be predicted.
// The bytes stored past the stretch are overwritten by the next packets or lie past the row's
// output, within its bound.
uint8_t *PutShortLiterals(uint8_t *out, const uint8_t *src, int32_t n) {
    out[0] = uint8_t(n - 1);
    std::memcpy(out + 1, src, kCopyChunk);
    return out + (n != 0 ? n + 1 : 0);
}

// A stretch that is long or lies near the row's end: packets of up to kMaxPacket bytes.
__attribute__((noinline)) uint8_t *PutLongLiterals(uint8_t *out, const uint8_t *src, int32_t n) {
    if (n == 0)
        return out;
    for (; n > kMaxPacket; n -= kMaxPacket, src += kMaxPacket) {
        *out++ = kMaxPacket - 1;
        std::memcpy(out, src, kMaxPacket);
        out += kMaxPacket;
    }
    *out++ = uint8_t(n - 1);
    std::memcpy(out, src, size_t(n));
    return out + n;
}

// A stretch of n >= 0 bytes; room bounds what a short one may read and store. The short case,
// which text rows take between almost every two runs, stays in the row's loop.
inline uint8_t *PutLiterals(uint8_t *out, const uint8_t *src, int32_t n, const LITERALROOM &room) {
    if (n <= kCopyChunk && src + kCopyChunk <= room.pRowEnd && out + 1 + kCopyChunk <= room.pOutEnd)
        return PutShortLiterals(out, src, n);
    return PutLongLiterals(out, src, n);
}

// A leftover single copy goes out as a one-byte literal (header 0), which 1 - 1 gives.
uint8_t *PutRun(uint8_t *out, uint8_t b, int32_t m) {
    for (; m > kMaxPacket; m -= kMaxPacket) {
        *out++ = uint8_t(1 - kMaxPacket);
        *out++ = b;
    }
    *out++ = uint8_t(1 - m);
    *out++ = b;
    return out;
}

} // namespace

int32_t EncodeRowPackBits(uint8_t *out, const uint8_t *row, int32_t count) {
    if (count <= 0)
        return 0;
    uint8_t *const start = out;
    const uint8_t *const end = row + count;
    const LITERALROOM room{end, start + BoundRowPackBits(uint32_t(count))};
    const uint8_t *s = row;
    while (s < end) {
        const uint8_t *p = FindPair(s + 1, end);
        if (p == end) {
            out = PutLiterals(out, s, int32_t(end - s), room);
            break;
        }
        const uint8_t *r = p - 1; // the run's first byte ends the literal stretch
        out = PutLiterals(out, s, int32_t(r - s), room);
        s = FindRunEnd(p + 1, end, *r);
        out = PutRun(out, *r, int32_t(s - r));
    }
    return int32_t(out - start);
}

uint32_t BoundRowPackBits(uint32_t count) {
    // Worst case a b b a b b ...: every three bytes become a one-byte literal and a pair.
    return count + (count + 2) / 3;
}

namespace {

uint32_t BoundRow(const CODERSHAPE &shape) { return BoundRowPackBits(shape.dwRowBytes); }
// Each row is packed by itself, and a strip has no opening or closing bytes.
uint64_t BoundStrip(const CODERSHAPE &shape, uint32_t dwRows) { return uint64_t{BoundRow(shape)} * dwRows; }

uint32_t PackRow(void *lpCoder, const uint8_t *lpRow, CODEROUT out) {
    const auto &shape = *static_cast<const CODERSHAPE *>(lpCoder);
    return static_cast<uint32_t>(EncodeRowPackBits(out.data(), lpRow, static_cast<int32_t>(shape.dwRowBytes)));
}

} // namespace

const ENCODER kEncoderPackBits = {BoundRow, BoundStrip,   OpenShapeOnly, FreeShapeOnly,
                                  WriteNothing, PackRow,  WriteNothing, WriteNothing};
