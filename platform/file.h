// The file operations that the filter needs, over POSIX descriptors. Every call reports its
// failure (-1, or false); writes are completed when the system takes them in pieces.
#pragma once

#include <cstdint>

constexpr int32_t HFILE_ERROR = -1;

enum FILEORIGIN : int32_t { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

// What names a file whatever path reaches it: its device and inode, and whether it is a
// regular file.
struct FILEID {
    uint64_t qwDevice;
    uint64_t qwInode;
    bool bRegular;
};

// What tells one state of a file from another without reading it: its identity, its length and
// the times of its last change of contents and of anything, to the nanosecond.
struct FILESTAMP {
    FILEID id;
    uint64_t qwSize;
    int64_t qwModifiedNs;
    int64_t qwChangedNs;
};

// Whether the two identities name one file.
inline bool IsSameFile(const FILEID &a, const FILEID &b) {
    return a.qwDevice == b.qwDevice && a.qwInode == b.qwInode;
}

// Whether a file of that name exists (of any kind).
bool FileExists(const char *lpszPath);
// The identity of the file that the name reaches (symbolic links followed); false when none.
bool FileIdentifyPath(const char *lpszPath, FILEID *pId);
// The identity of the folder that the path names its file in.
bool FileIdentifyFolderOf(const char *lpszPath, FILEID *pId);
// The identity of an open file.
bool FileIdentify(int32_t hFile, FILEID *pId);
// The stamp of an open file.
bool FileStampOf(int32_t hFile, FILESTAMP *pStamp);
// Creates a new file for reading and writing; HFILE_ERROR on failure, or when a file of
// that name already exists (it is never overwritten).
int32_t FileCreate(const char *lpszPath);
// Creates a file with no name in the folder that the path names it in, for reading and writing,
// to be given the name once it is whole; HFILE_ERROR on failure, with bUnsupported set when the
// folder's file system cannot make nameless files.
int32_t FileCreateUnnamed(const char *lpszPath, bool *pbUnsupported);
enum FILENAMING : int32_t { NAMING_DONE = 0, NAMING_TAKEN = 1, NAMING_FAILED = 2 };
// Gives a nameless file its name; NAMING_TAKEN when a file of that name exists (it is never
// replaced).
FILENAMING FileGiveName(int32_t hFile, const char *lpszPath);
// Opens an existing file for reading and writing; HFILE_ERROR on failure. Opening has no side
// effect on a device or a pipe (no controlling terminal, no wait for a writer).
int32_t FileOpenReadWrite(const char *lpszPath);
// Reads up to dwBytes at qwPos without moving the position: the bytes read, or -1.
int32_t FileReadAt(int32_t hFile, uint64_t qwPos, void *lpBuffer, uint32_t dwBytes);
// Writes all dwBytes at the current position: true when every byte went out.
bool FileWrite(int32_t hFile, const void *lpBuffer, uint32_t dwBytes);
// Moves the position; returns the new position, or -1.
int64_t FileSeek(int32_t hFile, int64_t lOffset, FILEORIGIN nOrigin);
// Cuts the file to dwLength bytes.
bool FileTruncate(int32_t hFile, uint64_t dwLength);
// Puts the file's data on stable storage (with the size, not the times): true when it is there.
bool FileSync(int32_t hFile);
// Puts the directory entry of a new file on stable storage, by syncing its folder.
bool FileSyncFolderOf(const char *lpszPath);
// Takes an exclusive lock on the bytes [dwFirst, dwFirst + dwBytes) of the open file, held by
// this open file (not by the process) until it is closed. Waits up to dwWaitMs for another
// holder to let go; false when it did not, or when the lock cannot be had at all.
bool FileLockRange(int32_t hFile, uint64_t qwFirst, uint64_t qwBytes, uint32_t dwWaitMs);
// Closes the file; true when the close (and what it flushed) succeeded.
bool FileClose(int32_t hFile);
// Removes a file by name.
bool FileRemove(const char *lpszPath);
