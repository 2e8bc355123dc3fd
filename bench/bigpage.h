// The BigTIFF page: 60000 x 30000 colour pixels written as BigTIFF by the filter and by libtiff,
// each run in a process of its own, its time and peak memory taken, its file checked and removed.
#pragma once

#include <functional>
#include <string>

#include "writers.h"

// The first argument that makes the benchmark one run of the page, in a child process.
constexpr const char *kBigPageJobArg = "--big-page-job";

// Runs the page with each scheme that keep() keeps (by case and scheme name), at most nReps
// times a writer, its files in sDir, each removed once checked; prints the tables and returns
// the number of bars missed, or -1 when a run or a check failed.
int RunBigPagePart(const std::string &sDir, int nReps,
                   const std::function<bool(const std::string &, const WRITEPLAN &)> &keep);
// The child's side of one run (its arguments after kBigPageJobArg: scheme, writer, rows, file):
// prints the seconds that the write took and the high-water mark before and after it, in kB.
int RunBigPageJob(int argc, char **argv);
