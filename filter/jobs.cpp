// The services that job begin, the row pipeline and job end share: the job's record and file
// name, its failure, the syncs, the take-back of a page that is not to be, and the job's end.
#include <cstdlib>

#include "filter/filter.h"
#include "filter/job.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "tiff/directory.h"

namespace {

// Whether the file is still as this job left it: reached by the job's name, past the old end
// and not past anything the job wrote.
bool IsFileAsLeft(const TIFFSTATE *state, const char *lpszFile) {
    FILEID id{};
    if (!state->bUnnamed && (!FileIdentifyPath(lpszFile, &id) || id.qwDevice != state->qwDevice ||
                             id.qwInode != state->qwInode))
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

bool SyncPage(TIFFSTATE *state) { return !state->bSync || FileSync(state->hFile); }

bool PublishFile(TIFFSTATE *state) {
    if (state->bUnnamed) {
        const FILENAMING nNaming = FileGiveName(state->hFile, JobFileName(state));
        if (nNaming != NAMING_DONE) {
            // Another program created the name meanwhile: its file is not this job's to change.
            FailJob(state, nNaming == NAMING_TAKEN ? VAVEVAR_ERR_OPEN : VAVEVAR_ERR_WRITE);
            return false;
        }
        state->bUnnamed = 0;
    }
    return !state->bSync || !state->bCreated || FileSyncFolderOf(JobFileName(state));
}

TIFFSTATE *FindJob(uint16_t hJob) { return static_cast<TIFFSTATE *>(MemLock(hJob, MEM_JOB)); }

const char *JobFileName(const TIFFSTATE *state) { return state->lpszFileName; }

void FailJob(TIFFSTATE *state, uint16_t wCode) {
    if (state->bFailed)
        return;
    state->bFailed = 1;
    ReportError(wCode, JobFileName(state));
}

bool DiscardPage(TIFFSTATE *state, const char *lpszFile) {
    ForgetChainEnd(FILEID{state->qwDevice, state->qwInode, true});
    // A file whose close failed has let its lock go: it is opened and locked again to be
    // mended, so that no other writer's page comes or goes while it is.
    if (state->hFile == HFILE_ERROR) {
        state->hFile = FileOpenReadWrite(lpszFile);
        if (state->hFile != HFILE_ERROR && !LockJobFile(state->hFile, state->dwLockWaitMs)) {
            FileClose(state->hFile);
            state->hFile = HFILE_ERROR;
        }
    }
    if (state->hFile == HFILE_ERROR)
        return false;
    bool bTakenBack = true;
    if (!IsFileAsLeft(state, lpszFile)) {
        bTakenBack = false;
    } else if (state->bUnnamed) {
        // Nothing of it has a name: closed, it is gone.
    } else if (state->bCreated) {
        // Removed while still locked, so that a job waiting for the lock sees the name gone.
        FileRemove(lpszFile);
    } else if (!UnlinkPage(state) || !FileTruncate(state->hFile, state->lJobStart) ||
               !SyncPage(state)) {
        bTakenBack = false;
    }
    if (!bTakenBack)
        FailJob(state, VAVEVAR_ERR_WRITE);
    // A job of a run leaves the file to the run, which holds it and its lock.
    if (state->lpRun == nullptr) {
        FileClose(state->hFile);
        state->hFile = HFILE_ERROR;
    }
    return bTakenBack;
}

void AbandonPage(TIFFSTATE *state, const char *lpszFile) {
    const bool bTakenBack = DiscardPage(state, lpszFile);
    if (state->lpRun != nullptr)
        EndRunJob(state, false, bTakenBack);
}

void FreeJob(uint16_t hJob, TIFFSTATE *state) {
    CloseStripPool(state);
    ReleaseFile(state->dwClaim);
    ReleaseName(state->dwNameClaim);
    CloseCoder(state);
    if (state->lpTags != nullptr)
        FreeTagValues(state);
    std::free(state->lpTags);
    GiveBackOutBuf(state->lpOutBuf, state->dwOutBufSize);
    std::free(state->lpszFileName);
    MemFree(hJob);
}

