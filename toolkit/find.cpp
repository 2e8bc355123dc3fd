// The toolkit's directory search in two steps over the caller's 43-byte search area. It owns a
// small table of the searches under way: each holds the directory, the pattern and the last
// name returned, and every step re-reads the directory, so no directory stays open.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

#include "toolkit/fspath.h"
#include "vavevar.h"

namespace {

constexpr uint32_t kSearchSlots = 16;
constexpr size_t kNameBytes = sizeof(FINDRECORD::szName);
// The search area's reserved bytes: a tag, the slot's index and the search's serial number.
constexpr uint8_t kAreaTag[4] = {'V', 'F', 'N', 'D'};
constexpr size_t kSlotAt = sizeof kAreaTag;
constexpr size_t kSerialAt = kSlotAt + 1;
static_assert(kSerialAt + sizeof(uint32_t) <= sizeof(FINDRECORD::abReserved));
constexpr uint8_t kMaskable = VAVEVAR_FA_HIDDEN | VAVEVAR_FA_SYSTEM | VAVEVAR_FA_DIRECTORY;

struct SEARCHSLOT {
    uint32_t dwSerial;  // 0: the slot is free
    uint32_t dwLastUse; // for giving up the least recently used search when all slots are taken
    uint16_t wAttrib;
    char szDir[kHostPathBytes];
    char szPattern[kHostPathBytes];
    char szLast[kNameBytes]; // names after this one, in byte order, are still to come
};

SEARCHSLOT aSearches[kSearchSlots];
uint32_t dwLastSerial = 0;
uint32_t dwUseClock = 0;
// Searches of different threads share the table; each step holds it for the step's length.
std::mutex mtxSearches;

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool MatchGlob(const char *lpPattern, const char *lpPatternEnd, const char *lpszName) {
    const char *lpStar = nullptr;
    const char *lpStarName = nullptr;
    while (*lpszName != '\0') {
        if (lpPattern < lpPatternEnd && *lpPattern == '*') {
            lpStar = ++lpPattern;
            lpStarName = lpszName;
        } else if (lpPattern < lpPatternEnd &&
                   (*lpPattern == '?' || FoldCase(*lpPattern) == FoldCase(*lpszName))) {
            ++lpPattern;
            ++lpszName;
        } else if (lpStar != nullptr) {
            lpPattern = lpStar;
            lpszName = ++lpStarName;
        } else {
            return false;
        }
    }
    while (lpPattern < lpPatternEnd && *lpPattern == '*')
        ++lpPattern;
    return lpPattern == lpPatternEnd;
}

// A final ".*" stands for any extension or none: "NAME.*" also finds NAME itself, so "*.*"
// finds every name.
bool MatchName(const char *lpszPattern, const char *lpszName) {
    size_t cb = std::strlen(lpszPattern);
    if (MatchGlob(lpszPattern, lpszPattern + cb, lpszName))
        return true;
    bool bAnyExtension = cb >= 2 && std::strcmp(lpszPattern + cb - 2, ".*") == 0;
    return bAnyExtension && std::strchr(lpszName, '.') == nullptr &&
           MatchGlob(lpszPattern, lpszPattern + cb - 2, lpszName);
}

uint8_t AttributesOf(const char *lpszName, const struct stat &st) {
    uint8_t bAttrib = S_ISDIR(st.st_mode)   ? VAVEVAR_FA_DIRECTORY
                      : S_ISREG(st.st_mode) ? VAVEVAR_FA_ARCHIVE
                                            : VAVEVAR_FA_SYSTEM;
    if (lpszName[0] == '.')
        bAttrib |= VAVEVAR_FA_HIDDEN;
    if ((st.st_mode & S_IWUSR) == 0)
        bAttrib |= VAVEVAR_FA_READONLY;
    return bAttrib;
}

// A record's packed date counts years from 1980 in seven bits, so it ends in 2107; times outside
// are held at the ends.
constexpr uint16_t kFirstDosDate = 1 << 5 | 1;                 // 1980-01-01
constexpr uint16_t kLastDosDate = 127 << 9 | 12 << 5 | 31;     // 2107-12-31
constexpr uint16_t kLastDosTime = 23 << 11 | 59 << 5 | 58 / 2; // 23:59:58

void PackDosTime(time_t tWrite, FINDRECORD *lpRecord) {
    struct tm tmLocal {};
    if (localtime_r(&tWrite, &tmLocal) == nullptr || tmLocal.tm_year < 80) {
        lpRecord->wTime = 0;
        lpRecord->wDate = kFirstDosDate;
    } else if (tmLocal.tm_year > 207) {
        lpRecord->wTime = kLastDosTime;
        lpRecord->wDate = kLastDosDate;
    } else {
        lpRecord->wTime =
            static_cast<uint16_t>(tmLocal.tm_hour << 11 | tmLocal.tm_min << 5 | tmLocal.tm_sec / 2);
        lpRecord->wDate = static_cast<uint16_t>((tmLocal.tm_year - 80) << 9 |
                                                (tmLocal.tm_mon + 1) << 5 | tmLocal.tm_mday);
    }
}

void FillRecord(const char *lpszName, const struct stat &st, FINDRECORD *lpRecord) {
    lpRecord->bAttrib = AttributesOf(lpszName, st);
    PackDosTime(st.st_mtime, lpRecord);
    uint64_t qwSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    lpRecord->dwSize = static_cast<uint32_t>(std::min<uint64_t>(qwSize, UINT32_MAX));
    std::memset(lpRecord->szName, 0, kNameBytes);
    std::memcpy(lpRecord->szName, lpszName, std::strlen(lpszName));
}

// Whether the entry is one that the search may return after szLast and before szBest.
bool IsCandidate(const SEARCHSLOT &slot, const char *lpszName, const char *lpszBest) {
    size_t cb = std::strlen(lpszName);
    if (cb >= kNameBytes || std::strcmp(lpszName, ".") == 0 || std::strcmp(lpszName, "..") == 0)
        return false;
    if (std::strcmp(lpszName, slot.szLast) <= 0)
        return false;
    return (lpszBest[0] == '\0' || std::strcmp(lpszName, lpszBest) < 0) &&
           MatchName(slot.szPattern, lpszName);
}

// Finds the first matching name after szLast and fills the record with it: 0, or 18.
uint16_t StepSearch(SEARCHSLOT &slot, FINDRECORD *lpRecord) {
    DIR *lpDir = ::opendir(slot.szDir);
    if (lpDir == nullptr)
        return VAVEVAR_FS_NO_MORE_FILES;
    char szBest[kNameBytes] = "";
    struct stat stBest {};
    while (const dirent *lpEntry = ::readdir(lpDir)) {
        struct stat st;
        if (!IsCandidate(slot, lpEntry->d_name, szBest) ||
            ::fstatat(::dirfd(lpDir), lpEntry->d_name, &st, 0) != 0 ||
            (AttributesOf(lpEntry->d_name, st) & kMaskable & ~slot.wAttrib) != 0)
            continue;
        std::strcpy(szBest, lpEntry->d_name);
        stBest = st;
    }
    ::closedir(lpDir);
    if (szBest[0] == '\0')
        return VAVEVAR_FS_NO_MORE_FILES;
    FillRecord(szBest, stBest, lpRecord);
    std::strcpy(slot.szLast, szBest);
    slot.dwLastUse = ++dwUseClock;
    return 0;
}

// A free slot, or else the one least recently used, whose search is thereby given up.
uint32_t ClaimSlot() {
    uint32_t iOldest = 0;
    for (uint32_t i = 0; i < kSearchSlots; ++i) {
        if (aSearches[i].dwSerial == 0)
            return i;
        if (aSearches[i].dwLastUse < aSearches[iOldest].dwLastUse)
            iOldest = i;
    }
    return iOldest;
}

// The search that the area names, or null when it names none under way.
SEARCHSLOT *SlotOfArea(const FINDRECORD *lpRecord) {
    const uint8_t *lpb = lpRecord->abReserved;
    uint32_t dwSerial;
    std::memcpy(&dwSerial, lpb + kSerialAt, sizeof dwSerial);
    if (std::memcmp(lpb, kAreaTag, sizeof kAreaTag) != 0 || lpb[kSlotAt] >= kSearchSlots ||
        dwSerial == 0 || aSearches[lpb[kSlotAt]].dwSerial != dwSerial)
        return nullptr;
    return &aSearches[lpb[kSlotAt]];
}

void EndSearch(SEARCHSLOT *lpSlot, FINDRECORD *lpRecord) {
    lpSlot->dwSerial = 0;
    std::memset(lpRecord->abReserved, 0, sizeof lpRecord->abReserved);
}

// Sets the slot up for the pattern: 0, or 3 when its directory does not exist.
uint16_t StartSearch(SEARCHSLOT &slot, const char *lpszPattern, uint16_t wAttrib) {
    char szHost[kHostPathBytes];
    if (!ToHostPath(lpszPattern, szHost))
        return VAVEVAR_FS_PATH_NOT_FOUND;
    char *lpSlash = std::strrchr(szHost, '/');
    const char *lpszDir = lpSlash == nullptr ? "." : lpSlash == szHost ? "/" : szHost;
    std::strcpy(slot.szPattern, lpSlash == nullptr ? szHost : lpSlash + 1);
    if (lpSlash != nullptr)
        *lpSlash = '\0';
    // The directory is kept absolute, so that the search goes on where it began even when the
    // caller changes the current directory between the steps.
    struct stat st;
    if (::realpath(lpszDir, slot.szDir) == nullptr || ::stat(slot.szDir, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return VAVEVAR_FS_PATH_NOT_FOUND;
    slot.wAttrib = wAttrib;
    slot.szLast[0] = '\0';
    return 0;
}

} // namespace

extern "C" VAVEVAR_API uint16_t FsFindFirst(const char *lpszPattern, uint16_t wAttrib,
                                            void *lpArea) {
    if (lpszPattern == nullptr || lpArea == nullptr)
        return VAVEVAR_FS_PATH_NOT_FOUND;
    auto *lpRecord = static_cast<FINDRECORD *>(lpArea);
    std::memset(lpRecord->abReserved, 0, sizeof lpRecord->abReserved);
    std::lock_guard<std::mutex> lock(mtxSearches);
    uint32_t iSlot = ClaimSlot();
    SEARCHSLOT &slot = aSearches[iSlot];
    slot.dwSerial = 0;
    uint16_t wResult = StartSearch(slot, lpszPattern, wAttrib);
    if (wResult != 0)
        return wResult;
    if (StepSearch(slot, lpRecord) != 0)
        return VAVEVAR_FS_FILE_NOT_FOUND;
    dwLastSerial = dwLastSerial == UINT32_MAX ? 1 : dwLastSerial + 1;
    slot.dwSerial = dwLastSerial;
    std::memcpy(lpRecord->abReserved, kAreaTag, sizeof kAreaTag);
    lpRecord->abReserved[kSlotAt] = static_cast<uint8_t>(iSlot);
    std::memcpy(lpRecord->abReserved + kSerialAt, &slot.dwSerial, sizeof slot.dwSerial);
    return 0;
}

extern "C" VAVEVAR_API uint16_t FsFindNext(void *lpArea) {
    if (lpArea == nullptr)
        return VAVEVAR_FS_NO_MORE_FILES;
    auto *lpRecord = static_cast<FINDRECORD *>(lpArea);
    std::lock_guard<std::mutex> lock(mtxSearches);
    SEARCHSLOT *lpSlot = SlotOfArea(lpRecord);
    if (lpSlot == nullptr)
        return VAVEVAR_FS_NO_MORE_FILES;
    uint16_t wResult = StepSearch(*lpSlot, lpRecord);
    if (wResult != 0)
        EndSearch(lpSlot, lpRecord);
    return wResult;
}
