// The row pipeline and job end: host rows taken into strips through the job's coder and output
// buffer, progress reported, and the page closed with its directory and link.
#include <memory>

#include "filter/filter.h"
#include "filter/job.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tiff/directory.h"

namespace {

// The bytes that one gathered write takes at most, and the shortest row written from where it
// lies.
constexpr uint32_t kMaxGatherBytes = 8u << 20;
constexpr uint32_t kMinPieceBytes = 2048;

uint32_t ImageHeight(const TIFFSTATE *state) { return static_cast<uint32_t>(state->bmih.biHeight); }

// The buffer's room past its fill point, which the coder's steps write into.
CODEROUT FreeRoom(const TIFFSTATE *state) {
    return CODEROUT(state->lpOutBuf + state->nOutBytes, state->dwOutBufSize - static_cast<uint32_t>(state->nOutBytes));
}

// Records the start of a strip at the current output position, and the size of the one before.
bool BeginStrip(TIFFSTATE *state) {
    uint32_t lPos = state->dwFilePos + static_cast<uint32_t>(state->nOutBytes);
    if (SetTagValue(state, TAG_STRIPOFFSETS, &lPos) != 0) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    if (state->lStripStart != 0) {
        uint32_t dwSize = lPos - state->lStripStart;
        SetTagValue(state, TAG_STRIPBYTECOUNTS, &dwSize);
    }
    state->wRowsLeft = state->wRowsPerStrip;
    state->lStripStart = lPos;
    state->nOutBytes += state->lpEncoder->OpenStrip(state->lpCoder, FreeRoom(state));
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
bool TakeRow(TIFFSTATE *state, const uint8_t *row) {
    if (state->lpPool != nullptr)
        return TakeRowParallel(state, row);
    if (state->wRowsLeft == 0 && state->lStripStart != 0) {
        state->nOutBytes += state->lpEncoder->CloseStrip(state->lpCoder, FreeRoom(state));
        if (state->wThreads > 1 && ShareStrips(state))
            return TakeRowParallel(state, row);
    }
    if (state->dwOutBufSize - static_cast<uint32_t>(state->nOutBytes) < state->dwRowRoom &&
        !FlushBuffer(state))
        return false;
    if (state->wRowsLeft == 0 && !BeginStrip(state))
        return false;
    if (state->wThreads > 1) {
        const uint64_t qwStart = ReadClockNs();
        state->nOutBytes += state->lpEncoder->EncodeRow(state->lpCoder, row, FreeRoom(state));
        NoteFirstStripTime(state, ReadClockNs() - qwStart);
    } else {
        state->nOutBytes += state->lpEncoder->EncodeRow(state->lpCoder, row, FreeRoom(state));
    }
    --state->wRowsLeft;
    ++state->wRowsDone;
    return true;
}

// Rows that go to the file as the host holds them: uncompressed, of 1, 4 or 8 bits (24-bit rows
// change their byte order), in the bitmap's bit order, and long enough that a piece of a
// gathered write costs the system less than copying the row.
bool TakesRowsAsTheyAre(const TIFFSTATE *state) {
    return state->lpEncoder == &kEncoderNone && state->bmih.biBitCount != 24 &&
           state->wFillOrder == 1 && state->wBytesPerRow >= kMinPieceBytes;
}

// The rows gathered for one write, straight from the host's block.
struct ROWPIECES {
    FILEPIECE aPieces[kMaxFilePieces];
    uint32_t nPieces = 0;
    uint32_t dwBytes = 0;
};

bool WritePieces(TIFFSTATE *state, ROWPIECES *pRows) {
    if (pRows->nPieces == 0)
        return true;
    if (pRows->dwBytes > kMaxFileOffset - state->dwFilePos) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    NoteFileReach(state, uint64_t{state->dwFilePos} + pRows->dwBytes);
    if (!FileWritePieces(state->hFile, pRows->aPieces, pRows->nPieces)) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    state->dwFilePos += pRows->dwBytes;
    *pRows = ROWPIECES{};
    return true;
}

// The block's rows written from where they lie, without a copy, in writes of many rows; the
// strips and the progress are those of the rows taken one by one.
int16_t WriteRowsAsTheyAre(TIFFSTATE *state, uint16_t wRows, int16_t nStride, const uint8_t *lpRows,
                           STATUSINFO *lpStatus) {
    if (!FlushBuffer(state))
        return 0;
    auto pRows = std::make_unique<ROWPIECES>();
    int16_t nResult = VAVEVAR_BLOCK_DONE;
    for (int32_t i = wRows - 1; i >= 0 && state->wRowsDone < ImageHeight(state); --i) {
        if (!ReportProgress(lpStatus, nStride)) {
            nResult = VAVEVAR_BLOCK_STOPPED;
            break;
        }
        if (state->wRowsLeft == 0) {
            // The strip begins where the rows gathered so far will end.
            state->nOutBytes = static_cast<int32_t>(pRows->dwBytes);
            const bool bBegun = BeginStrip(state);
            state->nOutBytes = 0;
            if (!bBegun)
                return 0;
        }
        pRows->aPieces[pRows->nPieces++] = FILEPIECE{lpRows + int64_t{nStride} * i, state->wBytesPerRow};
        pRows->dwBytes += state->wBytesPerRow;
        --state->wRowsLeft;
        ++state->wRowsDone;
        if ((pRows->nPieces == kMaxFilePieces || pRows->dwBytes >= kMaxGatherBytes) &&
            !WritePieces(state, pRows.get()))
            return 0;
    }
    return WritePieces(state, pRows.get()) ? nResult : 0;
}

// The page's last bytes and the last strip's size.
bool FinishStrips(TIFFSTATE *state) {
    state->nOutBytes += state->lpEncoder->CloseImage(state->lpCoder, FreeRoom(state));
    if (!FlushBuffer(state))
        return false;
    uint32_t dwSize = state->dwFilePos - state->lStripStart;
    SetTagValue(state, TAG_STRIPBYTECOUNTS, &dwSize);
    return true;
}

// The page's strips finished and, for a page cut short, the height that was
// actually written; then the directory and its link. The link is written only once everything
// it points to is on stable storage, and synced itself before the job reports success, so that
// a power loss leaves the file with its old pages and either the whole new page or none.
bool FinishPage(TIFFSTATE *state) {
    if (state->lpPool != nullptr ? !FinishStripsParallel(state) : !FinishStrips(state))
        return false;
    if (state->wRowsDone < ImageHeight(state)) {
        uint16_t wRows = state->wRowsDone;
        SetTagValue(state, TAG_IMAGELENGTH, &wRows);
    }
    if (WriteDirectory(state) != 0 || !SyncPage(state) || WriteLink(state) != 0 || !SyncPage(state))
        return false;
    return !state->bSync || !state->bCreated || FileSyncFolderOf(JobFileName(state));
}

} // namespace

extern "C" VAVEVAR_API int16_t VLKDLWRITE_BLOCK(uint16_t hJob, uint16_t wRows, int16_t nStride,
                                                const void *lpRows, STATUSINFO *lpStatus) {
    TIFFSTATE *state = FindJob(hJob);
    if (state == nullptr)
        return 0;
    if (state->bFailed || (lpRows == nullptr && wRows != 0))
        return 0;
    if (TakesRowsAsTheyAre(state))
        return WriteRowsAsTheyAre(state, wRows, nStride, static_cast<const uint8_t *>(lpRows), lpStatus);
    int16_t nResult = VAVEVAR_BLOCK_DONE;
    // The last row in memory is the first to go into the file.
    for (int32_t i = wRows - 1; i >= 0 && state->wRowsDone < ImageHeight(state); --i) {
        const uint8_t *row = static_cast<const uint8_t *>(lpRows) + int64_t{nStride} * i;
        if (!ReportProgress(lpStatus, nStride)) {
            nResult = VAVEVAR_BLOCK_STOPPED;
            break;
        }
        if (!TakeRow(state, row)) {
            nResult = 0;
            break;
        }
    }
    return nResult;
}

extern "C" VAVEVAR_API int16_t VLKDLEND_WRITE(uint16_t hJob, uint32_t) {
    TIFFSTATE *state = FindJob(hJob);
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
