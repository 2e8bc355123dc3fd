// Host runs: the command-line host writing many small Group 4 pages in one run, to a new file
// and appended to files of few and of many pages, against libtiff's tiffcp and Pillow's
// save_all on the same pages; every file written is decoded and compared page by page.
#pragma once

#include <string>

// Times the runs (quick: a few small cases, once each), checks every file, prints the table
// and the bars; returns the number of bars missed, or -1 when a run or a check failed.
int RunHostRunsPart(const std::string &sDir, int nReps, bool bQuick);
