// The file operations that the filter needs, over POSIX descriptors. Every call reports its
// failure (-1, or false); writes are completed when the system takes them in pieces.
#pragma once

#include <cstdint>

constexpr int32_t HFILE_ERROR = -1;

enum FILEORIGIN : int32_t { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

// Whether a file of that name exists (of any kind).
bool FileExists(const char *lpszPath);
// Creates a new file for reading and writing; HFILE_ERROR on failure, or when a file of
// that name already exists (it is never overwritten).
int32_t FileCreate(const char *lpszPath);
// Opens an existing file for reading and writing; HFILE_ERROR on failure.
int32_t FileOpenReadWrite(const char *lpszPath);
// Reads up to dwBytes at the current position: the bytes read (fewer at the end), or -1.
int32_t FileRead(int32_t hFile, void *lpBuffer, uint32_t dwBytes);
// Writes all dwBytes at the current position: true when every byte went out.
bool FileWrite(int32_t hFile, const void *lpBuffer, uint32_t dwBytes);
// Moves the position; returns the new position, or -1.
int64_t FileSeek(int32_t hFile, int64_t lOffset, FILEORIGIN nOrigin);
// Cuts the file to dwLength bytes.
bool FileTruncate(int32_t hFile, uint64_t dwLength);
// Closes the file; true when the close (and what it flushed) succeeded.
bool FileClose(int32_t hFile);
// Removes a file by name.
bool FileRemove(const char *lpszPath);
