// Worker threads over POSIX threads: started with a result instead of an exception, so that a
// job short of threads codes with fewer, and the processors that the process may run on.
#pragma once

#include <cstdint>
#include <pthread.h>

struct WORKERTHREAD {
    pthread_t hThread;
};

// Starts lpfnRun(lpArg) on a new thread; false when the system gives no thread.
bool ThreadStart(WORKERTHREAD *pThread, void (*lpfnRun)(void *), void *lpArg);
// Waits for the thread to end.
void ThreadJoin(WORKERTHREAD *pThread);
// The processors that the calling thread may run on, at least 1.
uint32_t ProcessorsAvailable();
