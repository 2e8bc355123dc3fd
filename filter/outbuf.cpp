// The job's output buffer: the one buffer that the last job leaves for the next (taken and
// given back under a lock of its own, as jobs in several threads share it), and its write-out
// to the file, bit-reversed first for FillOrder 2.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filter/job.h"
#include "platform/file.h"

namespace {

struct BITREVERSAL {
    uint8_t ab[256];
};

constexpr BITREVERSAL MakeBitReversal() {
    BITREVERSAL t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            r |= ((i >> b) & 1) << (7 - b);
        t.ab[i] = static_cast<uint8_t>(r);
    }
    return t;
}

constexpr BITREVERSAL kBitReversal = MakeBitReversal();
static_assert(kBitReversal.ab[0x01] == 0x80 && kBitReversal.ab[0x03] == 0xC0);

struct SPAREBUF {
    uint8_t *lpBuf;
    uint32_t dwBytes;
};

// The output buffer that the last job left, so that a job of a small page does not pay for a
// new block and its first touch of every page.
std::mutex mtxSpare;
SPAREBUF spare{};

SPAREBUF TakeSpare() {
    std::lock_guard<std::mutex> lock(mtxSpare);
    const SPAREBUF taken = spare;
    spare = SPAREBUF{};
    return taken;
}

} // namespace

void ReverseBitOrder(uint8_t *lpBytes, uint32_t dwBytes) {
    for (uint32_t i = 0; i < dwBytes; ++i)
        lpBytes[i] = kBitReversal.ab[lpBytes[i]];
}

uint8_t *TakeOutBuf(uint32_t dwBytes) {
    const SPAREBUF taken = TakeSpare();
    if (taken.lpBuf != nullptr && taken.dwBytes == dwBytes)
        return taken.lpBuf;
    GiveBackOutBuf(taken.lpBuf, taken.dwBytes);
    return static_cast<uint8_t *>(std::malloc(dwBytes));
}

void GiveBackOutBuf(uint8_t *lpBuf, uint32_t dwBytes) {
    if (lpBuf == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mtxSpare);
        if (spare.lpBuf == nullptr) {
            spare = SPAREBUF{lpBuf, dwBytes};
            return;
        }
    }
    std::free(lpBuf);
}

void FreeSpareOutBuf() { std::free(TakeSpare().lpBuf); }

namespace {

// The file system's block: writes that end on its boundaries save it a partial block each.
constexpr uint32_t kFileBlockBytes = 4096;

// Writes the buffer's first dwBytes and moves what follows them to its start.
bool WriteBufferStart(TIFFSTATE *state, uint32_t dwBytes) {
    if (dwBytes == 0)
        return true;
    if (dwBytes > kMaxFileOffset - state->dwFilePos) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    if (state->wFillOrder == 2)
        ReverseBitOrder(state->lpOutBuf, dwBytes);
    NoteFileReach(state, uint64_t{state->dwFilePos} + dwBytes);
    if (!FileWrite(state->hFile, state->lpOutBuf, dwBytes)) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    const uint32_t dwKept = static_cast<uint32_t>(state->nOutBytes) - dwBytes;
    std::memmove(state->lpOutBuf, state->lpOutBuf + dwBytes, dwKept);
    state->dwFilePos += dwBytes;
    state->nOutBytes = static_cast<int32_t>(dwKept);
    return true;
}

} // namespace

bool FlushBuffer(TIFFSTATE *state) { return WriteBufferStart(state, static_cast<uint32_t>(state->nOutBytes)); }

bool FlushBufferToBoundary(TIFFSTATE *state, uint32_t dwRoom) {
    const uint32_t dwEnd = state->dwFilePos + static_cast<uint32_t>(state->nOutBytes);
    const uint32_t dwKept = dwEnd % kFileBlockBytes;
    if (dwKept >= static_cast<uint32_t>(state->nOutBytes) || state->dwOutBufSize - dwKept < dwRoom)
        return FlushBuffer(state);
    return WriteBufferStart(state, static_cast<uint32_t>(state->nOutBytes) - dwKept);
}

