// The output: its buffer (the one that the last job leaves for the next, taken and given back
// under a lock of its own, as jobs in several threads share it), the write-out to the file,
// bit-reversed first for FillOrder 2, the syncs, the link, the naming of a new file, and the
// take-back.
#include "filter/output.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filter/state.h"
#include "tiff/byteorder.h"
#include "tiff/layout.h"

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

struct SPAREBUF {
    uint8_t *lpBuf;
    uint32_t dwBytes;
};

// The output buffer that the last job left, so that a job of a small page does not pay for a
// new block and its first touch of every page.
std::mutex mtxSpare;
SPAREBUF spare{};

SPAREBUF TakeSpare() {
    std::lock_guard<std::mutex> lock(mtxSpare);
    const SPAREBUF taken = spare;
    spare = SPAREBUF{};
    return taken;
}

} // namespace

void ReverseBitOrder(uint8_t *lpBytes, uint32_t dwBytes) {
    for (uint32_t i = 0; i < dwBytes; ++i)
        lpBytes[i] = kBitReversal.ab[lpBytes[i]];
}

uint8_t *TakeOutBuf(uint32_t dwBytes) {
    const SPAREBUF taken = TakeSpare();
    if (taken.lpBuf != nullptr && taken.dwBytes == dwBytes)
        return taken.lpBuf;
    GiveBackOutBuf(taken.lpBuf, taken.dwBytes);
    return static_cast<uint8_t *>(std::malloc(dwBytes));
}

void GiveBackOutBuf(uint8_t *lpBuf, uint32_t dwBytes) {
    if (lpBuf == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mtxSpare);
        if (spare.lpBuf == nullptr) {
            spare = SPAREBUF{lpBuf, dwBytes};
            return;
        }
    }
    std::free(lpBuf);
}

void FreeSpareOutBuf() { std::free(TakeSpare().lpBuf); }

namespace {

// The file system's block: writes that end on its boundaries save it a partial block each.
constexpr uint32_t kFileBlockBytes = 4096;
// An output locks every byte that a classic TIFF file can address, so that a host may coordinate
// longer work with locks of its own beyond them. The lock only stands for the file: a BigTIFF
// file's writer holds the same bytes, wherever its pages go.
constexpr uint64_t kLockedBytes = kMaxFileOffset + 1;
static_assert(kLockedBytes == VAVEVAR_LOCKED_BYTES, "the header tells hosts what a job locks");

// Whether a write of dwBytes at the output's position may be made: always in a BigTIFF file,
// in a classic file when it ends within the 4 GiB that its offsets reach (otherwise the refusal
// is noted, and the end it would have reached is not). A write that may be made is noted as
// reaching its end.
bool MayWrite(OUTFILE *out, uint32_t dwBytes) {
    const uint64_t qwEnd = out->qwPos + dwBytes;
    if (!out->bBig && qwEnd > kMaxFileOffset) {
        out->bOutOfReach = 1;
        return false;
    }
    if (qwEnd > out->qwReachEnd)
        out->qwReachEnd = qwEnd;
    return true;
}

// Writes the buffer's first dwBytes and moves what follows them to its start.
bool WriteBufferStart(OUTFILE *out, uint32_t dwBytes) {
    if (dwBytes == 0)
        return true;
    if (!MayWrite(out, dwBytes))
        return false;
    if (out->wFillOrder == 2)
        ReverseBitOrder(out->lpBuf, dwBytes);
    if (!FileWrite(out->hFile, out->lpBuf, dwBytes))
        return false;
    const uint32_t dwKept = out->dwBuffered - dwBytes;
    std::memmove(out->lpBuf, out->lpBuf + dwBytes, dwKept);
    out->qwPos += dwBytes;
    out->dwBuffered = dwKept;
    return true;
}

// Whether the file is still as the output left it: reached by its name (unless it has none),
// past the old end and not past anything the output wrote.
bool IsFileAsLeft(const OUTFILE *out, const char *lpszFile) {
    FILEID id{};
    if (!out->bUnnamed && (!FileIdentifyPath(lpszFile, &id) ||
                           !IsSameFile(id, FILEID{out->qwDevice, out->qwInode, true})))
        return false;
    const int64_t lSize = FileSeek(out->hFile, 0, FILE_END);
    return lSize >= 0 && static_cast<uint64_t>(lSize) >= out->qwStart &&
           static_cast<uint64_t>(lSize) <= out->qwReachEnd;
}

// Puts back the 0 that the old last link held when the output began, in case it was reached.
bool Unlink(OUTFILE *out) {
    static constexpr uint8_t kZeroLink[kBigLayout.dwOffset] = {};
    if (!out->bAppend || !out->bLinkWritten)
        return true;
    return FileSeek(out->hFile, static_cast<int64_t>(out->qwLinkPos), FILE_BEGIN) >= 0 &&
           FileWrite(out->hFile, kZeroLink, LayoutOf(out->bBig).dwOffset) && OutSync(out);
}

// The file of an output whose close failed, opened and locked again to be mended, so that no
// other writer's page comes or goes while it is.
bool Reopen(OUTFILE *out, const char *lpszFile) {
    out->hFile = FileOpenReadWrite(lpszFile);
    if (out->hFile != HFILE_ERROR && !LockJobFile(out->hFile, out->dwLockWaitMs)) {
        FileClose(out->hFile);
        out->hFile = HFILE_ERROR;
    }
    return out->hFile != HFILE_ERROR;
}

} // namespace

bool LockJobFile(int32_t hFile, uint32_t dwWaitMs) {
    return FileLockRange(hFile, 0, kLockedBytes, dwWaitMs);
}

bool OutAppend(OUTFILE *out, const uint8_t *lpBytes, uint32_t dwBytes) {
    for (uint32_t dwAt = 0; dwAt < dwBytes;) {
        if (out->dwBuffered == out->dwBufSize && !OutFlushToBoundary(out, 1))
            return false;
        const uint32_t dwRoom = out->dwBufSize - out->dwBuffered;
        const uint32_t n = dwBytes - dwAt < dwRoom ? dwBytes - dwAt : dwRoom;
        std::memcpy(out->lpBuf + out->dwBuffered, lpBytes + dwAt, n);
        out->dwBuffered += n;
        dwAt += n;
    }
    return true;
}

bool OutFlush(OUTFILE *out) { return WriteBufferStart(out, out->dwBuffered); }

bool OutFlushToBoundary(OUTFILE *out, uint32_t dwRoom) {
    const uint32_t dwKept = OutEnd(out) % kFileBlockBytes;
    if (dwKept >= out->dwBuffered || out->dwBufSize - dwKept < dwRoom)
        return OutFlush(out);
    return WriteBufferStart(out, out->dwBuffered - dwKept);
}

bool OutWriteBlock(OUTFILE *out, const void *lpBlock, uint32_t dwBytes) {
    if (!MayWrite(out, dwBytes) || !FileWrite(out->hFile, lpBlock, dwBytes))
        return false;
    out->qwPos += dwBytes;
    return true;
}

bool OutSync(OUTFILE *out) { return !out->bSync || FileSync(out->hFile); }

bool OutLink(OUTFILE *out) {
    const TIFFLAYOUT &layout = LayoutOf(out->bBig);
    uint8_t abOffset[kBigLayout.dwOffset];
    PutValue(abOffset, out->qwIfdPos, layout.dwOffset, out->bIntel);
    const uint64_t qwLink = out->bAppend ? out->qwLinkPos : out->qwStart + layout.dwFirstLink;
    out->bLinkWritten = 1;
    return FileSeek(out->hFile, static_cast<int64_t>(qwLink), FILE_BEGIN) >= 0 &&
           FileWrite(out->hFile, abOffset, layout.dwOffset);
}

FILENAMING OutPublish(OUTFILE *out, const char *lpszFile) {
    if (out->bUnnamed) {
        const FILENAMING nNaming = FileGiveName(out->hFile, lpszFile);
        if (nNaming != NAMING_DONE)
            return nNaming;
        out->bUnnamed = 0;
    }
    return !out->bSync || !out->bCreated || FileSyncFolderOf(lpszFile) ? NAMING_DONE : NAMING_FAILED;
}

bool OutDiscard(OUTFILE *out, const char *lpszFile, bool bClose) {
    if (out->hFile == HFILE_ERROR && !Reopen(out, lpszFile))
        return false;
    bool bTakenBack = true;
    if (!IsFileAsLeft(out, lpszFile)) {
        bTakenBack = false;
    } else if (out->bUnnamed && bClose) {
        // Nothing of it has a name: closed, it is gone. A run's job that leaves it open cuts it
        // back as it would an existing file.
    } else if (out->bCreated) {
        // Removed while still locked, so that a job waiting for the lock sees the name gone.
        FileRemove(lpszFile);
    } else if (!Unlink(out) || !FileTruncate(out->hFile, out->qwStart) || !OutSync(out)) {
        bTakenBack = false;
    }
    if (bClose) {
        FileClose(out->hFile);
        out->hFile = HFILE_ERROR;
    }
    return bTakenBack;
}
