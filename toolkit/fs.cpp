// The toolkit's file-system routines other than the directory search: the current directory,
// deleting a file, loading a library from its own directory, and long writes in pieces.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/memory.h"
#include "platform/threads.h"
#include "toolkit/fspath.h"
#include "vavevar.h"

namespace {

constexpr uint32_t kWritePieceBytes = 8096;
// Module handles below this value are error codes to a caller of the library loader.
constexpr uint16_t kFirstModuleHandle = 32;

bool IsDirectory(const char *lpszPath) {
    struct stat st;
    return ::stat(lpszPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the directory that would hold the path exists: tells "no such file" from "no such
// directory".
bool HasParentDirectory(const char *lpszPath) {
    char szParent[kHostPathBytes];
    std::strcpy(szParent, lpszPath);
    char *lpSlash = std::strrchr(szParent, '/');
    if (lpSlash == nullptr)
        return true;
    lpSlash[lpSlash == szParent ? 1 : 0] = '\0';
    return IsDirectory(szParent);
}

uint16_t DeleteError(int nErrno, const char *lpszPath) {
    if (nErrno == ENOENT)
        return HasParentDirectory(lpszPath) ? VAVEVAR_FS_FILE_NOT_FOUND : VAVEVAR_FS_PATH_NOT_FOUND;
    if (nErrno == ENOTDIR || nErrno == ENAMETOOLONG || nErrno == ELOOP)
        return VAVEVAR_FS_PATH_NOT_FOUND;
    return VAVEVAR_FS_ACCESS_DENIED;
}

// A handle of kFirstModuleHandle or more for the loaded library. Smaller handle values that the
// memory layer offers on the way are held until a fitting one comes, so none is issued twice.
uint16_t IssueModuleHandle(void *lpModule) {
    uint16_t ahHeld[kFirstModuleHandle];
    size_t nHeld = 0;
    uint16_t hModule = MemAlloc(sizeof lpModule, MEM_MODULE);
    while (hModule != 0 && hModule < kFirstModuleHandle) {
        ahHeld[nHeld++] = hModule;
        hModule = MemAlloc(sizeof lpModule, MEM_MODULE);
    }
    for (size_t i = 0; i < nHeld; ++i)
        MemFree(ahHeld[i]);
    if (hModule == 0)
        return 0;
    std::memcpy(MemLock(hModule, MEM_MODULE), &lpModule, sizeof lpModule);
    return hModule;
}

// A load of a library and its outcome, handed to the thread that makes it.
struct LIBRARYLOAD {
    const char *lpszDir; // the library's directory, or nullptr for the current one
    const char *lpszName;
    void *lpModule;
    uint16_t wError;
};

// Makes the load on a thread whose current directory has been split from the process's, so that
// the library's directory can be current while it loads without any other thread seeing it
// there. The library is opened by a path from that directory: a bare name would make the dynamic
// linker search its own path instead.
void LoadOnOwnDirectory(void *lpArg) {
    auto *lpLoad = static_cast<LIBRARYLOAD *>(lpArg);
    if (::unshare(CLONE_FS) != 0 || (lpLoad->lpszDir != nullptr && ::chdir(lpLoad->lpszDir) != 0)) {
        lpLoad->wError = VAVEVAR_FS_PATH_NOT_FOUND;
        return;
    }
    char szLocal[kHostPathBytes + 2] = "./";
    std::strcat(szLocal, lpLoad->lpszName);
    lpLoad->lpModule = ::dlopen(szLocal, RTLD_NOW | RTLD_LOCAL);
    lpLoad->wError = lpLoad->lpModule == nullptr ? VAVEVAR_FS_FILE_NOT_FOUND : 0;
}

// Loads the library whose directory has been split off, from inside that directory.
uint16_t LoadFromDirectory(const char *lpszDir, const char *lpszName) {
    LIBRARYLOAD load{lpszDir, lpszName, nullptr, 0};
    WORKERTHREAD thread;
    if (!ThreadStart(&thread, LoadOnOwnDirectory, &load))
        return VAVEVAR_FS_NO_MEMORY;
    ThreadJoin(&thread);
    if (load.lpModule == nullptr)
        return load.wError;
    uint16_t hModule = IssueModuleHandle(load.lpModule);
    if (hModule == 0) {
        ::dlclose(load.lpModule);
        return VAVEVAR_FS_NO_MEMORY;
    }
    return hModule;
}

} // namespace

bool ToHostPath(const char *lpszDos, char (&szHost)[kHostPathBytes]) {
    if (lpszDos == nullptr)
        return false;
    bool bDrive = ((lpszDos[0] | 0x20) >= 'a' && (lpszDos[0] | 0x20) <= 'z') && lpszDos[1] == ':';
    const char *lpsz = bDrive ? lpszDos + 2 : lpszDos;
    size_t cb = std::strlen(lpsz);
    if (cb >= kHostPathBytes)
        return false;
    std::replace_copy(lpsz, lpsz + cb + 1, szHost, '\\', '/');
    return true;
}

extern "C" VAVEVAR_API char *FsGetCurDir(char *lpszDest, uint16_t n) {
    if (lpszDest == nullptr)
        return nullptr;
    char szCwd[kHostPathBytes];
    if (::getcwd(szCwd, sizeof szCwd) == nullptr)
        szCwd[0] = '\0';
    const char *lpsz = szCwd + std::strspn(szCwd, "/");
    size_t cb = std::min<size_t>(std::strlen(lpsz), n);
    std::memset(lpszDest, 0, n);
    std::replace_copy(lpsz, lpsz + cb, lpszDest, '/', '\\');
    return lpszDest;
}

extern "C" VAVEVAR_API uint16_t FsChangeDir(const char *lpszPath) {
    char szHost[kHostPathBytes];
    if (!ToHostPath(lpszPath, szHost) || ::chdir(szHost) != 0)
        return VAVEVAR_FS_PATH_NOT_FOUND;
    return 0;
}

extern "C" VAVEVAR_API uint16_t FsDeleteFile(const char *lpszPath) {
    char szHost[kHostPathBytes];
    if (!ToHostPath(lpszPath, szHost))
        return VAVEVAR_FS_PATH_NOT_FOUND;
    struct stat st;
    if (::lstat(szHost, &st) != 0)
        return DeleteError(errno, szHost);
    // A file without its owner's write permission is read-only to this routine's callers, who
    // count on it staying; the system would remove it from a writable folder, and root anything.
    bool bReadOnly = !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    if (S_ISDIR(st.st_mode) || bReadOnly)
        return VAVEVAR_FS_ACCESS_DENIED;
    if (::unlink(szHost) != 0)
        return DeleteError(errno, szHost);
    return 0;
}

extern "C" VAVEVAR_API uint16_t FsLoadLibrary(const char *lpszPath) {
    char szHost[kHostPathBytes];
    if (!ToHostPath(lpszPath, szHost))
        return VAVEVAR_FS_FILE_NOT_FOUND;
    char *lpSlash = std::strrchr(szHost, '/');
    if (lpSlash == nullptr)
        return LoadFromDirectory(nullptr, szHost);
    const char *lpszDir = lpSlash == szHost ? "/" : szHost;
    *lpSlash = '\0';
    return LoadFromDirectory(lpszDir, lpSlash + 1);
}

extern "C" VAVEVAR_API uint32_t FsWriteHuge(uint16_t hFile, const void *lpBuffer,
                                            uint32_t dwCount) {
    if (lpBuffer == nullptr)
        return 0;
    const auto *lpb = static_cast<const uint8_t *>(lpBuffer);
    uint32_t dwTotal = 0;
    while (dwTotal < dwCount) {
        uint32_t cbPiece = std::min(dwCount - dwTotal, kWritePieceBytes);
        ssize_t nWritten;
        do
            nWritten = ::write(hFile, lpb + dwTotal, cbPiece);
        while (nWritten < 0 && errno == EINTR);
        dwTotal += nWritten < 0 ? 0 : static_cast<uint32_t>(nWritten);
        if (nWritten != static_cast<ssize_t>(cbPiece))
            break;
    }
    return dwTotal;
}
