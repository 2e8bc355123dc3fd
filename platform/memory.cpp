// The handle table behind the platform's memory blocks: one slot per 16-bit handle value,
// issued round-robin so that a stale handle stays refused for as long as possible. One lock
// guards the table, so that jobs and option blocks in different threads can share it.
#include "platform/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct MEMSLOT {
    void *lpData;
    uint32_t dwBytes;
    MEMKIND bKind;
    bool bLive;
};

constexpr uint32_t kHandles = 65536;
MEMSLOT aSlots[kHandles];
uint16_t wLastIssued = 0;
std::mutex mtxSlots;

MEMSLOT *FindSlot(uint16_t hMem, MEMKIND bKind) {
    if (hMem == 0 || !aSlots[hMem].bLive)
        return nullptr;
    if (bKind != MEM_ANY && aSlots[hMem].bKind != bKind)
        return nullptr;
    return &aSlots[hMem];
}

uint16_t NextFreeHandle() {
    uint16_t h = wLastIssued;
    for (uint32_t i = 1; i < kHandles; ++i) {
        h = static_cast<uint16_t>(h + 1);
        if (h == 0)
            h = 1;
        if (!aSlots[h].bLive) {
            wLastIssued = h;
            return h;
        }
    }
    return 0;
}

} // namespace

uint16_t MemAlloc(uint32_t dwBytes, MEMKIND bKind) {
    // One byte more than asked so that a block of 0 bytes still has an address of its own.
    void *lpData = std::calloc(1, static_cast<size_t>(dwBytes) + 1);
    if (lpData == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(mtxSlots);
    uint16_t hMem = NextFreeHandle();
    if (hMem == 0) {
        std::free(lpData);
        return 0;
    }
    aSlots[hMem] = MEMSLOT{lpData, dwBytes, bKind == MEM_ANY ? MEM_DATA : bKind, true};
    return hMem;
}

void *MemLock(uint16_t hMem, MEMKIND bKind) {
    std::lock_guard<std::mutex> lock(mtxSlots);
    MEMSLOT *pSlot = FindSlot(hMem, bKind);
    return pSlot == nullptr ? nullptr : pSlot->lpData;
}

uint16_t MemReAlloc(uint16_t hMem, uint32_t dwBytes) {
    std::lock_guard<std::mutex> lock(mtxSlots);
    MEMSLOT *pSlot = FindSlot(hMem, MEM_ANY);
    if (pSlot == nullptr)
        return 0;
    void *lpData = std::realloc(pSlot->lpData, static_cast<size_t>(dwBytes) + 1);
    if (lpData == nullptr)
        return 0;
    if (dwBytes > pSlot->dwBytes)
        std::memset(static_cast<char *>(lpData) + pSlot->dwBytes, 0,
                    static_cast<size_t>(dwBytes - pSlot->dwBytes) + 1);
    pSlot->lpData = lpData;
    pSlot->dwBytes = dwBytes;
    return hMem;
}

uint16_t MemFree(uint16_t hMem) {
    void *lpData;
    {
        std::lock_guard<std::mutex> lock(mtxSlots);
        MEMSLOT *pSlot = FindSlot(hMem, MEM_ANY);
        if (pSlot == nullptr)
            return hMem;
        lpData = pSlot->lpData;
        *pSlot = MEMSLOT{};
    }
    std::free(lpData);
    return 0;
}

uint32_t MemSize(uint16_t hMem) {
    std::lock_guard<std::mutex> lock(mtxSlots);
    MEMSLOT *pSlot = FindSlot(hMem, MEM_ANY);
    return pSlot == nullptr ? 0 : pSlot->dwBytes;
}

bool MemIsLive(uint16_t hMem, MEMKIND bKind) {
    std::lock_guard<std::mutex> lock(mtxSlots);
    return FindSlot(hMem, bKind) != nullptr;
}
