// Zero-filled memory blocks behind 16-bit handles, for what a host holds: jobs, option blocks,
// modules. A handle that was never issued, or was freed, or names a block of another kind, is
// refused and never reaches memory. Freed handle values are not issued again until the rest of
// the space has been.
#pragma once

#include <cstdint>

// What a block is for; a lock asks for the kind it expects, so that one kind of handle
// passed where another is due is refused.
enum MEMKIND : uint8_t {
    MEM_ANY = 0, // in MemLock: accept a block of any kind
    MEM_JOB,     // an export job's record
    MEM_OPTIONS, // an option block
    MEM_DATA,    // a block of none of the other kinds
    MEM_MODULE,  // a library loaded by the toolkit
    MEM_RUN,     // a run of export jobs on one file
};

// A new zero-filled block of dwBytes bytes (0 allowed); 0 when no memory or no handle is left.
uint16_t MemAlloc(uint32_t dwBytes, MEMKIND bKind);
// The block's address, or null for a handle that is not live or not of bKind. The address
// holds until the block is resized or freed.
void *MemLock(uint16_t hMem, MEMKIND bKind);
// Resizes the block; bytes beyond the old size are zero. Returns the handle, or 0 when it
// names no block or no memory can be had, and the block is then unchanged.
uint16_t MemReAlloc(uint16_t hMem, uint32_t dwBytes);
// Frees the block: 0 on success, the handle when it names no block.
uint16_t MemFree(uint16_t hMem);
// The block's size in bytes, 0 for a handle that is not live.
uint32_t MemSize(uint16_t hMem);
// True when the handle names a live block of that kind (MEM_ANY: of any kind).
bool MemIsLive(uint16_t hMem, MEMKIND bKind);
