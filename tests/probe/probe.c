/* A library for the library-loading test: it notes the directory that is current while it is
 * being loaded, and hands that back to the test. */
#include <unistd.h>

static char szLoadDir[4096];

__attribute__((constructor)) static void NoteLoadDir(void) {
    if (getcwd(szLoadDir, sizeof szLoadDir) == NULL)
        szLoadDir[0] = '\0';
}

__attribute__((visibility("default"))) const char *ProbeLoadDir(void) { return szLoadDir; }
