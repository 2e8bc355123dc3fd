// Runs: a host's series of pages added to one file as one change. The run holds the file and its
// lock from its beginning to its end; its jobs write their pages past the file's old end,
// chained among themselves but reached from nothing that the file showed before; the end of
// the run syncs them and only then writes the one link that adds them all, and syncs that. A
// run that dies, or is taken back, leaves every page that the file showed before as it was.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "filter/filter.h"
#include "filter/job.h"
#include "platform/memory.h"
#include "tiff/directory.h"

struct RUNSTATE {
    TIFFSTATE file;     // the file as a job opens it: handle, lock, claim, old end and last link
    uint64_t qwThread;  // the thread whose jobs on the file join the run
    uint16_t bJobOpen;  // 1 while a job of the run is open
    uint16_t bBroken;   // 1 once a job of the run could not take its page back
    uint32_t dwPages;   // pages that the run's jobs added
    uint32_t lFirstIfd; // the first of them, which the end links in
    uint32_t lLastIfd;  // the last of them,
    uint32_t lLastLink; // and its link field
    uint64_t qwEnd;     // where the run's pages end
};

namespace {

// The runs open in this process.
std::mutex mtxRuns;
std::vector<RUNSTATE *> aRuns;

// The calling thread's open run on the file that the name reaches, or on the file that the run
// creates under the name: null when there is none.
RUNSTATE *FindRun(const char *lpszFile) {
    FILEID id{};
    const bool bExists = FileIdentifyPath(lpszFile, &id);
    std::lock_guard<std::mutex> lock(mtxRuns);
    for (RUNSTATE *run : aRuns) {
        const TIFFSTATE &file = run->file;
        const bool bSame = file.bUnnamed
                               ? IsNameOfClaim(file.dwNameClaim, lpszFile)
                               : bExists && IsSameFile(id, FILEID{file.qwDevice, file.qwInode, true});
        if (run->qwThread == ThisThreadNumber() && bSame)
            return run;
    }
    return nullptr;
}

void EnterRun(RUNSTATE *run) {
    std::lock_guard<std::mutex> lock(mtxRuns);
    aRuns.push_back(run);
}

void LeaveRun(const RUNSTATE *run) {
    std::lock_guard<std::mutex> lock(mtxRuns);
    aRuns.erase(std::find(aRuns.begin(), aRuns.end(), run));
}

// Where the next page of the run goes: after the file's old end, or after its last page.
uint32_t RunEnd(const RUNSTATE *run) {
    return run->dwPages == 0 ? run->file.lJobStart : static_cast<uint32_t>(run->qwEnd);
}

// Writes the link that adds the run's pages to the file, between two syncs; a file that the run
// created has its folder synced too.
bool LinkRun(RUNSTATE *run) {
    TIFFSTATE *file = &run->file;
    file->qwReachEnd = run->qwEnd;
    file->lIfdPos = run->lFirstIfd;
    return SyncPage(file) && WriteLink(file) == 0 && SyncPage(file) && PublishFile(file);
}

// Ends the run's hold on the file: the pages linked in, or everything the run wrote taken back.
bool CloseRun(RUNSTATE *run, bool bCommit) {
    TIFFSTATE *file = &run->file;
    if (bCommit && run->dwPages > 0 && !run->bBroken && LinkRun(run)) {
        FILESTAMP stamp{};
        if (FileStampOf(file->hFile, &stamp))
            RememberChainEnd(stamp, CHAININFO{file->bIntel, run->lLastLink,
                                              file->dwPagesBefore + run->dwPages});
        const bool bClosed = FileClose(file->hFile);
        file->hFile = HFILE_ERROR;
        if (bClosed)
            return true;
    }
    file->qwReachEnd = std::max<uint64_t>(file->qwReachEnd, RunEnd(run));
    const bool bTakenBack = DiscardPage(file, JobFileName(file));
    return bTakenBack && !(bCommit && run->dwPages > 0);
}

} // namespace

int JoinRun(const char *lpszFile, TIFFSTATE *pJob) {
    RUNSTATE *run = FindRun(lpszFile);
    if (run == nullptr)
        return 0;
    if (run->bJobOpen || run->bBroken)
        return -1;
    const TIFFSTATE &file = run->file;
    *pJob = TIFFSTATE{};
    pJob->hFile = file.hFile;
    pJob->bIntel = file.bIntel;
    pJob->qwDevice = file.qwDevice;
    pJob->qwInode = file.qwInode;
    pJob->dwLockWaitMs = file.dwLockWaitMs;
    // The first page of a new file writes the header; every later page hangs from the last.
    pJob->bAppend = file.bAppend || run->dwPages > 0 ? 1 : 0;
    pJob->lLinkPos = run->lLastLink;
    pJob->lJobStart = RunEnd(run);
    pJob->dwFilePos = pJob->lJobStart;
    pJob->qwReachEnd = pJob->lJobStart;
    pJob->lpRun = run;
    if (FileSeek(file.hFile, pJob->lJobStart, FILE_BEGIN) != pJob->lJobStart)
        return -1;
    run->bJobOpen = 1;
    return 1;
}

bool IsRunsFirstPage(const TIFFSTATE *state) { return state->lpRun->dwPages == 0; }

void EndRunJob(TIFFSTATE *state, bool bPage, bool bTakenBack) {
    RUNSTATE *run = state->lpRun;
    run->bJobOpen = 0;
    if (!bPage) {
        run->bBroken = bTakenBack ? run->bBroken : 1;
        return;
    }
    if (run->dwPages == 0)
        run->lFirstIfd = state->lIfdPos;
    ++run->dwPages;
    run->lLastIfd = state->lIfdPos;
    run->lLastLink = state->lIfdPos + 2 + 12u * static_cast<uint32_t>(state->nTags);
    run->qwEnd = state->qwReachEnd;
}

extern "C" VAVEVAR_API uint16_t VLKDLBEGIN_RUN(const char *lpszFile, uint16_t hOptions) {
    if (lpszFile == nullptr)
        return 0;
    if (FindRun(lpszFile) != nullptr) {
        ReportError(VAVEVAR_ERR_OPEN, lpszFile);
        return 0;
    }
    const size_t cbName = std::strlen(lpszFile) + 1;
    char *lpszName = static_cast<char *>(std::malloc(cbName));
    const uint16_t hRun = lpszName != nullptr ? MemAlloc(sizeof(RUNSTATE), MEM_RUN) : 0;
    auto *run = static_cast<RUNSTATE *>(MemLock(hRun, MEM_RUN));
    if (run == nullptr || OpenOutput(lpszFile, hOptions, &run->file) == HFILE_ERROR) {
        std::free(lpszName);
        MemFree(hRun);
        return 0;
    }
    std::memcpy(lpszName, lpszFile, cbName);
    run->file.lpszFileName = lpszName;
    run->qwThread = ThisThreadNumber();
    EnterRun(run);
    return hRun;
}

extern "C" VAVEVAR_API int16_t VLKDLEND_RUN(uint16_t hRun, uint16_t wCommit) {
    auto *run = static_cast<RUNSTATE *>(MemLock(hRun, MEM_RUN));
    if (run == nullptr || run->bJobOpen)
        return 0;
    LeaveRun(run);
    const bool bDone = CloseRun(run, wCommit != 0);
    if (!bDone)
        FailJob(&run->file, VAVEVAR_ERR_WRITE);
    ReleaseFile(run->file.dwClaim);
    ReleaseName(run->file.dwNameClaim);
    std::free(run->file.lpszFileName);
    MemFree(hRun);
    return bDone ? 1 : 0;
}

extern "C" VAVEVAR_API uint32_t VLKDLRUN_PAGE(uint16_t hRun, uint32_t *lpdwPage) {
    const auto *run = static_cast<const RUNSTATE *>(MemLock(hRun, MEM_RUN));
    if (run == nullptr || run->dwPages == 0)
        return 0;
    if (lpdwPage != nullptr)
        *lpdwPage = run->file.dwPagesBefore + run->dwPages;
    return run->lLastIfd;
}
