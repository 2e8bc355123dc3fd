// The host binding over the dynamic linker.
#include "platform/host.h"

#include <dlfcn.h>

void *ResolveHostSymbol(const char *lpszName) { return ::dlsym(RTLD_DEFAULT, lpszName); }
