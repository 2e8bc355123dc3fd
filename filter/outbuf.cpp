// The job's output buffer: the one buffer that the last job leaves for the next (taken and
// given back by exchange, as jobs in several threads share it), and its write-out to the file,
// bit-reversed first for FillOrder 2.
#include <atomic>

#include "filter/job.h"
#include "platform/file.h"
#include "platform/memory.h"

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

// The output buffer that the last job left, so that a job of a small page does not pay for a
// new zero-filled block that nothing reads before writing it.
std::atomic<uint16_t> hSpareOutBuf{0};

} // namespace

void ReverseBitOrder(uint8_t *lpBytes, uint32_t dwBytes) {
    for (uint32_t i = 0; i < dwBytes; ++i)
        lpBytes[i] = kBitReversal.ab[lpBytes[i]];
}

uint16_t TakeOutBuf(uint32_t dwBytes) {
    const uint16_t hOutBuf = hSpareOutBuf.exchange(0);
    if (hOutBuf == 0 || MemSize(hOutBuf) != dwBytes) {
        GiveBackOutBuf(hOutBuf);
        return MemAlloc(dwBytes, MEM_DATA);
    }
    return hOutBuf;
}

void GiveBackOutBuf(uint16_t hOutBuf) {
    uint16_t hNone = 0;
    if (MemIsLive(hOutBuf, MEM_DATA) && hSpareOutBuf.compare_exchange_strong(hNone, hOutBuf))
        return;
    MemFree(hOutBuf);
}

void FreeSpareOutBuf() { MemFree(hSpareOutBuf.exchange(0)); }

bool FlushBuffer(TIFFSTATE *state, uint8_t *lpBuf) {
    auto dwBytes = static_cast<uint32_t>(state->nOutBytes);
    if (dwBytes == 0)
        return true;
    if (dwBytes > kMaxFileOffset - state->dwFilePos) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    if (state->wFillOrder == 2)
        ReverseBitOrder(lpBuf, dwBytes);
    NoteFileReach(state, uint64_t{state->dwFilePos} + dwBytes);
    if (!FileWrite(state->hFile, lpBuf, dwBytes)) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    state->dwFilePos += dwBytes;
    state->nOutBytes = 0;
    return true;
}

