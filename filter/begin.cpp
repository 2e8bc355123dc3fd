// Export job begin: the output opened (a file created, or an existing TIFF file's directory
// chain walked to its last link), and the job's record, tag directory, buffer and encoder set
// up.
#include <cstdlib>
#include <cstring>

#include "codecs/schemes.h"
#include "filter/filter.h"
#include "filter/job.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "tiff/byteorder.h"
#include "tiff/chain.h"
#include "tiff/directory.h"
#include "tiff/layout.h"
#include "tiff/select.h"

namespace {

// The header of a new file, classic or BigTIFF (offsets of 8 bytes), with no directory yet.
constexpr uint8_t kNewHeader[kClassicLayout.dwHeader] = {0x49, 0x49, 0x2A, 0x00,
                                                         0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kNewBigHeader[kBigLayout.dwHeader] = {
    0x49, 0x49, 0x2B, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint32_t kMaxDimension = 65535;
constexpr uint32_t kDefaultLockWaitS = VAVEVAR_LOCK_WAIT_DEFAULT;
constexpr uint32_t kMaxLockWaitS = 86400;
// A name that keeps being replaced while the job waits for its lock is given up after this.
constexpr int kOpenTries = 8;

enum OPENRESULT { OPEN_DONE, OPEN_RETRY, OPEN_REFUSED, OPEN_BY_NAME };
// How often a job looks again whether another thread's job has named the file it creates.
constexpr uint32_t kNamePollMs = 2;

bool IsDescribable(const BITMAPINFOHEADER *header) {
    if (header == nullptr)
        return false;
    return IsPageDepth(header->biBitCount) && header->biWidth >= 1 && static_cast<uint32_t>(header->biWidth) <= kMaxDimension &&
           header->biHeight >= 1 && static_cast<uint32_t>(header->biHeight) <= kMaxDimension;
}

// "TIFF_LOCK_WAIT": whole seconds, at most a day; anything else gives the default.
uint32_t LockWaitMs(uint16_t hOptions) {
    char szValue[kOptionBufSize];
    if (!GetOption(hOptions, "TIFF_LOCK_WAIT", szValue))
        return kDefaultLockWaitS * 1000;
    uint32_t dwSeconds = 0;
    for (const char *p = szValue; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || p - szValue >= 5)
            return kDefaultLockWaitS * 1000;
        dwSeconds = dwSeconds * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (szValue[0] == '\0' || dwSeconds > kMaxLockWaitS)
        return kDefaultLockWaitS * 1000;
    return dwSeconds * 1000;
}

bool WantsSync(uint16_t hOptions) {
    char szValue[kOptionBufSize];
    return !GetOption(hOptions, "TIFF_SYNC", szValue) || std::strcmp(szValue, "OFF") != 0;
}

bool ReadAt(void *lpContext, uint64_t qwPos, void *lpBuffer, uint32_t dwBytes) {
    const int32_t hFile = *static_cast<const int32_t *>(lpContext);
    return FileReadAt(hFile, qwPos, lpBuffer, dwBytes) == static_cast<int32_t>(dwBytes);
}

// The link that a new page hangs from: the memo's, when the file is as this process's last job
// on it left it and that job's page still ends the chain; else the end of a walk of the chain.
bool FindChainEnd(int32_t hFile, uint64_t qwSize, CHAININFO *pChain) {
    FILESTAMP stamp{};
    uint8_t abLink[kBigLayout.dwOffset] = {};
    if (FileStampOf(hFile, &stamp) && stamp.qwSize == qwSize && RecallChainEnd(stamp, pChain)) {
        const uint32_t dwLink = LayoutOf(pChain->bBig).dwOffset;
        if (pChain->qwLinkPos + dwLink <= qwSize &&
            ReadAt(&hFile, pChain->qwLinkPos, abLink, dwLink) &&
            GetValue(abLink, dwLink, pChain->bIntel) == 0)
            return true;
    }
    return WalkChain(ReadAt, &hFile, qwSize, pChain);
}

// Makes the locked file ready for a new page: an empty file takes a first page, a TIFF file
// that can be walked takes one more, after everything it holds.
bool PrepareLocked(int32_t hFile, OUTFILE *pOut) {
    int64_t lSize = FileSeek(hFile, 0, FILE_END);
    if (lSize == 0)
        return true;
    if (lSize < 0)
        return false;
    pOut->bCreated = 0;
    CHAININFO chain{};
    if (!FindChainEnd(hFile, static_cast<uint64_t>(lSize), &chain))
        return false;
    pOut->bAppend = 1;
    pOut->bIntel = chain.bIntel;
    pOut->bBig = chain.bBig;
    pOut->qwLinkPos = chain.qwLinkPos;
    pOut->dwPagesBefore = chain.dwPages;
    pOut->qwStart = static_cast<uint64_t>(lSize);
    return FileSeek(hFile, lSize, FILE_BEGIN) == lSize;
}

// Waits up to dwWaitMs for the job of this process that creates the name to end: true when it
// has (the name is then a file to append to, or free again).
bool WaitForName(const char *lpszFile, uint32_t dwWaitMs) {
    for (uint32_t dwWaited = 0; IsNameClaimed(lpszFile); dwWaited += kNamePollMs) {
        if (dwWaited >= dwWaitMs)
            return false;
        SleepMs(kNamePollMs);
    }
    return true;
}

// Creates the file without a name, which it is given at the job's end once its page is whole,
// so that a job that dies leaves nothing under the name. A name that another job of this
// process is creating is waited for, or refused when it is the calling thread's own job's.
// OPEN_BY_NAME where the file system makes no nameless files.
OPENRESULT TryCreateOutput(const char *lpszFile, uint32_t dwWaitMs, OUTFILE *pOut) {
    const int nClaimed = ClaimNewName(lpszFile, &pOut->dwNameClaim);
    if (nClaimed != 1)
        return nClaimed == -1 && WaitForName(lpszFile, dwWaitMs) ? OPEN_RETRY : OPEN_REFUSED;
    bool bUnsupported = false;
    const int32_t hFile = FileCreateUnnamed(lpszFile, &bUnsupported);
    FILEID id{};
    if (hFile == HFILE_ERROR || !FileIdentify(hFile, &id) ||
        (pOut->dwClaim = ClaimFile(id)) == 0 || !LockJobFile(hFile, 0)) {
        if (hFile != HFILE_ERROR)
            FileClose(hFile);
        ReleaseFile(pOut->dwClaim);
        ReleaseName(pOut->dwNameClaim);
        pOut->dwClaim = pOut->dwNameClaim = 0;
        return bUnsupported ? OPEN_BY_NAME : OPEN_REFUSED;
    }
    pOut->bCreated = 1;
    pOut->bUnnamed = 1;
    pOut->hFile = hFile;
    pOut->qwDevice = id.qwDevice;
    pOut->qwInode = id.qwInode;
    return OPEN_DONE;
}

// Opens or creates the regular file of that name and takes its lock. The chain is walked only
// once the lock is held, so that a page that another job was adding meanwhile is seen.
OPENRESULT TryOpenOutput(const char *lpszFile, uint32_t dwWaitMs, OUTFILE *pOut) {
    FILEID id{};
    const bool bExists = FileIdentifyPath(lpszFile, &id);
    if (!bExists) {
        const OPENRESULT nCreated = TryCreateOutput(lpszFile, dwWaitMs, pOut);
        if (nCreated != OPEN_BY_NAME)
            return nCreated;
    }
    // A device is not even opened (a tape may rewind on close); the open file is checked again
    // below, since the name may stand for another file by then.
    if (bExists && !id.bRegular)
        return OPEN_REFUSED;
    int32_t hFile = bExists ? FileOpenReadWrite(lpszFile) : FileCreate(lpszFile);
    if (hFile == HFILE_ERROR)
        return FileExists(lpszFile) != bExists ? OPEN_RETRY : OPEN_REFUSED;
    pOut->bCreated = bExists ? 0 : 1;
    if (!FileIdentify(hFile, &id) || !id.bRegular || (pOut->dwClaim = ClaimFile(id)) == 0) {
        FileClose(hFile);
        return OPEN_REFUSED;
    }
    OPENRESULT nResult = OPEN_REFUSED;
    FILEID idNow{};
    if (!LockJobFile(hFile, dwWaitMs))
        nResult = OPEN_REFUSED;
    else if (!FileIdentifyPath(lpszFile, &idNow) || !IsSameFile(idNow, id))
        nResult = OPEN_RETRY; // the name was removed or replaced while the job waited
    else if (PrepareLocked(hFile, pOut))
        nResult = OPEN_DONE;
    else if (pOut->bCreated)
        FileRemove(lpszFile); // still locked, still empty as far as the job knows: its own
    if (nResult != OPEN_DONE) {
        ReleaseFile(pOut->dwClaim);
        FileClose(hFile);
        return nResult;
    }
    pOut->hFile = hFile;
    pOut->qwDevice = id.qwDevice;
    pOut->qwInode = id.qwInode;
    return OPEN_DONE;
}


// Takes the blocks that tag selection needs: the tag table and the file name's copy.
bool AllocTagBlocks(TIFFSTATE *state, const char *lpszFile) {
    state->lpTags = static_cast<TIFFTAG *>(std::calloc(kMaxTags, sizeof(TIFFTAG)));
    const size_t cbName = std::strlen(lpszFile) + 1;
    state->lpszFileName = static_cast<char *>(std::malloc(cbName));
    if (state->lpTags == nullptr || state->lpszFileName == nullptr)
        return false;
    std::memcpy(state->lpszFileName, lpszFile, cbName);
    return true;
}

// The output buffer: kOutBufSize bytes (kPlainOutBufSize for uncompressed rows), or room for one
// row where a row's worst case is larger.
bool AllocOutBuf(TIFFSTATE *state) {
    state->dwRowRoom = RowRoom(state);
    const uint32_t dwWanted = state->wCompression == 1 ? kPlainOutBufSize : kOutBufSize;
    state->out.dwBufSize = state->dwRowRoom > dwWanted ? state->dwRowRoom : dwWanted;
    state->out.lpBuf = TakeOutBuf(state->out.dwBufSize);
    return state->out.lpBuf != nullptr;
}

bool WriteNewHeader(TIFFSTATE *state) {
    if (state->out.bAppend)
        return true;
    return state->out.bBig ? OutWriteBlock(&state->out, kNewBigHeader, sizeof(kNewBigHeader))
                           : OutWriteBlock(&state->out, kNewHeader, sizeof(kNewHeader));
}

// "TIFF_BIGTIFF" for the page that begins a new file: "ON" makes the file a BigTIFF file, "AUTO"
// one when the page laid out as a classic page could pass 4 GiB uncompressed (its header, its
// rows as they are, and its directory); anything else, or no option, a classic file.
bool WantsBigTiff(const TIFFSTATE *state, uint16_t hOptions) {
    char szValue[kOptionBufSize];
    if (!GetOption(hOptions, "TIFF_BIGTIFF", szValue))
        return false;
    if (std::strcmp(szValue, "AUTO") != 0)
        return std::strcmp(szValue, "ON") == 0;
    const uint64_t qwRows =
        uint64_t{state->wBytesPerRow} * static_cast<uint32_t>(state->bmih.biHeight);
    return kClassicLayout.dwHeader + qwRows + DirectoryRoom(state) > kMaxFileOffset;
}

// The page's tags, from the host's header and palette: those of a classic page, or of a BigTIFF
// page when it begins a new file that is to be one.
bool SelectPageTags(TIFFSTATE *state, const BITMAPINFOHEADER *lpHeader, uint16_t hOptions) {
    if (SelectTags(state, lpHeader, hOptions) != 0)
        return false;
    if (state->out.bAppend || !WantsBigTiff(state, hOptions))
        return true;
    FreeTagValues(state);
    state->nTags = 0;
    state->out.bBig = 1;
    return SelectTags(state, lpHeader, hOptions) == 0;
}

} // namespace

int32_t OpenOutput(const char *lpszFile, uint16_t hOptions, OUTFILE *pOut) {
    *pOut = OUTFILE{};
    pOut->bIntel = 1;
    pOut->hFile = HFILE_ERROR;
    const uint32_t dwWaitMs = LockWaitMs(hOptions);
    OPENRESULT nResult = OPEN_RETRY;
    for (int nTry = 0; nTry < kOpenTries && nResult == OPEN_RETRY; ++nTry)
        nResult = TryOpenOutput(lpszFile, dwWaitMs, pOut);
    if (nResult != OPEN_DONE) {
        ReportError(VAVEVAR_ERR_OPEN, lpszFile);
        return HFILE_ERROR;
    }
    pOut->dwLockWaitMs = dwWaitMs;
    pOut->bSync = WantsSync(hOptions) ? 1 : 0;
    pOut->qwPos = pOut->qwStart;
    pOut->qwReachEnd = pOut->qwStart;
    return pOut->hFile;
}

extern "C" VAVEVAR_API uint16_t VLKDLBEGIN_WRITE(const char *lpszFile,
                                                 const BITMAPINFOHEADER *lpHeader,
                                                 uint16_t hOptions, uint32_t *lpdwReply) {
    if (lpdwReply != nullptr)
        *lpdwReply = VAVEVAR_REPLY;
    if (lpszFile == nullptr || !IsDescribable(lpHeader))
        return 0;

    TIFFSTATE job;
    const int nJoined = JoinRun(lpszFile, &job);
    if (nJoined < 0)
        ReportError(VAVEVAR_ERR_OPEN, lpszFile);
    if (nJoined == 0)
        job = TIFFSTATE{};
    if (nJoined < 0 || (nJoined == 0 && OpenOutput(lpszFile, hOptions, &job.out) == HFILE_ERROR))
        return 0;
    job.wBytesPerRow = (static_cast<uint32_t>(lpHeader->biWidth) * lpHeader->biBitCount + 7) / 8;
    job.bmih = *lpHeader;

    uint16_t hJob = MemAlloc(sizeof(TIFFSTATE), MEM_JOB);
    auto *state = static_cast<TIFFSTATE *>(MemLock(hJob, MEM_JOB));
    if (state != nullptr) {
        *state = job;
        bool bReady = AllocTagBlocks(state, lpszFile) &&
                      SelectPageTags(state, lpHeader, hOptions) && OpenCoder(state) &&
                      AllocOutBuf(state);
        if (bReady)
            ChooseStripThreads(state, hOptions);
        if (bReady && WriteNewHeader(state))
            return hJob;
        if (bReady)
            FailJob(state, VAVEVAR_ERR_HEADER);
        AbandonPage(state, lpszFile);
        FreeJob(hJob, state);
        return 0;
    }
    MemFree(hJob);
    AbandonPage(&job, lpszFile);
    ReleaseFile(job.out.dwClaim);
    ReleaseName(job.out.dwNameClaim);
    return 0;
}
