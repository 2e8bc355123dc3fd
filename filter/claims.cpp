// The files that this process's open jobs hold, and the names of the files that they are
// creating, with the thread that began each job: a job that its own thread could only wait for
// is refused at once instead of hanging that thread.
// Threads are told apart by a number that no other thread of the process ever gets, as a
// system's thread id is given again once its thread has ended, while a job that it began may
// still be open in another thread.
// A child made by fork inherits the list but none of the jobs' locks, nor their threads: it
// counts only its own entries.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "filter/job.h"

namespace {

struct FILECLAIM {
    uint64_t qwDevice, qwInode;
    pid_t idProcess;
    uint64_t qwThread;
    uint32_t dwClaim;
};

// A name that a job creates a file under at its end: its folder, and its last part.
struct NAMECLAIM {
    FILEID folder;
    std::string sLast;
    pid_t idProcess;
    uint64_t qwThread;
    uint32_t dwClaim;
};

std::mutex mtxClaims;
std::vector<FILECLAIM> aClaims;
std::vector<NAMECLAIM> aNames;
uint32_t dwLastClaim = 0;

uint32_t NextClaim() {
    dwLastClaim = dwLastClaim == UINT32_MAX ? 1 : dwLastClaim + 1;
    return dwLastClaim;
}

bool NameOf(const char *lpszFile, NAMECLAIM *pName) {
    const char *lpszLast = std::strrchr(lpszFile, '/');
    pName->sLast = lpszLast != nullptr ? lpszLast + 1 : lpszFile;
    return FileIdentifyFolderOf(lpszFile, &pName->folder);
}

// This process's claim on the name, or null.
const NAMECLAIM *FindName(const NAMECLAIM &name) {
    for (const NAMECLAIM &claim : aNames)
        if (IsSameFile(claim.folder, name.folder) && claim.sLast == name.sLast &&
            claim.idProcess == ::getpid())
            return &claim;
    return nullptr;
}

std::atomic<uint64_t> qwLastThread{0};

} // namespace

uint64_t ThisThreadNumber() {
    // In the static TLS block, which a host that loads the library keeps room for, rather than
    // in a block of its own that the host's first call allocates: AddressSanitizer's leak check
    // takes such a block at some heap addresses for one of a wrong size and crashes at the exit
    // of a host built with it. Zero until the thread's first call, so that it needs no guard.
    [[gnu::tls_model("initial-exec")]] thread_local uint64_t qwThread = 0;
    if (qwThread == 0)
        qwThread = ++qwLastThread;
    return qwThread;
}

uint32_t ClaimFile(const FILEID &id) {
    std::lock_guard<std::mutex> lock(mtxClaims);
    const pid_t idProcess = ::getpid();
    const uint64_t qwSelf = ThisThreadNumber();
    for (const FILECLAIM &claim : aClaims)
        if (claim.qwDevice == id.qwDevice && claim.qwInode == id.qwInode &&
            claim.idProcess == idProcess && claim.qwThread == qwSelf)
            return 0;
    const uint32_t dwClaim = NextClaim();
    aClaims.push_back(FILECLAIM{id.qwDevice, id.qwInode, idProcess, qwSelf, dwClaim});
    return dwClaim;
}

int ClaimNewName(const char *lpszFile, uint32_t *pdwClaim) {
    NAMECLAIM name{};
    if (!NameOf(lpszFile, &name))
        return -2;
    std::lock_guard<std::mutex> lock(mtxClaims);
    if (const NAMECLAIM *pHeld = FindName(name))
        return pHeld->qwThread == ThisThreadNumber() ? 0 : -1;
    name.idProcess = ::getpid();
    name.qwThread = ThisThreadNumber();
    name.dwClaim = *pdwClaim = NextClaim();
    aNames.push_back(name);
    return 1;
}

bool IsNameOfClaim(uint32_t dwClaim, const char *lpszFile) {
    NAMECLAIM name{};
    if (dwClaim == 0 || !NameOf(lpszFile, &name))
        return false;
    std::lock_guard<std::mutex> lock(mtxClaims);
    const NAMECLAIM *pHeld = FindName(name);
    return pHeld != nullptr && pHeld->dwClaim == dwClaim;
}

bool IsNameClaimed(const char *lpszFile) {
    NAMECLAIM name{};
    if (!NameOf(lpszFile, &name))
        return false;
    std::lock_guard<std::mutex> lock(mtxClaims);
    return FindName(name) != nullptr;
}

void ReleaseName(uint32_t dwClaim) {
    std::lock_guard<std::mutex> lock(mtxClaims);
    for (size_t i = 0; i < aNames.size(); ++i)
        if (aNames[i].dwClaim == dwClaim) {
            aNames[i] = std::move(aNames.back());
            aNames.pop_back();
            return;
        }
}

void ReleaseFile(uint32_t dwClaim) {
    std::lock_guard<std::mutex> lock(mtxClaims);
    for (size_t i = 0; i < aClaims.size(); ++i)
        if (aClaims[i].dwClaim == dwClaim) {
            aClaims[i] = aClaims.back();
            aClaims.pop_back();
            return;
        }
}
