// The host binding: finding a function that the host program exports, by name.
#pragma once

// The address of the named function in the process's global symbol scope (the host program,
// or a library loaded with RTLD_GLOBAL), or null.
void *ResolveHostSymbol(const char *lpszName);
