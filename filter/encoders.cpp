// The job's coder: the encoder table's entry for the job's compression, told the image's shape,
// with a record of its own that the job owns.
#include "filter/job.h"

// A bitmap's 24-bit pixels are blue-green-red, a file's red-green-blue.
CODERSHAPE CoderShape(const TIFFSTATE *state) {
    const uint32_t dwFlags = state->bmih.biBitCount == 24 ? kCoderSwapRedBlue : 0;
    return CODERSHAPE{static_cast<uint32_t>(state->bmih.biWidth), state->wBytesPerRow,
                      state->bmih.biBitCount, state->wPredictor, dwFlags};
}

bool OpenCoder(TIFFSTATE *state) {
    state->lpEncoder = FindEncoder(state->wCompression);
    if (state->lpEncoder == nullptr)
        return false;
    state->lpCoder = state->lpEncoder->Open(CoderShape(state));
    return state->lpCoder != nullptr;
}

void CloseCoder(TIFFSTATE *state) {
    if (state->lpEncoder != nullptr)
        state->lpEncoder->Free(state->lpCoder);
    state->lpCoder = nullptr;
}

uint32_t RowRoom(const TIFFSTATE *state) { return state->lpEncoder->BoundRow(CoderShape(state)); }
