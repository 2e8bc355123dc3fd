// The figures line of a test: to standard output and to the file of gathered figures.
#include "figures.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void PrintFigures(const char *lpszFormat, ...) {
    char szLine[512];
    va_list args;
    va_start(args, lpszFormat);
    std::vsnprintf(szLine, sizeof szLine, lpszFormat, args);
    va_end(args);
    std::printf("[figures] %s\n", szLine);
    std::fflush(stdout);
    const char *lpszPath = std::getenv("VAVEVAR_FIGURES");
    // Tests run as parallel processes: each line goes out in one append, whole.
    FILE *f = lpszPath != nullptr ? std::fopen(lpszPath, "a") : nullptr;
    if (f != nullptr) {
        std::fprintf(f, "%s\n", szLine);
        std::fclose(f);
    }
}
