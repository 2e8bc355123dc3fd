// The library-wide state that every job shares, and the filter's internal services: error
// reports and the option lookup.
#pragma once

#include <cstdint>

#include "vavevar.h"

// Size of the value buffer handed to the host's option lookup: room for any value that an
// option block can hold. Values longer than kOptionValueMax read as absent.
constexpr uint32_t kOptionBufSize = 256;
constexpr uint32_t kOptionValueMax = 99;

// Reports an error code with the job's file name through the host's callback, when one is bound.
void ReportError(uint16_t wCode, const char *lpszFile);
// Looks an option up through the host's lookup: true when present (value in lpszValue, at least
// kOptionBufSize bytes), false when absent, too long, or when no lookup is bound.
bool GetOption(uint16_t hOptions, const char *lpszKey, char *lpszValue);
// The host's export of that name, or null; hHostInst 0 is none.
void *GetHostProc(uint16_t hHostInst, const char *lpszName);
