// The library's load and unload hooks, the two query exports and the library-wide state they
// fill: the filter's instance handle and the host's error callback and option lookup.
#include <atomic>
#include <cstring>

#include "codecs/lzw.h"
#include "filter/filter.h"
#include "filter/job.h"
#include "platform/host.h"
#include "res/strings.h"

namespace {

// Bound by one call and read by jobs in any thread.
std::atomic<uint16_t> hFilterInst{0};
std::atomic<VAVEVAR_ERRORPROC> lpfnHostError{nullptr};
std::atomic<VAVEVAR_OPTGETPROC> lpfnHostOptGet{nullptr};

// The host's own lookup when its program exports one; otherwise the toolkit's, which reads the
// option blocks that the host made with this library, so that a host linked without exporting
// its symbols still has its options honoured.
VAVEVAR_OPTGETPROC BindOptionLookup(uint16_t hHostInst) {
    void *lpfnExported = GetHostProc(hHostInst, "VeltOptBlkGet");
    if (lpfnExported == nullptr)
        return &OptBlkGet;
    return reinterpret_cast<VAVEVAR_OPTGETPROC>(lpfnExported);
}

} // namespace

extern "C" VAVEVAR_API int16_t LibMain(uint16_t hInstance, uint16_t, uint16_t cbHeapSize,
                                       const char *) {
    if (cbHeapSize == 0)
        return 0;
    hFilterInst = hInstance;
    return 1;
}

extern "C" VAVEVAR_API int16_t WEP(int16_t) {
    FreeSpareOutBuf();
    FreeSpareLzwDicts();
    return 0;
}

extern "C" VAVEVAR_API const char *VLKDLGET_EXT(FILTERINFO *lpInfo) {
    if (lpInfo != nullptr) {
        lpInfo->dwReply = VAVEVAR_REPLY;
        lpfnHostError = lpInfo->lpfnError;
        if (lpInfo->hHostInst != 0)
            lpfnHostOptGet = BindOptionLookup(lpInfo->hHostInst);
    }
    return kFilterDescription;
}

extern "C" VAVEVAR_API const char *VLKDLGET_VER(void) { return kFilterVersion; }

void *GetHostProc(uint16_t hHostInst, const char *lpszName) {
    if (hHostInst == 0)
        return nullptr;
    return ResolveHostSymbol(lpszName);
}

void ReportError(uint16_t wCode, const char *lpszFile) {
    const VAVEVAR_ERRORPROC lpfnError = lpfnHostError.load();
    if (lpfnError != nullptr)
        lpfnError(hFilterInst.load(), wCode, kModuleFile, lpszFile);
}

bool GetOption(uint16_t hOptions, const char *lpszKey, char *lpszValue) {
    const VAVEVAR_OPTGETPROC lpfnOptGet = lpfnHostOptGet.load();
    if (lpfnOptGet == nullptr)
        return false;
    std::memset(lpszValue, 0, kOptionBufSize);
    if (lpfnOptGet(hOptions, lpszKey, lpszValue) != 0)
        return false;
    // A value that does not fit the lookup's contract of 99 characters reads as absent.
    return std::memchr(lpszValue, 0, kOptionValueMax + 1) != nullptr;
}
