// The services that job begin, the row pipeline and job end share: the job's record and file
// name, its failure, the output's steps with the job's error reports, the take-back of a page
// that is not to be, and the job's end.
#include <cstdlib>

#include "filter/filter.h"
#include "filter/job.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "tiff/directory.h"

bool PublishFile(TIFFSTATE *state) {
    const FILENAMING nNaming = OutPublish(&state->out, JobFileName(state));
    if (nNaming == NAMING_DONE)
        return true;
    // Another program created the name meanwhile: its file is not this job's to change.
    FailJob(state, nNaming == NAMING_TAKEN ? VAVEVAR_ERR_OPEN : VAVEVAR_ERR_WRITE);
    return false;
}

bool FlushBuffer(TIFFSTATE *state) {
    if (OutFlush(&state->out))
        return true;
    FailJob(state, VAVEVAR_ERR_WRITE);
    return false;
}

bool PutStrip(TIFFSTATE *state, const uint8_t *lpBytes, uint32_t dwBytes) {
    if (SetTagValue(state, TAG_STRIPOFFSETS, OutEnd(&state->out)) != 0 ||
        SetTagValue(state, TAG_STRIPBYTECOUNTS, dwBytes) != 0) {
        FailJob(state, VAVEVAR_ERR_WRITE);
        return false;
    }
    if (OutAppend(&state->out, lpBytes, dwBytes))
        return true;
    FailJob(state, VAVEVAR_ERR_WRITE);
    return false;
}

bool FlushBufferToBoundary(TIFFSTATE *state, uint32_t dwRoom) {
    if (OutFlushToBoundary(&state->out, dwRoom))
        return true;
    FailJob(state, VAVEVAR_ERR_WRITE);
    return false;
}

TIFFSTATE *FindJob(uint16_t hJob) { return static_cast<TIFFSTATE *>(MemLock(hJob, MEM_JOB)); }

const char *JobFileName(const TIFFSTATE *state) { return state->lpszFileName; }

void FailJob(TIFFSTATE *state, uint16_t wCode) {
    if (state->bFailed)
        return;
    state->bFailed = 1;
    // A write that the output refused as it would pass a classic file's end is no failure of
    // the file: the host is told that the page needs a BigTIFF file.
    ReportError(state->out.bOutOfReach ? VAVEVAR_ERR_BIGTIFF : wCode, JobFileName(state));
}

bool DiscardPage(TIFFSTATE *state, const char *lpszFile) {
    ForgetChainEnd(FILEID{state->out.qwDevice, state->out.qwInode, true});
    // A job of a run leaves the file to the run, which holds it and its lock.
    const bool bTakenBack = OutDiscard(&state->out, lpszFile, state->lpRun == nullptr);
    if (!bTakenBack)
        FailJob(state, VAVEVAR_ERR_WRITE);
    return bTakenBack;
}

void AbandonPage(TIFFSTATE *state, const char *lpszFile) {
    const bool bTakenBack = DiscardPage(state, lpszFile);
    if (state->lpRun != nullptr)
        EndRunJob(state, false, bTakenBack);
}

void FreeJob(uint16_t hJob, TIFFSTATE *state) {
    CloseStripPool(state);
    ReleaseFile(state->out.dwClaim);
    ReleaseName(state->out.dwNameClaim);
    CloseCoder(state);
    if (state->lpTags != nullptr)
        FreeTagValues(state);
    std::free(state->lpTags);
    GiveBackOutBuf(state->out.lpBuf, state->out.dwBufSize);
    std::free(state->lpszFileName);
    MemFree(hJob);
}

