// Where the directory chains of files end as this process's last job on each left them, so that
// the next job on a file that nobody has touched since finds its last link without walking
// every page before it. A memo is trusted only for a file whose stamp is the one the job left.
#include <mutex>

#include "filter/job.h"
#include "tiff/chain.h"

namespace {

struct CHAINEND {
    FILESTAMP stamp; // the file as the job that wrote its last page left it
    CHAININFO chain; // that page's link, and the file's byte order
    uint64_t qwUsed; // when it was last remembered or recalled, for the choice of a slot
};

// Enough for a host that keeps several documents growing at once; the least recently used
// memo gives way to a new one.
constexpr size_t kChainEnds = 16;

std::mutex mtxEnds;
CHAINEND aEnds[kChainEnds];
uint64_t qwUseClock = 0;

bool SameState(const FILESTAMP &a, const FILESTAMP &b) {
    return IsSameFile(a.id, b.id) && a.qwSize == b.qwSize && a.qwModifiedNs == b.qwModifiedNs &&
           a.qwChangedNs == b.qwChangedNs;
}

// The slot of the file's memo, or the one to give it: an empty or the least recently used.
CHAINEND *SlotFor(const FILESTAMP &stamp) {
    CHAINEND *pOldest = &aEnds[0];
    for (CHAINEND &end : aEnds) {
        if (end.qwUsed != 0 && IsSameFile(end.stamp.id, stamp.id))
            return &end;
        if (end.qwUsed < pOldest->qwUsed)
            pOldest = &end;
    }
    return pOldest;
}

} // namespace

void RememberChainEnd(const FILESTAMP &stamp, const CHAININFO &chain) {
    std::lock_guard<std::mutex> lock(mtxEnds);
    *SlotFor(stamp) = CHAINEND{stamp, chain, ++qwUseClock};
}

bool RecallChainEnd(const FILESTAMP &stamp, CHAININFO *pChain) {
    std::lock_guard<std::mutex> lock(mtxEnds);
    CHAINEND *pEnd = SlotFor(stamp);
    if (pEnd->qwUsed == 0 || !SameState(pEnd->stamp, stamp))
        return false;
    pEnd->qwUsed = ++qwUseClock;
    *pChain = pEnd->chain;
    return true;
}

void ForgetChainEnd(const FILEID &id) {
    std::lock_guard<std::mutex> lock(mtxEnds);
    for (CHAINEND &end : aEnds) {
        if (end.qwUsed != 0 && IsSameFile(end.stamp.id, id))
            end = CHAINEND{};
    }
}
