// The encoder contract: each compression's row, strip and image steps, dispatched by the
// job's Compression value, and the room its worst-case row needs in the output buffer.
#include <cstring>

#include "codecs/ccitt.h"
#include "codecs/lzw.h"
#include "codecs/packbits.h"
#include "codecs/pixels.h"
#include "filter/job.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "tiff/select.h"

namespace {

uint32_t Width(const TIFFSTATE *state) { return static_cast<uint32_t>(state->bmih.biWidth); }

// Copies a row into the buffer, in red-green-blue order for 24-bit pixels.
int32_t CopyRow(const TIFFSTATE *state, uint8_t *out, const uint8_t *row) {
    if (state->bmih.biBitCount == 24)
        CopyRedBlueSwapped(out, row, state->wBytesPerRow);
    else
        std::memcpy(out, row, state->wBytesPerRow);
    return static_cast<int32_t>(state->wBytesPerRow);
}

void *TakeBlock(uint16_t *phBlock, uint32_t dwBytes) {
    *phBlock = MemAlloc(dwBytes, MEM_DATA);
    return MemLock(*phBlock, MEM_DATA);
}

void ReleaseBlock(uint16_t *phBlock) {
    MemFree(*phBlock);
    *phBlock = 0;
}

int16_t OpenLzw(TIFFSTATE *state) {
    state->nLzwPrefix = -1;
    state->wLzwCodeBits = 9;
    state->wLzwCodeLimit = 512;
    state->wLzwFreeBits = 8;
    state->lpLzwDict = TakeBlock(&state->hLzwDict, SizeLzwDict());
    if (state->lpLzwDict == nullptr)
        return -1;
    if (state->bmih.biBitCount == 24 && TakeBlock(&state->hScratch, 3 * Width(state) + 3) == nullptr)
        return -1;
    MemUnlock(state->hScratch);
    return 0;
}

int16_t OpenG4(TIFFSTATE *state) {
    state->wG4ListSize = SizeG4List(Width(state));
    uint32_t dwBytes = state->wG4ListSize * sizeof(uint16_t);
    state->pRefLine = static_cast<uint16_t *>(TakeBlock(&state->hRefLine, dwBytes));
    state->pCodeLine = static_cast<uint16_t *>(TakeBlock(&state->hCodeLine, dwBytes));
    if (state->pRefLine == nullptr || state->pCodeLine == nullptr)
        return -1;
    ResetRefLineG4(state);
    state->wG4BitPos = 0;
    return 0;
}

// Every kLzwTrialRows rows, one row goes through each LZW loop with the clock around it, and the
// loop with the lower recent average codes the rows up to the next trial. Neighbouring rows are
// much alike, the averages ride out a row disturbed by other work, and the file is the same
// whichever loop runs.
constexpr uint16_t kLzwTrialRows = 32;

int32_t EncodeRowLzwTimed(TIFFSTATE *state, uint8_t *out, const uint8_t *lpBytes) {
    const auto nCount = static_cast<int32_t>(state->wBytesPerRow);
    const uint16_t wPhase = state->wRowsDone % kLzwTrialRows;
    if (wPhase > 1)
        return EncodeRowLzw(out, lpBytes, nCount, state);
    state->wLzwLoop = wPhase == 0 ? LZW_BRANCHING : LZW_SELECTING;
    const uint64_t qwStart = ReadClockNs();
    const int32_t nDone = EncodeRowLzw(out, lpBytes, nCount, state);
    const uint64_t qwTook = ReadClockNs() - qwStart;
    uint64_t *pqwAverage = &state->aqwLzwTrialNs[wPhase];
    *pqwAverage = *pqwAverage == 0 ? qwTook : (3 * *pqwAverage + qwTook) / 4;
    if (wPhase == 1 && state->aqwLzwTrialNs[LZW_SELECTING] >= state->aqwLzwTrialNs[LZW_BRANCHING])
        state->wLzwLoop = LZW_BRANCHING;
    return nDone;
}

} // namespace

uint32_t RowRoom(const TIFFSTATE *state) {
    switch (state->wCompression) {
    case COMPRESSION_MH: return BoundRow1D(Width(state), 0);
    case COMPRESSION_G3: return BoundRow1D(Width(state), 1) + kCloseBytesG3;
    case COMPRESSION_G4: return BoundRowG4(Width(state)) + kCloseBytesG4;
    case COMPRESSION_LZW:
        return kCloseBytesLzw + kOpenBytesLzw + BoundRowLzw(state->wBytesPerRow);
    case COMPRESSION_PACKBITS: return BoundRowPackBits(state->wBytesPerRow);
    default: return state->wBytesPerRow;
    }
}

int16_t OpenEncoder(TIFFSTATE *state) {
    if (state->wCompression == COMPRESSION_LZW)
        return OpenLzw(state);
    if (state->wCompression == COMPRESSION_G4)
        return OpenG4(state);
    return 0;
}

void CloseEncoder(TIFFSTATE *state) {
    ReleaseBlock(&state->hLzwDict);
    ReleaseBlock(&state->hScratch);
    ReleaseBlock(&state->hRefLine);
    ReleaseBlock(&state->hCodeLine);
    state->lpLzwDict = nullptr;
    state->pRefLine = state->pCodeLine = nullptr;
}

bool NeedsZeroedBuffer(const TIFFSTATE *state) {
    return state->wCompression != COMPRESSION_NONE && state->wCompression != COMPRESSION_PACKBITS;
}

int32_t EncodeRow(TIFFSTATE *state, uint8_t *out, const uint8_t *row, uint8_t *lpScratch) {
    switch (state->wCompression) {
    case COMPRESSION_NONE: return CopyRow(state, out, row);
    case COMPRESSION_MH: return EncodeRow1D(out, row, state, 0);
    case COMPRESSION_G3: return EncodeRow1D(out, row, state, 1);
    case COMPRESSION_G4: return EncodeRowG4(out, row, state);
    case COMPRESSION_LZW:
        if (state->bmih.biBitCount != 24)
            return EncodeRowLzwTimed(state, out, row);
        CopyRedBlueSwapped(lpScratch, row, state->wBytesPerRow);
        return EncodeRowLzwTimed(state, out, lpScratch);
    case COMPRESSION_PACKBITS:
        return EncodeRowPackBits(out, row, static_cast<int32_t>(state->wBytesPerRow));
    default: return 0;
    }
}

int32_t OpenStrip(TIFFSTATE *state, uint8_t *out) {
    return state->wCompression == COMPRESSION_LZW ? OpenStripLzw(state, out) : 0;
}

void CloseStrip(TIFFSTATE *state, uint8_t *out) {
    if (state->wCompression == COMPRESSION_LZW)
        state->nOutBytes += CloseStripLzw(state, out);
    else if (state->wCompression == COMPRESSION_G4)
        CloseStripG4(state);
}

void CloseImage(TIFFSTATE *state, uint8_t *out) {
    if (state->wCompression == COMPRESSION_LZW) {
        state->nOutBytes += CloseStripLzw(state, out);
    } else if (state->wCompression == COMPRESSION_G3) {
        CloseImageG3(out);
        state->nOutBytes += kCloseBytesG3;
    } else if (state->wCompression == COMPRESSION_G4) {
        CloseImageG4(state);
    }
}
