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
    OUTFILE out;         // the file as a job opens it: handle, lock, claims, old end and last link
    char *lpszFile;      // the file's name as the host gave it
    uint64_t qwThread;   // the thread whose jobs on the file join the run
    uint16_t bJobOpen;   // 1 while a job of the run is open
    uint16_t bBroken;    // 1 once a job of the run could not take its page back
    uint32_t dwPages;    // pages that the run's jobs added
    uint64_t qwFirstIfd; // the first of them, which the end links in
    uint64_t qwLastIfd;  // the last of them,
    uint64_t qwLastLink; // and its link field
    uint64_t qwEnd;      // where the run's pages end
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
        const OUTFILE &out = run->out;
        const bool bSame = out.bUnnamed ? IsNameOfClaim(out.dwNameClaim, lpszFile)
                                        : bExists && IsSameFile(id, FILEID{out.qwDevice, out.qwInode, true});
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
uint64_t RunEnd(const RUNSTATE *run) { return run->dwPages == 0 ? run->out.qwStart : run->qwEnd; }

// Writes the link that adds the run's pages to the file, between two syncs, and names a file
// that the run created: 0, or the error to report.
uint16_t LinkRun(RUNSTATE *run) {
    OUTFILE *out = &run->out;
    out->qwReachEnd = run->qwEnd;
    out->qwIfdPos = run->qwFirstIfd;
    if (!OutSync(out) || !OutLink(out) || !OutSync(out))
        return VAVEVAR_ERR_WRITE;
    const FILENAMING nNaming = OutPublish(out, run->lpszFile);
    return nNaming == NAMING_DONE ? 0 : nNaming == NAMING_TAKEN ? VAVEVAR_ERR_OPEN : VAVEVAR_ERR_WRITE;
}

// Ends the run's hold on the file: the pages linked in, or everything the run wrote taken back.
// 0, or the error to report.
uint16_t CloseRun(RUNSTATE *run, bool bCommit) {
    OUTFILE *out = &run->out;
    const bool bAdds = bCommit && run->dwPages > 0;
    uint16_t wError = bAdds && run->bBroken ? VAVEVAR_ERR_WRITE : 0;
    if (bAdds && wError == 0 && (wError = LinkRun(run)) == 0) {
        FILESTAMP stamp{};
        if (FileStampOf(out->hFile, &stamp))
            RememberChainEnd(stamp, CHAININFO{out->bIntel, out->bBig, run->qwLastLink,
                                              out->dwPagesBefore + run->dwPages});
        const bool bClosed = FileClose(out->hFile);
        out->hFile = HFILE_ERROR;
        if (bClosed)
            return 0;
        wError = VAVEVAR_ERR_WRITE;
    }
    ForgetChainEnd(FILEID{out->qwDevice, out->qwInode, true});
    out->qwReachEnd = std::max<uint64_t>(out->qwReachEnd, RunEnd(run));
    const bool bTakenBack = OutDiscard(out, run->lpszFile, true);
    return !bTakenBack ? VAVEVAR_ERR_WRITE : wError != 0 ? wError : bAdds ? VAVEVAR_ERR_WRITE : 0;
}

} // namespace

int JoinRun(const char *lpszFile, TIFFSTATE *pJob) {
    RUNSTATE *run = FindRun(lpszFile);
    if (run == nullptr)
        return 0;
    if (run->bJobOpen || run->bBroken)
        return -1;
    *pJob = TIFFSTATE{};
    pJob->out.hFile = run->out.hFile;
    pJob->out.bIntel = run->out.bIntel;
    pJob->out.bBig = run->out.bBig;
    pJob->out.qwDevice = run->out.qwDevice;
    pJob->out.qwInode = run->out.qwInode;
    pJob->out.dwLockWaitMs = run->out.dwLockWaitMs;
    // A file that the run creates has no name until the run's end: the job knows it by its
    // handle alone.
    pJob->out.bUnnamed = run->out.bUnnamed;
    // The first page of a new file writes the header; every later page hangs from the last.
    pJob->out.bAppend = run->out.bAppend || run->dwPages > 0 ? 1 : 0;
    pJob->out.qwLinkPos = run->qwLastLink;
    pJob->out.qwStart = RunEnd(run);
    pJob->out.qwPos = pJob->out.qwStart;
    pJob->out.qwReachEnd = pJob->out.qwStart;
    pJob->lpRun = run;
    const auto lStart = static_cast<int64_t>(pJob->out.qwStart);
    if (FileSeek(run->out.hFile, lStart, FILE_BEGIN) != lStart)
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
    // The run's first page chose the form of a file that the run creates.
    if (run->dwPages == 0) {
        run->qwFirstIfd = state->out.qwIfdPos;
        run->out.bBig = state->out.bBig;
    }
    ++run->dwPages;
    run->qwLastIfd = state->out.qwIfdPos;
    run->qwLastLink = IfdLinkPos(state);
    run->qwEnd = state->out.qwReachEnd;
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
    if (run == nullptr || OpenOutput(lpszFile, hOptions, &run->out) == HFILE_ERROR) {
        std::free(lpszName);
        MemFree(hRun);
        return 0;
    }
    std::memcpy(lpszName, lpszFile, cbName);
    run->lpszFile = lpszName;
    run->qwThread = ThisThreadNumber();
    EnterRun(run);
    return hRun;
}

extern "C" VAVEVAR_API int16_t VLKDLEND_RUN(uint16_t hRun, uint16_t wCommit) {
    auto *run = static_cast<RUNSTATE *>(MemLock(hRun, MEM_RUN));
    if (run == nullptr || run->bJobOpen)
        return 0;
    LeaveRun(run);
    const uint16_t wError = CloseRun(run, wCommit != 0);
    if (wError != 0)
        ReportError(wError, run->lpszFile);
    ReleaseFile(run->out.dwClaim);
    ReleaseName(run->out.dwNameClaim);
    std::free(run->lpszFile);
    MemFree(hRun);
    return wError == 0 ? 1 : 0;
}

extern "C" VAVEVAR_API uint64_t VLKDLRUN_PAGE(uint16_t hRun, uint32_t *lpdwPage) {
    const auto *run = static_cast<const RUNSTATE *>(MemLock(hRun, MEM_RUN));
    if (run == nullptr || run->dwPages == 0)
        return 0;
    if (lpdwPage != nullptr)
        *lpdwPage = run->out.dwPagesBefore + run->dwPages;
    return run->qwLastIfd;
}
