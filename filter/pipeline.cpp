// The row pipeline and job end: host rows taken into strips through the job's coder into its
// output, or strips the host coded put in whole; progress reported, and the page closed with
// its directory and link.
#include "filter/filter.h"
#include "filter/job.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tiff/directory.h"

namespace {

uint32_t ImageHeight(const TIFFSTATE *state) { return static_cast<uint32_t>(state->bmih.biHeight); }

// Records the start of a strip at the current output position, and the size of the one before.
bool BeginStrip(TIFFSTATE *state) {
    const uint64_t qwPos = OutEnd(&state->out);
    if (SetTagValue(state, TAG_STRIPOFFSETS, qwPos) != 0) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    if (state->qwStripStart != 0)
        SetTagValue(state, TAG_STRIPBYTECOUNTS, qwPos - state->qwStripStart);
    state->wRowsLeft = state->wRowsPerStrip;
    state->qwStripStart = qwPos;
    OutTake(&state->out, state->lpEncoder->OpenStrip(state->lpCoder, OutRoom(&state->out)));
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
    if (state->wRowsLeft == 0 && state->qwStripStart != 0) {
        OutTake(&state->out, state->lpEncoder->CloseStrip(state->lpCoder, OutRoom(&state->out)));
        if (state->bShareUndecided && ShareStrips(state))
            return TakeRowParallel(state, row);
    }
    if (OutRoom(&state->out).size() < state->dwRowRoom &&
        !FlushBufferToBoundary(state, state->dwRowRoom))
        return false;
    if (state->wRowsLeft == 0 && !BeginStrip(state))
        return false;
    // Only a first strip that may be shared is timed.
    const bool bTimed = state->bShareUndecided;
    const uint64_t qwStart = bTimed ? ReadClockNs() : 0;
    OutTake(&state->out, state->lpEncoder->EncodeRow(state->lpCoder, row, OutRoom(&state->out)));
    if (bTimed)
        NoteFirstStripTime(state, ReadClockNs() - qwStart);
    --state->wRowsLeft;
    ++state->wRowsDone;
    return true;
}

// The page's last bytes and the last strip's size.
bool FinishStrips(TIFFSTATE *state) {
    OutTake(&state->out, state->lpEncoder->CloseImage(state->lpCoder, OutRoom(&state->out)));
    if (!FlushBuffer(state))
        return false;
    SetTagValue(state, TAG_STRIPBYTECOUNTS, OutEnd(&state->out) - state->qwStripStart);
    return true;
}

// The page's strips finished and, for a page cut short, the height that was
// actually written; then the directory and its link. The link is written only once everything
// it points to is on stable storage, and synced itself before the job reports success, so that
// a power loss leaves the file with its old pages and either the whole new page or none.
bool FinishPage(TIFFSTATE *state) {
    const bool bStrips = state->bCodedStrips   ? FlushBuffer(state)
                         : state->lpPool != nullptr ? FinishStripsParallel(state)
                                                    : FinishStrips(state);
    if (!bStrips)
        return false;
    if (state->wRowsDone < ImageHeight(state))
        SetTagValue(state, TAG_IMAGELENGTH, state->wRowsDone);
    // A run links its first page in at its end, after everything of every page it added.
    const bool bRunLinks = state->lpRun != nullptr && IsRunsFirstPage(state);
    OUTFILE *out = &state->out;
    if (WriteDirectory(state) != 0 || !OutSync(out) || (!bRunLinks && !OutLink(out)) || !OutSync(out))
        return false;
    // A file that a run creates is named at the run's end, once it holds every page.
    return state->lpRun != nullptr || PublishFile(state);
}

// The rows of the job's next strip: the plan's, or those left for the last one.
uint32_t NextStripRows(const TIFFSTATE *state) {
    const uint32_t dwLeft = ImageHeight(state) - state->wRowsDone;
    return dwLeft < state->wRowsPerStrip ? dwLeft : state->wRowsPerStrip;
}

// Notes, while the file is still locked, where its chain now ends: at the new page's link.
void RememberPageEnd(const TIFFSTATE *state) {
    FILESTAMP stamp{};
    if (FileStampOf(state->out.hFile, &stamp))
        RememberChainEnd(stamp, CHAININFO{state->out.bIntel, state->out.bBig, IfdLinkPos(state),
                                          state->out.dwPagesBefore + 1});
}

} // namespace

extern "C" VAVEVAR_API int16_t VLKDLWRITE_BLOCK(uint16_t hJob, uint16_t wRows, int16_t nStride,
                                                const void *lpRows, STATUSINFO *lpStatus) {
    TIFFSTATE *state = FindJob(hJob);
    if (state == nullptr)
        return 0;
    if (state->bFailed || state->bCodedStrips || (lpRows == nullptr && wRows != 0))
        return 0;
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

extern "C" VAVEVAR_API uint16_t VLKDLSTRIP_PLAN(uint16_t hJob, uint16_t *lpwRowsPerStrip) {
    const TIFFSTATE *state = FindJob(hJob);
    if (state == nullptr)
        return 0;
    if (lpwRowsPerStrip != nullptr)
        *lpwRowsPerStrip = state->wRowsPerStrip;
    // The plan's count is the room of the directory's strip entries, which may exceed the strips
    // that its rows per strip make.
    const uint32_t dwRows = state->wRowsPerStrip;
    return static_cast<uint16_t>((ImageHeight(state) + dwRows - 1) / dwRows);
}

extern "C" VAVEVAR_API int16_t VLKDLWRITE_STRIP(uint16_t hJob, uint16_t wRows, const void *lpStrip,
                                                uint64_t qwBytes) {
    TIFFSTATE *state = FindJob(hJob);
    if (state == nullptr || state->bFailed)
        return 0;
    const bool bTookRows = state->wRowsDone > 0 && !state->bCodedStrips;
    if (bTookRows || lpStrip == nullptr || qwBytes == 0 || wRows == 0 || wRows != NextStripRows(state))
        return 0;
    state->bCodedStrips = 1;
    // The filter's strips are of 32-bit sizes, in either form of file.
    if (qwBytes > kMaxFileOffset) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return 0;
    }
    if (!PutStrip(state, static_cast<const uint8_t *>(lpStrip), static_cast<uint32_t>(qwBytes)))
        return 0;
    state->wRowsDone = static_cast<uint16_t>(state->wRowsDone + wRows);
    return 1;
}

extern "C" VAVEVAR_API int16_t VLKDLEND_WRITE(uint16_t hJob, uint32_t) {
    TIFFSTATE *state = FindJob(hJob);
    if (state == nullptr)
        return 0;
    bool bPage = !state->bFailed && state->wRowsDone > 0 && FinishPage(state);
    if (bPage && state->lpRun != nullptr) {
        EndRunJob(state, true, false);
    } else if (bPage) {
        RememberPageEnd(state);
        bPage = FileClose(state->out.hFile);
        state->out.hFile = HFILE_ERROR;
    }
    if (!bPage) {
        if (state->wRowsDone > 0)
            FailJob(state, VAVEVAR_ERR_WRITE);
        AbandonPage(state, JobFileName(state));
    }
    int16_t nResult = state->bFailed ? 0 : 1;
    FreeJob(hJob, state);
    return nResult;
}
