/* A library for the library-loading test: it notes the directory that is current while it is
 * being loaded, for its own thread and for the process's first thread, and hands both back. */
#include <unistd.h>

static char szLoadDir[4096];
static char szProcessDir[4096];

__attribute__((constructor)) static void NoteLoadDir(void) {
    if (getcwd(szLoadDir, sizeof szLoadDir) == NULL)
        szLoadDir[0] = '\0';
    ssize_t cb = readlink("/proc/self/cwd", szProcessDir, sizeof szProcessDir - 1);
    szProcessDir[cb < 0 ? 0 : cb] = '\0';
}

__attribute__((visibility("default"))) const char *ProbeLoadDir(void) { return szLoadDir; }

__attribute__((visibility("default"))) const char *ProbeProcessDir(void) { return szProcessDir; }
