// The codec interface of vavevar_codec.h: its argument checks against the table of schemes, the
// mapping of its flags onto the coders' shape flags, and the encoder that drives one coder
// through a single strip into the caller's buffer.
#include "vavevar_codec.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codecs/schemes.h"

namespace {

// The coder's flags for the public ones: Group 3's EOLs unless told otherwise, their fill bits
// or the rows' byte alignment, the RTC; the colour of a 1 bit, the EOFB, the byte order.
uint32_t MapCoderFlags(int scheme, uint32_t flags) {
    uint32_t dwFlags = 0;
    const bool bAligned = (flags & VAVEVAR_BYTE_ALIGN) != 0;
    if (scheme == VAVEVAR_CCITT_G3 && (flags & VAVEVAR_NO_EOL) == 0)
        dwFlags |= kCoderEols | (bAligned ? kCoderEolFill : 0);
    else if (bAligned)
        dwFlags |= kCoderRowBytes;
    const struct {
        uint32_t dwPublic, dwCoder;
    } kSame[] = {{VAVEVAR_RTC, kCoderRtc},
                 {VAVEVAR_BLACK_IS_1, kCoderBlackIs1},
                 {VAVEVAR_EOFB, kCoderEofb},
                 {VAVEVAR_BIG_ENDIAN, kCoderBigEndian}};
    for (const auto &same : kSame)
        dwFlags |= (flags & same.dwPublic) != 0 ? same.dwCoder : 0;
    return dwFlags;
}

// The coder and shape that a stream of these arguments takes.
struct CODECPLAN {
    const ENCODER *lpEncoder;
    CODERSHAPE shape;
};

// False when the arguments are out of range.
bool PlanCodec(int scheme, uint32_t flags, uint32_t width, uint32_t bits_per_pixel,
               CODECPLAN *lpPlan) {
    const SCHEME *lpScheme = FindScheme(scheme);
    if (lpScheme == nullptr || lpScheme->lpStreamEncoder == nullptr ||
        (flags & ~lpScheme->info.flags) != 0 || width == 0 || width > 65535)
        return false;
    const bool bPredictor = (flags & VAVEVAR_PREDICTOR) != 0;
    const vavevar_scheme &info = lpScheme->info;
    if (!HasDepth(bPredictor ? info.predictor_depths : info.depths, bits_per_pixel))
        return false;
    const auto dwRowBytes = static_cast<uint32_t>((uint64_t{width} * bits_per_pixel + 7) / 8);
    lpPlan->lpEncoder = lpScheme->lpStreamEncoder;
    lpPlan->shape = CODERSHAPE{width, dwRowBytes, static_cast<uint16_t>(bits_per_pixel),
                               static_cast<uint16_t>(bPredictor ? 2 : 1), MapCoderFlags(scheme, flags)};
    return true;
}

// Whether nrows rows from rows on, stride bytes apart either way, hold a row of dwRowBytes each
// and lie within the address space, so that every row's address is defined.
bool AreRowsSound(const void *rows, ptrdiff_t stride, uint32_t nrows, uint32_t dwRowBytes) {
    const uint64_t qwStep = stride < 0 ? 0 - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
    uint64_t qwReach;
    if (qwStep < dwRowBytes || __builtin_mul_overflow(qwStep, uint64_t{nrows - 1}, &qwReach) ||
        qwReach > PTRDIFF_MAX - uint64_t{dwRowBytes})
        return false;
    const auto qwFirst = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rows));
    return stride < 0 ? qwReach <= qwFirst : qwReach + dwRowBytes <= UINTPTR_MAX - qwFirst;
}

// One stream: a coder inside a single strip, opened when the stream is. A step's output goes
// straight to the caller's buffer while that has a step's room; otherwise into the scratch,
// from which the caller gets what fits and the next call the rest.
struct CODECSTREAM {
    CODECPLAN plan;
    void *lpCoder;
    uint32_t dwRoom; // the most that one step stores: a row, with its strip's opening and closing
    std::unique_ptr<uint8_t[]> lpScratch;
    uint32_t dwHeldAt, dwHeldEnd; // the bytes of the scratch not given out yet
    uint64_t qwRows;              // rows taken
    bool bClosed;                 // the closing codes are coded, given out or held
    bool bFinished;               // and given out
};

CODECSTREAM *StreamOf(vavevar_encoder *encoder) { return reinterpret_cast<CODECSTREAM *>(encoder); }

// The caller's buffer of one call and the bytes stored in it so far.
struct CALLEROUT {
    uint8_t *pOut;
    size_t cbSize;
    size_t cbUsed;
};

// Gives out what the scratch holds, as far as it fits; true when nothing is left held.
bool GiveHeld(CODECSTREAM &stream, CALLEROUT &out) {
    const size_t cbHeld = stream.dwHeldEnd - stream.dwHeldAt;
    const size_t cbGiven = cbHeld < out.cbSize - out.cbUsed ? cbHeld : out.cbSize - out.cbUsed;
    if (cbGiven != 0)
        std::memcpy(out.pOut + out.cbUsed, stream.lpScratch.get() + stream.dwHeldAt, cbGiven);
    out.cbUsed += cbGiven;
    stream.dwHeldAt += static_cast<uint32_t>(cbGiven);
    return stream.dwHeldAt == stream.dwHeldEnd;
}

// One step of the coder, which nothing may be held ahead of: into the caller's buffer when a
// step's room is left there, else into the scratch and from there as far as it fits.
template <typename STEP> void RunStep(CODECSTREAM &stream, CALLEROUT &out, STEP step) {
    if (out.cbSize - out.cbUsed >= stream.dwRoom) {
        out.cbUsed += step(CODEROUT(out.pOut + out.cbUsed, stream.dwRoom));
        return;
    }
    stream.dwHeldAt = 0;
    stream.dwHeldEnd = step(CODEROUT(stream.lpScratch.get(), stream.dwRoom));
    GiveHeld(stream, out);
}

void FreeStream(CODECSTREAM *lpStream) {
    if (lpStream == nullptr)
        return;
    if (lpStream->lpCoder != nullptr)
        lpStream->plan.lpEncoder->Free(lpStream->lpCoder);
    delete lpStream;
}

// A stream of a checked plan, its strip opened, in *lplpStream; VAVEVAR_E_MEMORY when short.
int OpenStream(const CODECPLAN &plan, CODECSTREAM **lplpStream) {
    *lplpStream = nullptr;
    const uint32_t dwRoom = plan.lpEncoder->BoundRow(plan.shape);
    CODECSTREAM *lpStream = new (std::nothrow)
        CODECSTREAM{plan, nullptr, dwRoom, nullptr, 0, 0, 0, false, false};
    if (lpStream == nullptr)
        return VAVEVAR_E_MEMORY;
    lpStream->lpCoder = plan.lpEncoder->Open(plan.shape);
    lpStream->lpScratch.reset(new (std::nothrow) uint8_t[dwRoom]);
    if (lpStream->lpCoder == nullptr || lpStream->lpScratch == nullptr) {
        FreeStream(lpStream);
        return VAVEVAR_E_MEMORY;
    }
    CALLEROUT none{nullptr, 0, 0};
    RunStep(*lpStream, none, [&](CODEROUT room) {
        return plan.lpEncoder->OpenStrip(lpStream->lpCoder, room);
    });
    *lplpStream = lpStream;
    return VAVEVAR_OK;
}

// The arguments of a rows or finish call: false when a pointer is missing that they need.
bool AreCallPointersSound(const void *rows, uint32_t nrows, const void *out, size_t out_size,
                          const void *rows_taken, const void *written) {
    if (nrows != 0 && (rows == nullptr || rows_taken == nullptr))
        return false;
    return out_size == 0 || (out != nullptr && written != nullptr);
}

template <typename T> void SetIfGiven(T *lpValue, T value) {
    if (lpValue != nullptr)
        *lpValue = value;
}

} // namespace

extern "C" {

size_t vavevar_encode_bound(int scheme, uint32_t flags, uint32_t width, uint32_t height,
                            uint32_t bits_per_pixel) {
    CODECPLAN plan;
    if (!PlanCodec(scheme, flags, width, bits_per_pixel, &plan) || height == 0)
        return 0;
    const uint64_t qwBound = plan.lpEncoder->BoundStrip(plan.shape, height);
    return qwBound > SIZE_MAX ? 0 : static_cast<size_t>(qwBound);
}

int64_t vavevar_encode(int scheme, uint32_t flags, uint32_t width, uint32_t height,
                       uint32_t bits_per_pixel, const void *rows, ptrdiff_t stride, void *out,
                       size_t out_size) {
    CODECPLAN plan;
    if (!PlanCodec(scheme, flags, width, bits_per_pixel, &plan) || height == 0 ||
        rows == nullptr || out == nullptr || !AreRowsSound(rows, stride, height, plan.shape.dwRowBytes))
        return VAVEVAR_E_ARGUMENT;
    CODECSTREAM *lpStream;
    int nResult = OpenStream(plan, &lpStream);
    if (nResult != VAVEVAR_OK)
        return nResult;
    vavevar_encoder *encoder = reinterpret_cast<vavevar_encoder *>(lpStream);
    uint32_t dwTaken = 0;
    size_t cbRows = 0, cbClose = 0;
    nResult = vavevar_encoder_rows(encoder, rows, stride, height, out, out_size, &dwTaken, &cbRows);
    if (nResult == VAVEVAR_OK)
        nResult = vavevar_encoder_finish(encoder, static_cast<uint8_t *>(out) + cbRows,
                                         out_size - cbRows, &cbClose);
    FreeStream(lpStream);
    if (nResult == VAVEVAR_OUTPUT_FULL)
        return VAVEVAR_E_ROOM;
    return nResult == VAVEVAR_OK ? static_cast<int64_t>(cbRows + cbClose) : nResult;
}

int vavevar_encoder_new(vavevar_encoder **encoder, int scheme, uint32_t flags, uint32_t width,
                        uint32_t bits_per_pixel) {
    if (encoder == nullptr)
        return VAVEVAR_E_ARGUMENT;
    *encoder = nullptr;
    CODECPLAN plan;
    if (!PlanCodec(scheme, flags, width, bits_per_pixel, &plan))
        return VAVEVAR_E_ARGUMENT;
    CODECSTREAM *lpStream;
    const int nResult = OpenStream(plan, &lpStream);
    *encoder = reinterpret_cast<vavevar_encoder *>(lpStream);
    return nResult;
}

int vavevar_encoder_rows(vavevar_encoder *encoder, const void *rows, ptrdiff_t stride,
                         uint32_t nrows, void *out, size_t out_size, uint32_t *rows_taken,
                         size_t *written) {
    CODECSTREAM *lpStream = StreamOf(encoder);
    if (lpStream == nullptr || !AreCallPointersSound(rows, nrows, out, out_size, rows_taken, written) ||
        (nrows != 0 && !AreRowsSound(rows, stride, nrows, lpStream->plan.shape.dwRowBytes)))
        return VAVEVAR_E_ARGUMENT;
    SetIfGiven<uint32_t>(rows_taken, 0);
    SetIfGiven<size_t>(written, 0);
    if (lpStream->bClosed)
        return VAVEVAR_E_STATE;
    CODECSTREAM &stream = *lpStream;
    CALLEROUT room{static_cast<uint8_t *>(out), out_size, 0};
    const auto *lpRows = static_cast<const uint8_t *>(rows);
    uint32_t dwTaken = 0;
    while (dwTaken < nrows && GiveHeld(stream, room) && room.cbUsed < room.cbSize) {
        const uint8_t *lpRow = lpRows + static_cast<ptrdiff_t>(dwTaken) * stride;
        RunStep(stream, room, [&](CODEROUT step) {
            return stream.plan.lpEncoder->EncodeRow(stream.lpCoder, lpRow, step);
        });
        ++dwTaken;
    }
    // Rows or not, what is held goes out as far as it fits.
    GiveHeld(stream, room);
    stream.qwRows += dwTaken;
    SetIfGiven(rows_taken, dwTaken);
    SetIfGiven(written, room.cbUsed);
    return dwTaken == nrows ? VAVEVAR_OK : VAVEVAR_OUTPUT_FULL;
}

int vavevar_encoder_finish(vavevar_encoder *encoder, void *out, size_t out_size, size_t *written) {
    CODECSTREAM *lpStream = StreamOf(encoder);
    if (lpStream == nullptr || !AreCallPointersSound(nullptr, 0, out, out_size, nullptr, written))
        return VAVEVAR_E_ARGUMENT;
    SetIfGiven<size_t>(written, 0);
    CODECSTREAM &stream = *lpStream;
    if (stream.bFinished || stream.qwRows == 0)
        return VAVEVAR_E_STATE;
    CALLEROUT room{static_cast<uint8_t *>(out), out_size, 0};
    if (!stream.bClosed && GiveHeld(stream, room)) {
        stream.bClosed = true;
        RunStep(stream, room, [&](CODEROUT step) {
            return stream.plan.lpEncoder->CloseImage(stream.lpCoder, step);
        });
    }
    stream.bFinished = stream.bClosed && GiveHeld(stream, room);
    SetIfGiven(written, room.cbUsed);
    return stream.bFinished ? VAVEVAR_OK : VAVEVAR_OUTPUT_FULL;
}

void vavevar_encoder_free(vavevar_encoder *encoder) { FreeStream(StreamOf(encoder)); }

} // extern "C"
