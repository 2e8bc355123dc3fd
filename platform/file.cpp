// POSIX implementation of the platform's file operations.
#include "platform/file.h"

#include "platform/faults.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool FileExists(const char *lpszPath) {
    struct stat st;
    return ::stat(lpszPath, &st) == 0;
}

int32_t FileCreate(const char *lpszPath) {
    int fd = ::open(lpszPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? HFILE_ERROR : fd;
}

int32_t FileOpenReadWrite(const char *lpszPath) {
    int fd = ::open(lpszPath, O_RDWR | O_CLOEXEC);
    return fd < 0 ? HFILE_ERROR : fd;
}

int32_t FileRead(int32_t hFile, void *lpBuffer, uint32_t dwBytes) {
    auto *pb = static_cast<char *>(lpBuffer);
    uint32_t dwDone = 0;
    while (dwDone < dwBytes) {
        ssize_t n = ::read(hFile, pb + dwDone, dwBytes - dwDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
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
        dwLimit = (dwBytes + 1) / 2; // the system takes only part of the first piece
    }
    while (dwDone < dwBytes) {
        ssize_t n = ::write(hFile, pb + dwDone, (dwDone == 0 ? dwLimit : dwBytes) - dwDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        dwDone += static_cast<uint32_t>(n);
    }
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
    return ::ftruncate(hFile, static_cast<off_t>(dwLength)) == 0;
}

bool FileClose(int32_t hFile) {
    FAULTKIND nFault;
    bool bFault = TakeFileFault(FILEOP_CLOSE, &nFault);
    return ::close(hFile) == 0 && !bFault;
}

bool FileRemove(const char *lpszPath) { return ::unlink(lpszPath) == 0; }
