// POSIX implementation of the platform's file operations.
#include "platform/file.h"

#include "platform/faults.h"
#include "platform/lockwait.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Wraps the POSIX file calls so that callers get a plain success or failure, with calls cut short
// by a signal resumed where the loops here allow it. Reads, writes, seeks, syncs and closes first
// ask the fault hooks whether to fail; writes, truncations and file syncs that succeeded are then
// reported to the recorder. Identities and stamps all come from one stat conversion, so they
// compare alike whether taken by path or by descriptor. A nameless file is created in the folder
// of its later path, because a hard link cannot cross file systems.
void ToFileId(const struct stat &st, FILEID *pId) {
    *pId = FILEID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  S_ISREG(st.st_mode)};
}

// A job's wait for its file's lock answers no stop, so its pauses between tries may grow to a
// tenth of a second.
constexpr uint32_t kMaxLockPauseMs = 100;

} // namespace

bool FileExists(const char *lpszPath) {
    struct stat st;
    // Follows symbolic links, so a dangling link counts as absent here, though FileCreate still
    // refuses its name.
    return ::stat(lpszPath, &st) == 0;
}

bool FileIdentifyPath(const char *lpszPath, FILEID *pId) {
    struct stat st;
    if (::stat(lpszPath, &st) != 0)
        return false;
    ToFileId(st, pId);
    return true;
}

bool FileIdentify(int32_t hFile, FILEID *pId) {
    struct stat st;
    if (::fstat(hFile, &st) != 0)
        return false;
    ToFileId(st, pId);
    return true;
}

bool FileStampOf(int32_t hFile, FILESTAMP *pStamp) {
    struct stat st;
    if (::fstat(hFile, &st) != 0)
        return false;
    // Widens the seconds before multiplying: 2 s and 5 ns give 2000000005.
    auto ns = [](const struct timespec &t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    ToFileId(st, &pStamp->id);
    pStamp->qwSize = static_cast<uint64_t>(st.st_size);
    pStamp->qwModifiedNs = ns(st.st_mtim);
    pStamp->qwChangedNs = ns(st.st_ctim);
    return true;
}

int32_t FileCreate(const char *lpszPath) {
    // O_EXCL makes the check for an existing name and the creation one step, so two creators
    // cannot both succeed.
    int fd = ::open(lpszPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? HFILE_ERROR : fd;
}

namespace {

std::string FolderOf(const char *lpszPath) {
    const std::string sPath = lpszPath;
    const size_t nSlash = sPath.rfind('/');
    // "a.vav" gives ".", "/a.vav" gives "/", and "/x/a.vav" gives "/x"; the root case is separate
    // because the cut would leave an empty string.
    return nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : sPath.substr(0, nSlash);
}

} // namespace

bool FileIdentifyFolderOf(const char *lpszPath, FILEID *pId) {
    return FileIdentifyPath(FolderOf(lpszPath).c_str(), pId);
}

int32_t FileCreateUnnamed(const char *lpszPath, bool *pbUnsupported) {
    const int fd = ::open(FolderOf(lpszPath).c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    *pbUnsupported = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
    return fd < 0 ? HFILE_ERROR : fd;
}

FILENAMING FileGiveName(int32_t hFile, const char *lpszPath) {
    // The entry under /proc is a symbolic link to the open file; AT_SYMLINK_FOLLOW makes linkat
    // link the file itself rather than that entry. This needs /proc mounted.
    const std::string sSelf = "/proc/self/fd/" + std::to_string(hFile);
    if (::linkat(AT_FDCWD, sSelf.c_str(), AT_FDCWD, lpszPath, AT_SYMLINK_FOLLOW) == 0)
        return NAMING_DONE;
    return errno == EEXIST ? NAMING_TAKEN : NAMING_FAILED;
}

int32_t FileOpenReadWrite(const char *lpszPath) {
    int fd = ::open(lpszPath, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return HFILE_ERROR;
    // Non-blocking only for the open itself; regular files ignore the flag anyway.
    int nFlags = ::fcntl(fd, F_GETFL);
    if (nFlags < 0 || ::fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return HFILE_ERROR;
    }
    return fd;
}

int32_t FileReadAt(int32_t hFile, uint64_t qwPos, void *lpBuffer, uint32_t dwBytes) {
    FAULTKIND nFault;
    if (TakeFileFault(FILEOP_READ, &nFault)) {
        errno = EIO;
        return -1;
    }
    auto *pb = static_cast<char *>(lpBuffer);
    uint32_t dwDone = 0;
    while (dwDone < dwBytes) {
        ssize_t n = ::pread(hFile, pb + dwDone, dwBytes - dwDone, static_cast<off_t>(qwPos + dwDone));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file: the count so far is returned, so a result below dwBytes is not an error.
        if (n == 0)
            break;
        dwDone += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(dwDone);
}

bool FileWrite(int32_t hFile, const void *lpBuffer, uint32_t dwBytes) {
    const auto *pb = static_cast<const char *>(lpBuffer);
    uint32_t dwDone = 0;
    FAULTKIND nFault;
    uint32_t dwLimit = dwBytes;
    if (TakeFileFault(FILEOP_WRITE, &nFault)) {
        if (nFault == FAULT_FAIL) {
            errno = EIO;
            return false;
        }
        // Rounds up, so 5 bytes go out as 3 and then 2, and a single byte still goes out instead
        // of a zero-length write that would count as failure.
        dwLimit = (dwBytes + 1) / 2; // the system takes only part of the first piece
    }
    // Taken before the loop, since writing moves the position, and by lseek directly, so that it
    // does not count as a FILEOP_SEEK.
    const off_t lPos = IsRecordingFiles() ? ::lseek(hFile, 0, SEEK_CUR) : 0;
    while (dwDone < dwBytes) {
        ssize_t n = ::write(hFile, pb + dwDone, (dwDone == 0 ? dwLimit : dwBytes) - dwDone);
        if (n < 0 && errno == EINTR)
            continue;
        // Pieces already written stay in the file on failure, and the recorder is not told of
        // them.
        if (n <= 0)
            return false;
        dwDone += static_cast<uint32_t>(n);
    }
    if (IsRecordingFiles())
        RecordFileChange(FILECHANGE{CHANGE_WRITE, hFile, static_cast<uint64_t>(lPos),
                                    reinterpret_cast<const uint8_t *>(pb), dwBytes});
    return true;
}

int64_t FileSeek(int32_t hFile, int64_t lOffset, FILEORIGIN nOrigin) {
    FAULTKIND nFault;
    if (TakeFileFault(FILEOP_SEEK, &nFault))
        return -1;
    int whence = nOrigin == FILE_BEGIN ? SEEK_SET : nOrigin == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(hFile, static_cast<off_t>(lOffset), whence);
    return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

bool FileTruncate(int32_t hFile, uint64_t dwLength) {
    // The position does not move, so after a cut below it the caller must seek before writing, or
    // the gap fills with zeros.
    if (::ftruncate(hFile, static_cast<off_t>(dwLength)) != 0)
        return false;
    RecordFileChange(FILECHANGE{CHANGE_TRUNCATE, hFile, dwLength, nullptr, 0});
    return true;
}

bool FileSync(int32_t hFile) {
    FAULTKIND nFault;
    if (TakeFileFault(FILEOP_SYNC, &nFault)) {
        errno = EIO;
        return false;
    }
    int nResult;
    while ((nResult = ::fdatasync(hFile)) != 0 && errno == EINTR) {
    }
    if (nResult != 0)
        return false;
    RecordFileChange(FILECHANGE{CHANGE_SYNC, hFile, 0, nullptr, 0});
    return true;
}

bool FileSyncFolderOf(const char *lpszPath) {
    FAULTKIND nFault;
    // Shares the FILEOP_SYNC count with FileSync, so a test's k-th sync counts both kinds.
    if (TakeFileFault(FILEOP_SYNC, &nFault)) {
        errno = EIO;
        return false;
    }
    int fd = ::open(FolderOf(lpszPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Some file systems cannot sync a folder at all; their entries are as safe as they get.
    bool bOk = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    ::close(fd);
    return bOk;
}

// Pauses run 1, 2, 4 and so on to 64, then 100 ms. A qwBytes of 0 locks to the end of the file
// however far it grows, and a dwWaitMs of kLockWaitForever never times out.
bool FileLockRange(int32_t hFile, uint64_t qwFirst, uint64_t qwBytes, uint32_t dwWaitMs) {
    return WaitRangeLock(hFile, F_WRLCK, qwFirst, qwBytes,
                         LOCKWAIT{dwWaitMs, kMaxLockPauseMs, nullptr}) == LOCK_TAKEN;
}

bool FileClose(int32_t hFile) {
    FAULTKIND nFault;
    bool bFault = TakeFileFault(FILEOP_CLOSE, &nFault);
    // The descriptor is closed even under an injected fault, so a failing test leaks none; after
    // false the handle must not be closed again.
    return ::close(hFile) == 0 && !bFault;
}

bool FileRemove(const char *lpszPath) { return ::unlink(lpszPath) == 0; }
