// Loading the filter with the dynamic linker, and the two functions that the host lends it:
// the error callback and the option lookup "VeltOptBlkGet", exported by this program.
#include "host/filterlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#ifndef VAVEVAR_LIBDIR_FROM_BINDIR
// Taken relative to the program's directory. A build may define another value, which must be a
// string literal because it is joined to other literals below.
#define VAVEVAR_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

constexpr char kLibraryName[] = "libvavevar.so.2";
// Any nonzero value asks the filter to bind the lookup; the dynamic linker needs no handle.
constexpr uint16_t kHostInstance = 1;

// Shared by the whole process: HostLoadFilter sets it and VeltOptBlkGet calls through it, so the
// filter loaded last answers the lookups.
decltype(&OptBlkGet) lpfnOptBlkGet = nullptr;
unsigned wLastError = 0;

// Keeps just the code, and a later error replaces an earlier one until HostTakeFilterError
// collects it.
int16_t OnFilterError(uint16_t, uint16_t wCode, const char *, const char *) {
    wLastError = wCode;
    return 0;
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The pointer's type comes from the field passed in, so the field's declaration must match the
// library's function: dlsym cannot check it.
template <typename Fn>
bool Resolve(HostFilter &filter, Fn &fn, const char *name, std::string &why) {
    fn = reinterpret_cast<Fn>(dlsym(filter.handle, name));
    if (fn == nullptr)
        why = filter.path + " is not a VAVEVAR filter: it has no " + name;
    return fn != nullptr;
}

// Stops at the first missing name, which is the one that why reports.
bool ResolveAll(HostFilter &f, std::string &why) {
    return Resolve(f, f.getExt, "VLKDLGET_EXT", why) && Resolve(f, f.getVer, "VLKDLGET_VER", why) &&
           Resolve(f, f.beginWrite, "VLKDLBEGIN_WRITE", why) &&
           Resolve(f, f.writeBlock, "VLKDLWRITE_BLOCK", why) &&
           Resolve(f, f.endWrite, "VLKDLEND_WRITE", why) &&
           Resolve(f, f.beginRun, "VLKDLBEGIN_RUN", why) && Resolve(f, f.endRun, "VLKDLEND_RUN", why) &&
           Resolve(f, f.runPage, "VLKDLRUN_PAGE", why) &&
           Resolve(f, f.optCreate, "OptBlkCreate", why) && Resolve(f, f.optSet, "OptBlkSet", why) &&
           Resolve(f, f.optGet, "OptBlkGet", why) && Resolve(f, f.optFree, "OptBlkFree", why);
}

} // namespace

// The filter finds this by name in the program's symbols; it reads the option blocks that the
// host made with the toolkit's routines.
extern "C" __attribute__((visibility("default"))) int16_t
VeltOptBlkGet(uint16_t hOptions, const char *lpszKey, char *lpszValue) {
    // Before a filter is loaded this returns 1 and leaves lpszValue untouched.
    return lpfnOptBlkGet != nullptr ? lpfnOptBlkGet(hOptions, lpszKey, lpszValue) : 1;
}

// A given path is the only one tried. Otherwise the search goes beside the program, then to the
// library directory, then by bare name, which has no slash and so makes dlopen use the system's
// search path. That search runs only if filter.handle is null on entry.
bool HostLoadFilter(const char *path, HostFilter &filter, std::string &why) {
    std::string dir = ProgramDir();
    std::string libdir = dir + "/" VAVEVAR_LIBDIR_FROM_BINDIR;
    char real[PATH_MAX];
    // Tidies the ".." out of the path; if the directory does not exist, the plain text stays and
    // dlopen simply fails on it.
    if (realpath(libdir.c_str(), real) != nullptr)
        libdir = real;
    std::string candidates[] = {dir + "/" + kLibraryName, libdir + "/" + kLibraryName,
                                kLibraryName};
    if (path != nullptr) {
        filter.path = path;
        filter.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (filter.handle == nullptr) {
            why = dlerror();
            return false;
        }
    }
    for (size_t i = 0; filter.handle == nullptr && i < std::size(candidates); ++i) {
        filter.path = candidates[i];
        // RTLD_NOW makes a library with unresolved functions fail here, not in the middle of a
        // write; RTLD_LOCAL keeps its symbols out of later lookups by other libraries.
        filter.handle = dlopen(filter.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (filter.handle == nullptr) {
        why = std::string("no filter library: ") + kLibraryName +
              " is neither beside this program" + " nor in " + dir +
              "/" VAVEVAR_LIBDIR_FROM_BINDIR +
              " nor on the library search path (name one with --filter PATH)";
        return false;
    }
    if (!ResolveAll(filter, why))
        return false;
    // Optional: a filter that predates it simply has none.
    filter.version = reinterpret_cast<decltype(filter.version)>(dlsym(filter.handle, "vavevar_version"));
    filter.setTag = reinterpret_cast<decltype(filter.setTag)>(dlsym(filter.handle, "VLKDLSET_TAG"));
    filter.tagAt = reinterpret_cast<decltype(filter.tagAt)>(dlsym(filter.handle, "vavevar_tag_at"));
    filter.tagText = reinterpret_cast<decltype(filter.tagText)>(dlsym(filter.handle, "vavevar_tag_result_text"));
    // The three tag functions count only as a set: if one is missing all become null, so testing
    // any one of them is enough.
    if (filter.setTag == nullptr || filter.tagAt == nullptr || filter.tagText == nullptr)
        filter.setTag = nullptr, filter.tagAt = nullptr, filter.tagText = nullptr;
    // Set before getExt hands the filter its instance value, so that the lookup already works if
    // it is called from then on.
    lpfnOptBlkGet = filter.optGet;
    FILTERINFO info{};
    info.lpfnError = OnFilterError;
    info.hHostInst = kHostInstance;
    filter.getExt(&info);
    return true;
}

// Reading also clears, so each call reports only an error raised since the last one, and 0 means
// there was none.
unsigned HostTakeFilterError() {
    unsigned code = wLastError;
    wLastError = 0;
    return code;
}
