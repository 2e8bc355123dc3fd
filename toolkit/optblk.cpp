// The option-block routines: create, read, change and free the "VAV" text blocks of
// "\rKEY = VALUE" entries that hosts hand to filters, over the platform's memory blocks.
#include <cstring>
#include <type_traits>

#include "platform/memory.h"
#include "vavevar.h"

static_assert(std::is_same_v<decltype(&OptBlkGet), VAVEVAR_OPTGETPROC>,
              "OptBlkGet serves as the host's option lookup");

namespace {

constexpr char kMagic[3] = {'V', 'A', 'V'};
constexpr uint32_t kHeaderBytes = offsetof(OPTIONBLOCK, szText);
constexpr uint32_t kSizeOverCapacity = 10;
constexpr uint32_t kEmptyBlockBytes = 58;
constexpr uint32_t kGrowthSlack = 50;
constexpr int32_t kFieldMax = 32767;
// Every key and entry is formatted in a buffer of this size, which sets both limits.
constexpr size_t kFormatBytes = 200;
constexpr size_t kPatternExtra = 2; // " =" after the key
constexpr size_t kEntryExtra = 4;   // "\r" before the key, " = " after it
static_assert(VAVEVAR_OPTKEY_MAX == kFormatBytes - kPatternExtra - 1);
static_assert(VAVEVAR_OPTENTRY_MAX == kFormatBytes - kEntryExtra - 1);

void UpperCase(char *psz) {
    for (; *psz != '\0'; ++psz)
        if (*psz >= 'a' && *psz <= 'z')
            *psz = static_cast<char>(*psz - 'a' + 'A');
}

// A key that could pose as part of another entry ("A = B" would be found for key A, a carriage
// return would start an entry of its own) is never stored or looked up.
bool IsKeySound(const char *lpszKey) {
    return lpszKey != nullptr && std::strlen(lpszKey) <= VAVEVAR_OPTKEY_MAX &&
           std::strpbrk(lpszKey, "\r=") == nullptr;
}

bool IsEntrySound(const char *lpszKey, const char *lpszValue) {
    return IsKeySound(lpszKey) && lpszValue != nullptr && std::strchr(lpszValue, '\r') == nullptr &&
           std::strlen(lpszKey) + std::strlen(lpszValue) <= VAVEVAR_OPTENTRY_MAX;
}

// "KEY =", upper-cased: what an entry for the key begins with. The key must be sound.
size_t FormatPattern(const char *lpszKey, char (&szPattern)[kFormatBytes]) {
    size_t cb = std::strlen(lpszKey);
    std::memcpy(szPattern, lpszKey, cb);
    std::memcpy(szPattern + cb, " =", kPatternExtra + 1);
    UpperCase(szPattern);
    return cb + kPatternExtra;
}

// The entry that begins with the pattern, from its carriage return (or the text's start when a
// created text does not open with one); null when there is none. Only the start of an entry is
// tried, so COMPRESS is never found inside TIFF_COMPRESS or inside a value.
char *FindEntry(char *szText, const char *szPattern, size_t cbPattern) {
    char *lpEntry = szText;
    while (*lpEntry != '\0') {
        char *lpKey = *lpEntry == '\r' ? lpEntry + 1 : lpEntry;
        if (std::strncmp(lpKey, szPattern, cbPattern) == 0)
            return lpEntry;
        lpEntry = lpKey + std::strcspn(lpKey, "\r");
    }
    return nullptr;
}

size_t EntryLength(const char *lpEntry) { return 1 + std::strcspn(lpEntry + 1, "\r"); }

// The entry of a sound key in the block's text, or null; *pcbPattern receives the length of
// the "KEY =" that the entry's key part begins with.
char *FindKey(OPTIONBLOCK *lpBlock, const char *lpszKey, size_t *pcbPattern) {
    char szPattern[kFormatBytes];
    *pcbPattern = FormatPattern(lpszKey, szPattern);
    return FindEntry(lpBlock->szText, szPattern, *pcbPattern);
}

bool HasMagic(const OPTIONBLOCK *lpBlock) {
    return std::memcmp(lpBlock->szMagic, kMagic, sizeof kMagic) == 0;
}

// Besides the magic, the header must agree with the block's real size and the text must end
// where wLength says, so that no routine reads or writes past the block.
bool IsBlockSound(const OPTIONBLOCK *lpBlock, uint32_t dwSize) {
    if (dwSize < kHeaderBytes + 1 || !HasMagic(lpBlock))
        return false;
    int32_t nLength = lpBlock->wLength;
    if (static_cast<uint32_t>(lpBlock->wCapacity + static_cast<int32_t>(kSizeOverCapacity)) !=
            dwSize ||
        nLength < 0 || kHeaderBytes + static_cast<uint32_t>(nLength) + 1 > dwSize)
        return false;
    return std::memchr(lpBlock->szText, '\0', static_cast<size_t>(nLength) + 1) ==
           lpBlock->szText + nLength;
}

// The block, or null when the handle names no sound option block.
OPTIONBLOCK *LockBlock(uint16_t hBlock) {
    auto *lpBlock = static_cast<OPTIONBLOCK *>(MemLock(hBlock, MEM_OPTIONS));
    if (lpBlock == nullptr || !IsBlockSound(lpBlock, MemSize(hBlock)))
        return nullptr;
    return lpBlock;
}

// Removes every entry of the key: a created text may name a key twice, and a lookup would
// find the one left behind where the key was set or removed.
void DeleteEntry(OPTIONBLOCK *lpBlock, const char *lpszKey) {
    size_t cbPattern;
    for (char *lpEntry; (lpEntry = FindKey(lpBlock, lpszKey, &cbPattern)) != nullptr;) {
        size_t cbEntry = EntryLength(lpEntry);
        char *lpTextEnd = lpBlock->szText + lpBlock->wLength;
        std::memmove(lpEntry, lpEntry + cbEntry,
                     static_cast<size_t>(lpTextEnd - lpEntry) - cbEntry + 1);
        lpBlock->wLength = static_cast<int16_t>(lpBlock->wLength - static_cast<int16_t>(cbEntry));
    }
}

void AppendEntry(OPTIONBLOCK *lpBlock, const char *lpszKey, const char *lpszValue) {
    char *lpEnd = lpBlock->szText + lpBlock->wLength;
    size_t cbKey = std::strlen(lpszKey);
    size_t cbValue = std::strlen(lpszValue);
    lpEnd[0] = '\r';
    std::memcpy(lpEnd + 1, lpszKey, cbKey);
    std::memcpy(lpEnd + 1 + cbKey, " = ", 3);
    std::memcpy(lpEnd + kEntryExtra + cbKey, lpszValue, cbValue + 1);
    UpperCase(lpEnd);
    lpBlock->wLength = static_cast<int16_t>(lpBlock->wLength + kEntryExtra + cbKey + cbValue);
}

// The text's length once the key's entry, if any, has been taken out.
int32_t LengthWithout(OPTIONBLOCK *lpBlock, const char *lpszKey) {
    size_t cbPattern;
    const char *lpEntry = FindKey(lpBlock, lpszKey, &cbPattern);
    return lpBlock->wLength - (lpEntry == nullptr ? 0 : static_cast<int32_t>(EntryLength(lpEntry)));
}

// Grows the block, before anything in it changes, when an entry of cbNeed bytes (with its NUL)
// would leave too little room. Returns the block's address, or null with the block unchanged
// when it cannot grow.
OPTIONBLOCK *MakeRoom(uint16_t hBlock, OPTIONBLOCK *lpBlock, const char *lpszKey, int32_t cbNeed) {
    if (LengthWithout(lpBlock, lpszKey) + cbNeed < lpBlock->wCapacity)
        return lpBlock;
    int32_t nCapacity = lpBlock->wCapacity + cbNeed + static_cast<int32_t>(kGrowthSlack);
    if (nCapacity > kFieldMax ||
        MemReAlloc(hBlock, MemSize(hBlock) + static_cast<uint32_t>(cbNeed) + kGrowthSlack) == 0)
        return nullptr;
    lpBlock = static_cast<OPTIONBLOCK *>(MemLock(hBlock, MEM_OPTIONS));
    lpBlock->wCapacity = static_cast<int16_t>(nCapacity);
    return lpBlock;
}

} // namespace

extern "C" VAVEVAR_API uint16_t OptBlkCreate(char *lpszText) {
    size_t cbText = lpszText == nullptr ? 0 : std::strlen(lpszText);
    if (cbText > static_cast<size_t>(kFieldMax))
        return 0;
    uint32_t dwSize = lpszText == nullptr ? kEmptyBlockBytes : static_cast<uint32_t>(cbText) + 8;
    uint16_t hBlock = MemAlloc(dwSize, MEM_OPTIONS);
    if (hBlock == 0)
        return 0;
    auto *lpBlock = static_cast<OPTIONBLOCK *>(MemLock(hBlock, MEM_OPTIONS));
    std::memcpy(lpBlock->szMagic, kMagic, sizeof kMagic);
    lpBlock->wCapacity = static_cast<int16_t>(dwSize - kSizeOverCapacity);
    lpBlock->wLength = static_cast<int16_t>(cbText);
    if (lpszText != nullptr) {
        UpperCase(lpszText);
        std::memcpy(lpBlock->szText, lpszText, cbText + 1);
    }
    return hBlock;
}

extern "C" VAVEVAR_API uint16_t OptBlkFree(uint16_t hBlock) {
    if (!MemIsLive(hBlock, MEM_OPTIONS))
        return hBlock;
    return MemFree(hBlock);
}

extern "C" VAVEVAR_API uint16_t OptBlkSet(uint16_t hBlock, const char *lpszKey,
                                          const char *lpszValue) {
    OPTIONBLOCK *lpBlock = LockBlock(hBlock);
    if (lpBlock == nullptr)
        return 0;
    bool bSound = lpszValue == nullptr ? IsKeySound(lpszKey) : IsEntrySound(lpszKey, lpszValue);
    if (lpszKey == nullptr || !bSound)
        return lpszKey == nullptr ? hBlock : 0;
    if (lpszValue != nullptr) {
        auto cbNeed = static_cast<int32_t>(std::strlen(lpszKey) + std::strlen(lpszValue) + 5);
        lpBlock = MakeRoom(hBlock, lpBlock, lpszKey, cbNeed);
        if (lpBlock == nullptr)
            return 0;
    }
    DeleteEntry(lpBlock, lpszKey);
    if (lpszValue != nullptr)
        AppendEntry(lpBlock, lpszKey, lpszValue);
    return hBlock;
}

extern "C" VAVEVAR_API int16_t OptBlkGet(uint16_t hBlock, const char *lpszKey, char *lpszValue) {
    if (!IsKeySound(lpszKey) || lpszValue == nullptr)
        return 1;
    OPTIONBLOCK *lpBlock = LockBlock(hBlock);
    if (lpBlock == nullptr)
        return 1;
    size_t cbPattern;
    const char *lpEntry = FindKey(lpBlock, lpszKey, &cbPattern);
    const char *lpValue = nullptr;
    size_t cbValue = 0;
    if (lpEntry != nullptr) {
        lpValue = lpEntry + (*lpEntry == '\r') + cbPattern;
        // The blank after the equals sign; a created text may end the entry right there.
        if (*lpValue != '\0' && *lpValue != '\r')
            ++lpValue;
        cbValue = std::strcspn(lpValue, "\r");
    }
    bool bFound = lpValue != nullptr && cbValue <= VAVEVAR_OPTENTRY_MAX;
    if (bFound) {
        std::memcpy(lpszValue, lpValue, cbValue);
        lpszValue[cbValue] = '\0';
    }
    return bFound ? 0 : 1;
}

extern "C" VAVEVAR_API int16_t OptBlkDelete(OPTIONBLOCK *lpBlock, const char *lpszKey) {
    if (lpBlock == nullptr || !HasMagic(lpBlock) || !IsKeySound(lpszKey))
        return 1;
    DeleteEntry(lpBlock, lpszKey);
    return 0;
}

extern "C" VAVEVAR_API int16_t OptBlkAppend(OPTIONBLOCK *lpBlock, const char *lpszKey,
                                            const char *lpszValue) {
    if (lpBlock == nullptr || !HasMagic(lpBlock) || !IsEntrySound(lpszKey, lpszValue))
        return 1;
    AppendEntry(lpBlock, lpszKey, lpszValue);
    return 0;
}
