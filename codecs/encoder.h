// The encoder contract: one table entry per TIFF compression, through which the row pipeline
// reaches every coder. A coder keeps its state in a record of its own, knows nothing of the
// job, and writes only into the room that the pipeline lends each step. Every step returns the
// whole bytes it completed at the start of that room; the bits of a byte not yet complete stay
// in the coder's record until a later step completes them or the strip's close writes them.
#pragma once

#include <cstdint>
#include <span>

// What a shape asks of its coder beyond the rows' size, in dwFlags. The filter's own formats
// are sets of them: its Modified Huffman and Group 3 entries add theirs to the shape's.
constexpr uint32_t kCoderSwapRedBlue = 0x01; // 24-bit rows come blue-green-red, go out red-green-blue
constexpr uint32_t kCoderBlackIs1 = 0x02;    // CCITT: a 1 bit is black, not white
constexpr uint32_t kCoderEols = 0x04;     // 1-D: an EOL ahead of a strip's first row and after every row
constexpr uint32_t kCoderEolFill = 0x08;  // 1-D: zero fill bits so that every EOL ends on a byte
constexpr uint32_t kCoderRowBytes = 0x10; // 1-D: every row begins on a byte
constexpr uint32_t kCoderRtc = 0x20;      // 1-D: six EOLs at the image's close
constexpr uint32_t kCoderEofb = 0x40;     // Group 4: two EOLs at the image's close
constexpr uint32_t kCoderBigEndian = 0x80; // LZW's predictor at 16 bits: the samples are big-endian

// What a coder is told of the image when it opens.
struct CODERSHAPE {
    uint32_t dwWidth;    // pixels per row, 1 to 65535
    uint32_t dwRowBytes; // bytes of one packed row
    uint16_t wBitCount;  // CCITT: 1; PackBits and LZW take the rows as bytes, whatever the depth
    uint16_t wPredictor = 1; // TIFF Predictor: 2 differences 8-, 16- and 24-bit rows before LZW codes them
    uint32_t dwFlags = 0;    // kCoder flags
};

// The room lent to one step: at least the entry's BoundRow bytes. A step may store past the
// bytes it completes (whole machine words), never past the room.
using CODEROUT = std::span<uint8_t>;

struct ENCODER {
    // The most bytes that one row may need, with the closing (and opening) bytes of its strip.
    uint32_t (*BoundRow)(const CODERSHAPE &shape);
    // The most bytes that a whole strip of dwRows rows may take, from its opening to its close or
    // the image's: each row's worst case, and the opening and closing once.
    uint64_t (*BoundStrip)(const CODERSHAPE &shape, uint32_t dwRows);
    // A new coder record in its start state, or null when memory is short; Free takes it back
    // (null allowed).
    void *(*Open)(const CODERSHAPE &shape);
    void (*Free)(void *lpCoder);
    // The steps: a strip opens before its first row and closes after its last; the image's
    // close follows the last strip's last row in place of that strip's close.
    uint32_t (*OpenStrip)(void *lpCoder, CODEROUT out);
    uint32_t (*EncodeRow)(void *lpCoder, const uint8_t *lpRow, CODEROUT out);
    uint32_t (*CloseStrip)(void *lpCoder, CODEROUT out);
    uint32_t (*CloseImage)(void *lpCoder, CODEROUT out);
};

// The coder of the filter's pages of that TIFF Compression value, or null when no coder writes
// it (in the table of schemes).
const ENCODER *FindEncoder(uint16_t wCompression);

// For coders whose only state is the shape: a record holding a copy of it, and the step of a
// coder that has nothing to write there.
void *OpenShapeOnly(const CODERSHAPE &shape);
void FreeShapeOnly(void *lpCoder);
uint32_t WriteNothing(void *lpCoder, CODEROUT out);

// The entries, one per scheme, each beside its coder.
extern const ENCODER kEncoderNone;
extern const ENCODER kEncoderMh;
extern const ENCODER kEncoderG3;
// The one-dimensional coder of kEncoderMh and kEncoderG3 with only the shape's own framing flags,
// for streams framed otherwise than the filter's.
extern const ENCODER kEncoderT4;
extern const ENCODER kEncoderG4;
extern const ENCODER kEncoderLzw;
extern const ENCODER kEncoderPackBits;
