// A forked child for work that may die midway.
#include "support/child.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

pid_t StartChild(const std::function<void()> &fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    return pid;
}

int WaitChild(pid_t pid) {
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    return nStatus;
}

int RunInChild(const std::function<void()> &fn) { return WaitChild(StartChild(fn)); }
