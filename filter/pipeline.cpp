// The row pipeline and job end: host rows taken into strips through the job's encoder and
// output buffer, the buffer written to the file, progress reported, and the page closed with
// its directory.
#include <atomic>
#include <cstring>

#include "filter/filter.h"
#include "filter/job.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "tiff/directory.h"

namespace {

constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;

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

// The output buffer that the last job left: a new block comes zero-filled, which cost a tenth
// of a small uncompressed page, where nothing reads the buffer before writing it.
// Jobs in several threads take and give it back by exchange.
std::atomic<uint16_t> hSpareOutBuf{0};

uint32_t ImageHeight(const TIFFSTATE *state) { return static_cast<uint32_t>(state->bmih.biHeight); }

// Records the start of a strip at the current output position, and the size of the one before.
bool BeginStrip(TIFFSTATE *state, uint8_t *lpBuf) {
    uint32_t lPos = state->dwFilePos + static_cast<uint32_t>(state->nOutBytes);
    if (SetTagValue(state, kTagStripOffsets, &lPos) != 0)
        return false;
    if (state->lStripStart != 0) {
        uint32_t dwSize = lPos - state->lStripStart;
        SetTagValue(state, kTagStripByteCounts, &dwSize);
    }
    state->wRowsLeft = state->wRowsPerStrip;
    state->lStripStart = lPos;
    state->nOutBytes += OpenStrip(state, lpBuf + state->nOutBytes);
    return true;
}

// Reports progress for one row; false when the host asks to stop.
bool ReportProgress(STATUSINFO *lpStatus, int16_t nStride) {
    if (lpStatus == nullptr)
        return true;
    lpStatus->lPending += nStride;
    if (lpStatus->lPending > lpStatus->lStep) {
        lpStatus->lDone += lpStatus->lPending;
        if (lpStatus->lpfnProgress != nullptr) {
            int64_t qwPercent =
                lpStatus->lTotal > 0 ? int64_t{lpStatus->lDone} * 100 / lpStatus->lTotal : 0;
            if (lpStatus->lpfnProgress(0, static_cast<int16_t>(qwPercent), lpStatus->dwUserData) == 0)
                return false;
        }
        lpStatus->lPending = 0;
    }
    return true;
}

// One row through the strip plan, the room check and the encoder.
bool TakeRow(TIFFSTATE *state, uint8_t *lpBuf, const uint8_t *row, uint8_t *lpScratch) {
    if (state->wRowsLeft == 0 && state->lStripStart != 0)
        CloseStrip(state, lpBuf + state->nOutBytes);
    if (state->dwOutBufSize - static_cast<uint32_t>(state->nOutBytes) < state->dwRowRoom &&
        !FlushBuffer(state, lpBuf))
        return false;
    if (state->wRowsLeft == 0 && !BeginStrip(state, lpBuf))
        return false;
    state->nOutBytes += EncodeRow(state, lpBuf + state->nOutBytes, row, lpScratch);
    --state->wRowsLeft;
    ++state->wRowsDone;
    return true;
}

// Syncs the file when the job syncs: false when the data did not reach stable storage.
bool SyncPage(TIFFSTATE *state) { return !state->bSync || FileSync(state->hFile); }

// The page's last bytes, the last strip's size and, for a page cut short, the height that was
// actually written; then the directory and its link. The link is written only once everything
// it points to is on stable storage, and synced itself before the job reports success, so that
// a power loss leaves the file with its old pages and either the whole new page or none.
bool FinishPage(TIFFSTATE *state) {
    auto *lpBuf = static_cast<uint8_t *>(MemLock(state->hOutBuf, MEM_DATA));
    CloseImage(state, lpBuf + state->nOutBytes);
    bool bOk = FlushBuffer(state, lpBuf);
    MemUnlock(state->hOutBuf);
    if (!bOk)
        return false;
    uint32_t dwSize = state->dwFilePos - state->lStripStart;
    SetTagValue(state, kTagStripByteCounts, &dwSize);
    if (state->wRowsDone < ImageHeight(state)) {
        uint16_t wRows = state->wRowsDone;
        SetTagValue(state, kTagImageLength, &wRows);
    }
    if (WriteDirectory(state) != 0 || !SyncPage(state) || WriteLink(state) != 0 || !SyncPage(state))
        return false;
    return !state->bSync || !state->bCreated || FileSyncFolderOf(JobFileName(state));
}

// Whether the file is still as this job left it: reached by the job's name, past the old end
// and not past anything the job wrote.
bool IsFileAsLeft(const TIFFSTATE *state, const char *lpszFile) {
    FILEID id{};
    if (!FileIdentifyPath(lpszFile, &id) || id.qwDevice != state->qwDevice ||
        id.qwInode != state->qwInode)
        return false;
    const int64_t lSize = FileSeek(state->hFile, 0, FILE_END);
    return lSize >= state->lJobStart && static_cast<uint64_t>(lSize) <= state->qwReachEnd;
}

// Puts back the 0 that the old last link held when the job began, in case it was reached.
bool UnlinkPage(TIFFSTATE *state) {
    static constexpr uint8_t kZeroLink[4] = {};
    if (!state->bAppend || !state->bLinkWritten)
        return true;
    return FileSeek(state->hFile, state->lLinkPos, FILE_BEGIN) >= 0 &&
           FileWrite(state->hFile, kZeroLink, sizeof(kZeroLink)) && SyncPage(state);
}

} // namespace

void ReverseBitOrder(uint8_t *lpBytes, uint32_t dwBytes) {
    for (uint32_t i = 0; i < dwBytes; ++i)
        lpBytes[i] = kBitReversal.ab[lpBytes[i]];
}

TIFFSTATE *LockJob(uint16_t hJob) { return static_cast<TIFFSTATE *>(MemLock(hJob, MEM_JOB)); }

void UnlockJob(uint16_t hJob) { MemUnlock(hJob); }

const char *JobFileName(const TIFFSTATE *state) {
    auto *lpszName = static_cast<const char *>(MemLock(state->hFileName, MEM_DATA));
    MemUnlock(state->hFileName);
    return lpszName;
}

void FailJob(TIFFSTATE *state, uint16_t wCode) {
    if (state->bFailed)
        return;
    state->bFailed = 1;
    ReportError(wCode, JobFileName(state));
}

uint16_t TakeOutBuf(uint32_t dwBytes, bool bZeroed) {
    const uint16_t hOutBuf = hSpareOutBuf.exchange(0);
    if (hOutBuf == 0 || MemSize(hOutBuf) != dwBytes) {
        GiveBackOutBuf(hOutBuf);
        return MemAlloc(dwBytes, MEM_DATA);
    }
    if (bZeroed) {
        std::memset(MemLock(hOutBuf, MEM_DATA), 0, dwBytes);
        MemUnlock(hOutBuf);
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
    if (!NeedsZeroedBuffer(state))
        return true;
    // Zeroing a whole buffer again took a tenth of an uncompressed page.
    lpBuf[0] = lpBuf[dwBytes];
    std::memset(lpBuf + 1, 0, dwBytes);
    return true;
}

void DiscardPage(TIFFSTATE *state, const char *lpszFile) {
    // A file that was closed already (its close failed) is opened again to be mended.
    if (state->hFile == HFILE_ERROR)
        state->hFile = FileOpenReadWrite(lpszFile);
    if (state->hFile == HFILE_ERROR)
        return;
    if (!IsFileAsLeft(state, lpszFile)) {
        FailJob(state, VAVEVAR_ERR_WRITE);
    } else if (state->bCreated) {
        // Removed while still locked, so that a job waiting for the lock sees the name gone.
        FileRemove(lpszFile);
    } else if (!UnlinkPage(state) || !FileTruncate(state->hFile, state->lJobStart) ||
               !SyncPage(state)) {
        FailJob(state, VAVEVAR_ERR_WRITE);
    }
    FileClose(state->hFile);
    state->hFile = HFILE_ERROR;
}

void FreeJob(uint16_t hJob, TIFFSTATE *state) {
    ReleaseFile(state->dwClaim);
    CloseEncoder(state);
    if (state->lpTags != nullptr)
        FreeTagValues(state);
    MemFree(state->hTags);
    GiveBackOutBuf(state->hOutBuf);
    MemFree(state->hFileName);
    MemFree(hJob);
}

extern "C" VAVEVAR_API int16_t VLKDLWRITE_BLOCK(uint16_t hJob, uint16_t wRows, int16_t nStride,
                                                const void *lpRows, STATUSINFO *lpStatus) {
    TIFFSTATE *state = LockJob(hJob);
    if (state == nullptr)
        return 0;
    if (state->bFailed || (lpRows == nullptr && wRows != 0)) {
        UnlockJob(hJob);
        return 0;
    }
    auto *lpBuf = static_cast<uint8_t *>(MemLock(state->hOutBuf, MEM_DATA));
    auto *lpScratch = static_cast<uint8_t *>(MemLock(state->hScratch, MEM_DATA));
    int16_t nResult = VAVEVAR_BLOCK_DONE;
    // The last row in memory is the first to go into the file.
    for (int32_t i = wRows - 1; i >= 0 && state->wRowsDone < ImageHeight(state); --i) {
        const uint8_t *row = static_cast<const uint8_t *>(lpRows) + int64_t{nStride} * i;
        if (!ReportProgress(lpStatus, nStride)) {
            nResult = VAVEVAR_BLOCK_STOPPED;
            break;
        }
        if (!TakeRow(state, lpBuf, row, lpScratch)) {
            nResult = 0;
            break;
        }
    }
    MemUnlock(state->hScratch);
    MemUnlock(state->hOutBuf);
    UnlockJob(hJob);
    return nResult;
}

extern "C" VAVEVAR_API int16_t VLKDLEND_WRITE(uint16_t hJob, uint32_t) {
    TIFFSTATE *state = LockJob(hJob);
    if (state == nullptr)
        return 0;
    bool bPage = !state->bFailed && state->wRowsDone > 0;
    if (bPage && FinishPage(state)) {
        bool bClosed = FileClose(state->hFile);
        state->hFile = HFILE_ERROR;
        if (!bClosed)
            bPage = false;
    } else {
        bPage = false;
    }
    if (!bPage) {
        if (state->wRowsDone > 0)
            FailJob(state, VAVEVAR_ERR_WRITE);
        DiscardPage(state, JobFileName(state));
    }
    int16_t nResult = state->bFailed ? 0 : 1;
    FreeJob(hJob, state);
    return nResult;
}
