// Test support: work run in a forked child process, for tests that let a process die in the
// middle of a job and look at what it left.
#pragma once

#include <functional>
#include <sys/types.h>

// Starts fn in a child process, which ends with _exit(0) after fn; its process id.
pid_t StartChild(const std::function<void()> &fn);
// Waits for the child to end: its wait status.
int WaitChild(pid_t pid);
// Runs fn in a child process and returns its wait status.
int RunInChild(const std::function<void()> &fn);
