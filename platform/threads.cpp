// Worker threads and the count of usable processors, over POSIX threads and the affinity mask.
#include "platform/threads.h"

#include <sched.h>

#include <new>

namespace {

// Starts a routine on a POSIX thread and counts usable processors. ThreadStart passes routine and
// argument in a heap record, because its own frame may be gone before the thread runs; RunThread
// copies the record and frees it.
struct THREADSTART {
    void (*lpfnRun)(void *);
    void *lpArg;
};

void *RunThread(void *lpStart) {
    const THREADSTART start = *static_cast<THREADSTART *>(lpStart);
    delete static_cast<THREADSTART *>(lpStart);
    start.lpfnRun(start.lpArg);
    return nullptr;
}

} // namespace

bool ThreadStart(WORKERTHREAD *pThread, void (*lpfnRun)(void *), void *lpArg) {
    auto *lpStart = new (std::nothrow) THREADSTART{lpfnRun, lpArg};
    if (lpStart == nullptr)
        return false;
    if (pthread_create(&pThread->hThread, nullptr, RunThread, lpStart) != 0) {
        // No thread was created to free the record, so ownership stays here.
        delete lpStart;
        return false;
    }
    return true;
}

void ThreadJoin(WORKERTHREAD *pThread) { pthread_join(pThread->hThread, nullptr); }

uint32_t ProcessorsAvailable() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}
