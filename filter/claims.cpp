// The files that this process's open jobs hold, with the thread that began each job: a job
// that its own thread could only wait for is refused at once instead of hanging that thread.
// Threads are told apart by a number that no other thread of the process ever gets, as a
// system's thread id is given again once its thread has ended, while a job that it began may
// still be open in another thread.
// A child made by fork inherits the list but none of the jobs' locks, nor their threads: it
// counts only its own entries.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "filter/job.h"

namespace {

struct FILECLAIM {
    uint64_t qwDevice, qwInode;
    pid_t idProcess;
    uint64_t qwThread;
    uint32_t dwClaim;
};

std::mutex mtxClaims;
std::vector<FILECLAIM> aClaims;
uint32_t dwLastClaim = 0;

std::atomic<uint64_t> qwLastThread{0};

} // namespace

uint64_t ThisThreadNumber() {
    thread_local const uint64_t qwThread = ++qwLastThread;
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
    dwLastClaim = dwLastClaim == UINT32_MAX ? 1 : dwLastClaim + 1;
    aClaims.push_back(FILECLAIM{id.qwDevice, id.qwInode, idProcess, qwSelf, dwLastClaim});
    return dwLastClaim;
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
