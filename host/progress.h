// Progress on the terminal and cancelling with Ctrl-C or SIGTERM, SIGHUP, SIGQUIT, both driven
// by the filter's progress callback.
#pragma once

#include <cstdint>

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT ask for a stop instead of ending the program (a
// signal that the program was started with ignored stays ignored).
void HostCatchInterrupt();
// True once one of them has arrived.
bool HostInterrupted();
// The first of them that arrived, 0 for none.
int HostInterruptSignal();
// Starts the report of one page (counted over the run) of input number input of inputs; show
// draws a bar on standard error.
void HostProgressBegin(int page, int input, int inputs, const char *name, bool show);
// Ends the report of a page: the bar shows 100% when the page is complete, and its line ends.
void HostProgressEnd(bool complete);
// The filter's progress callback: draws the bar, returns 0 once a stop signal has arrived.
int16_t HostOnProgress(int16_t nZero, int16_t nPercent, uint32_t dwUserData);
