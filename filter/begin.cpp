// Export job begin: the output file created, or an existing TIFF file's directory chain walked
// to its last link, and the job's record, tag directory, buffer and encoder set up.
#include <cstring>

#include "filter/filter.h"
#include "filter/job.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "tiff/directory.h"
#include "tiff/select.h"

namespace {

constexpr uint8_t kNewHeader[8] = {0x49, 0x49, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint32_t kMaxDimension = 65535;

// Where a new page goes: the file's byte order and the link field that will point to it.
struct CHAININFO {
    uint16_t bIntel;
    uint32_t lLinkPos;
};

bool IsDescribable(const BITMAPINFOHEADER *header) {
    if (header == nullptr)
        return false;
    uint16_t wBits = header->biBitCount;
    bool bDepth = wBits == 1 || wBits == 4 || wBits == 8 || wBits == 24;
    return bDepth && header->biWidth >= 1 && static_cast<uint32_t>(header->biWidth) <= kMaxDimension &&
           header->biHeight >= 1 && static_cast<uint32_t>(header->biHeight) <= kMaxDimension;
}

// Values read from the file, converted from its byte order with the directory's swaps.
uint16_t GetShort(const uint8_t *pb, uint16_t bIntel) {
    uint16_t w;
    std::memcpy(&w, pb, sizeof w);
    if (!bIntel)
        SwapShort(&w);
    return w;
}

uint32_t GetLong(const uint8_t *pb, uint16_t bIntel) {
    uint32_t dw;
    std::memcpy(&dw, pb, sizeof dw);
    if (!bIntel)
        SwapLong(&dw);
    return dw;
}

bool ReadAt(int32_t hFile, uint64_t dwPos, void *lpBuffer, uint32_t dwBytes) {
    return FileSeek(hFile, static_cast<int64_t>(dwPos), FILE_BEGIN) >= 0 &&
           FileRead(hFile, lpBuffer, dwBytes) == static_cast<int32_t>(dwBytes);
}

// Follows the directory chain to its last link, trusting no offset: every directory must lie
// wholly inside the file, past the header, and the chain must not come back on itself
// (checked by Brent's cycle detection, so any number of pages costs no memory).
bool WalkChain(int32_t hFile, uint64_t qwSize, CHAININFO *pChain) {
    uint8_t abHeader[8];
    if (qwSize < 8 || qwSize > 0xFFFFFFFFu || !ReadAt(hFile, 0, abHeader, 8))
        return false;
    if ((abHeader[0] != 'I' || abHeader[1] != 'I') && (abHeader[0] != 'M' || abHeader[1] != 'M'))
        return false;
    pChain->bIntel = abHeader[0] == 'I';
    if (GetShort(abHeader + 2, pChain->bIntel) != 42)
        return false;
    pChain->lLinkPos = 4;
    uint32_t lOffset = GetLong(abHeader + 4, pChain->bIntel);
    uint32_t lTortoise = lOffset, dwPower = 1, dwSteps = 0;
    while (lOffset != 0) {
        uint8_t abCount[2], abNext[4];
        if (lOffset < 8 || lOffset + uint64_t{2} > qwSize || !ReadAt(hFile, lOffset, abCount, 2))
            return false;
        uint64_t qwLink = lOffset + uint64_t{2} + 12u * GetShort(abCount, pChain->bIntel);
        if (qwLink + 4 > qwSize || !ReadAt(hFile, qwLink, abNext, 4))
            return false;
        pChain->lLinkPos = static_cast<uint32_t>(qwLink);
        lOffset = GetLong(abNext, pChain->bIntel);
        if (lOffset != 0 && lOffset == lTortoise)
            return false;
        if (++dwSteps == dwPower) {
            lTortoise = lOffset;
            dwPower *= 2;
            dwSteps = 0;
        }
    }
    return true;
}

// Makes an existing file ready for a new page: an empty file takes a first page, a TIFF file
// that can be walked takes one more, after everything it holds.
bool PrepareExisting(int32_t hFile, TIFFSTATE *pJob) {
    int64_t lSize = FileSeek(hFile, 0, FILE_END);
    if (lSize == 0)
        return true;
    CHAININFO chain{};
    if (lSize < 0 || !WalkChain(hFile, static_cast<uint64_t>(lSize), &chain))
        return false;
    pJob->bAppend = 1;
    pJob->bIntel = chain.bIntel;
    pJob->lLinkPos = chain.lLinkPos;
    pJob->lJobStart = static_cast<uint32_t>(lSize);
    return FileSeek(hFile, lSize, FILE_BEGIN) == lSize;
}

// Opens the output: a new file (or an existing empty one) gets the header of an Intel file;
// an existing TIFF file is walked. Reports error 1 and returns HFILE_ERROR when the file can be
// neither created nor opened as a TIFF file; an existing file is then left untouched.
int32_t OpenOutput(const char *lpszFile, TIFFSTATE *pJob) {
    *pJob = TIFFSTATE{};
    pJob->bIntel = 1;
    int32_t hFile = HFILE_ERROR;
    if (!FileExists(lpszFile)) {
        hFile = FileCreate(lpszFile);
        pJob->bCreated = 1;
    } else if ((hFile = FileOpenReadWrite(lpszFile)) != HFILE_ERROR &&
               !PrepareExisting(hFile, pJob)) {
        FileClose(hFile);
        hFile = HFILE_ERROR;
    }
    if (hFile == HFILE_ERROR)
        ReportError(VAVEVAR_ERR_OPEN, lpszFile);
    pJob->hFile = hFile;
    pJob->dwFilePos = pJob->lJobStart;
    return hFile;
}

// Takes the blocks that tag selection needs: the tag table and the file name's copy.
bool AllocTagBlocks(TIFFSTATE *state, const char *lpszFile) {
    state->hTags = MemAlloc(kMaxTags * sizeof(TIFFTAG), MEM_DATA);
    state->lpTags = MemLock(state->hTags, MEM_DATA);
    size_t cbName = std::strlen(lpszFile) + 1;
    state->hFileName = MemAlloc(static_cast<uint32_t>(cbName), MEM_DATA);
    if (state->lpTags == nullptr || state->hFileName == 0)
        return false;
    std::memcpy(MemLock(state->hFileName, MEM_DATA), lpszFile, cbName);
    MemUnlock(state->hFileName);
    return true;
}

// The output buffer: kOutBufSize bytes, or room for one row where a row's worst case is larger.
bool AllocOutBuf(TIFFSTATE *state) {
    state->dwRowRoom = RowRoom(state);
    state->dwOutBufSize = state->dwRowRoom > kOutBufSize ? state->dwRowRoom : kOutBufSize;
    state->hOutBuf = TakeOutBuf(state->dwOutBufSize, NeedsZeroedBuffer(state));
    return state->hOutBuf != 0;
}

bool WriteNewHeader(TIFFSTATE *state) {
    if (state->bAppend)
        return true;
    if (!FileWrite(state->hFile, kNewHeader, sizeof(kNewHeader)))
        return false;
    state->dwFilePos = state->lJobStart + sizeof(kNewHeader);
    return true;
}

} // namespace

extern "C" VAVEVAR_API uint16_t VLKDLBEGIN_WRITE(const char *lpszFile,
                                                 const BITMAPINFOHEADER *lpHeader,
                                                 uint16_t hOptions, uint32_t *lpdwReply) {
    if (lpdwReply != nullptr)
        *lpdwReply = VAVEVAR_REPLY;
    if (lpszFile == nullptr || !IsDescribable(lpHeader))
        return 0;

    TIFFSTATE job;
    if (OpenOutput(lpszFile, &job) == HFILE_ERROR)
        return 0;
    job.wBytesPerRow = (static_cast<uint32_t>(lpHeader->biWidth) * lpHeader->biBitCount + 7) / 8;
    job.bmih = *lpHeader;

    uint16_t hJob = MemAlloc(sizeof(TIFFSTATE), MEM_JOB);
    auto *state = static_cast<TIFFSTATE *>(MemLock(hJob, MEM_JOB));
    if (state != nullptr) {
        *state = job;
        bool bReady = AllocTagBlocks(state, lpszFile) &&
                      SelectTags(state, lpHeader, hOptions) == 0 && AllocOutBuf(state) &&
                      OpenEncoder(state) == 0;
        if (bReady && WriteNewHeader(state)) {
            UnlockJob(hJob);
            return hJob;
        }
        if (bReady)
            FailJob(state, VAVEVAR_ERR_HEADER);
        DiscardPage(state);
        FreeJob(hJob, state);
        return 0;
    }
    MemFree(hJob);
    FileClose(job.hFile);
    if (job.bCreated)
        FileRemove(lpszFile);
    return 0;
}
