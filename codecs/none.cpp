// Uncompressed rows (Compression 1): each row's bytes as they are, 24-bit pixels swapped into
// red-green-blue order.
#include <cstring>

#include "codecs/encoder.h"
#include "codecs/pixels.h"

namespace {

uint32_t BoundRow(const CODERSHAPE &shape) { return shape.dwRowBytes; }
// The row bound is widened before the multiplication: rows of 196605 bytes times 30000 make
// 5898150000, which 32 bits cannot hold.
uint64_t BoundStrip(const CODERSHAPE &shape, uint32_t dwRows) { return uint64_t{BoundRow(shape)} * dwRows; }

uint32_t CopyRow(void *lpCoder, const uint8_t *lpRow, CODEROUT out) {
    const auto &shape = *static_cast<const CODERSHAPE *>(lpCoder);
    // The swap works on whole three-byte pixels, so a shape with this flag needs dwRowBytes to be
    // a multiple of 3.
    if ((shape.dwFlags & kCoderSwapRedBlue) != 0)
        CopyRedBlueSwapped(out.data(), lpRow, shape.dwRowBytes);
    else
        std::memcpy(out.data(), lpRow, shape.dwRowBytes);
    return shape.dwRowBytes;
}

} // namespace

// CopyRow is the one entry that writes bytes, so BoundStrip adds nothing beyond its rows.
const ENCODER kEncoderNone = {BoundRow, BoundStrip,   OpenShapeOnly, FreeShapeOnly,
                              WriteNothing, CopyRow,  WriteNothing, WriteNothing};
