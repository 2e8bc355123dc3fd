// The files that this process's open jobs hold, with the thread that began each job: a job
// that its own thread could only wait for is refused at once instead of hanging that thread.
// A child made by fork inherits the list but none of the jobs' locks, nor their threads: it
// counts only its own entries.
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "filter/job.h"

namespace {

struct FILECLAIM {
    uint64_t qwDevice, qwInode;
    pid_t idProcess;
    std::thread::id idThread;
    uint32_t dwClaim;
};

std::mutex mtxClaims;
std::vector<FILECLAIM> aClaims;
uint32_t dwLastClaim = 0;

} // namespace

uint32_t ClaimFile(const FILEID &id) {
    std::lock_guard<std::mutex> lock(mtxClaims);
    const pid_t idProcess = ::getpid();
    const std::thread::id idSelf = std::this_thread::get_id();
    for (const FILECLAIM &claim : aClaims)
        if (claim.qwDevice == id.qwDevice && claim.qwInode == id.qwInode &&
            claim.idProcess == idProcess && claim.idThread == idSelf)
            return 0;
    dwLastClaim = dwLastClaim == UINT32_MAX ? 1 : dwLastClaim + 1;
    aClaims.push_back(FILECLAIM{id.qwDevice, id.qwInode, idProcess, idSelf, dwLastClaim});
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
