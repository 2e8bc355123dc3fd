// Loading the filter with the dynamic linker, and the two functions that the host lends it:
// the error callback and the option lookup "VeltOptBlkGet", exported by this program.
#include "host/filterlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#ifndef VAVEVAR_LIBDIR_FROM_BINDIR
#define VAVEVAR_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

constexpr char kLibraryName[] = "libvavevar.so.2";
// Any nonzero value asks the filter to bind the lookup; the dynamic linker needs no handle.
constexpr uint16_t kHostInstance = 1;

decltype(&OptBlkGet) lpfnOptBlkGet = nullptr;
unsigned wLastError = 0;

int16_t OnFilterError(uint16_t, uint16_t wCode, const char *, const char *) {
    wLastError = wCode;
    return 0;
}

// The loaded object that holds an address: its file and the parts of it that are loaded.
struct LoadedObject {
    uintptr_t inside;
    std::string file;
    std::vector<std::pair<off_t, size_t>> parts; // offset and size of each readable segment
};

bool Holds(const dl_phdr_info &object, uintptr_t address) {
    for (ElfW(Half) n = 0; n < object.dlpi_phnum; ++n) {
        const ElfW(Phdr) &seg = object.dlpi_phdr[n];
        uintptr_t start = object.dlpi_addr + seg.p_vaddr;
        if (seg.p_type == PT_LOAD && address >= start && address - start < seg.p_memsz)
            return true;
    }
    return false;
}

int FindObject(dl_phdr_info *object, size_t, void *data) {
    auto *found = static_cast<LoadedObject *>(data);
    if (!Holds(*object, found->inside))
        return 0;
    found->file = object->dlpi_name;
    for (ElfW(Half) n = 0; n < object->dlpi_phnum; ++n) {
        const ElfW(Phdr) &seg = object->dlpi_phdr[n];
        if (seg.p_type == PT_LOAD && (seg.p_flags & PF_R) != 0)
            found->parts.emplace_back(static_cast<off_t>(seg.p_offset), seg.p_filesz);
    }
    return 1;
}

// The first record in a segment: the tag at the start of a string, then the version up to the
// next blank.
bool FindRecord(std::string_view seg, std::string &version) {
    constexpr std::string_view tag = "VAVEVAR ";
    for (size_t at = seg.find(tag); at != seg.npos; at = seg.find(tag, at + 1)) {
        std::string_view text = seg.substr(at + tag.size());
        text = text.substr(0, text.find('\0'));
        size_t blank = text.find(' ');
        if ((at == 0 || seg[at - 1] == '\0') && blank != text.npos && blank != 0) {
            version = text.substr(0, blank);
            return true;
        }
    }
    return false;
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

template <typename Fn>
bool Resolve(HostFilter &filter, Fn &fn, const char *name, std::string &why) {
    fn = reinterpret_cast<Fn>(dlsym(filter.handle, name));
    if (fn == nullptr)
        why = filter.path + " is not a VAVEVAR filter: it has no " + name;
    return fn != nullptr;
}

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
    return lpfnOptBlkGet != nullptr ? lpfnOptBlkGet(hOptions, lpszKey, lpszValue) : 1;
}

bool HostLoadFilter(const char *path, HostFilter &filter, std::string &why) {
    std::string dir = ProgramDir();
    std::string libdir = dir + "/" VAVEVAR_LIBDIR_FROM_BINDIR;
    char real[PATH_MAX];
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
    lpfnOptBlkGet = filter.optGet;
    FILTERINFO info{};
    info.lpfnError = OnFilterError;
    info.hHostInst = kHostInstance;
    filter.getExt(&info);
    return true;
}

// Read from the library's file rather than its memory: a sanitizer build of the library guards
// the gaps between its constants.
std::string HostModuleVersion(const HostFilter &filter) {
    LoadedObject object{reinterpret_cast<uintptr_t>(filter.getVer), {}, {}};
    dl_iterate_phdr(FindObject, &object);
    int fd = object.file.empty() ? -1 : open(object.file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string version;
    for (size_t n = 0; fd >= 0 && n < object.parts.size() && version.empty(); ++n) {
        std::string part(object.parts[n].second, '\0');
        ssize_t got = pread(fd, part.data(), part.size(), object.parts[n].first);
        if (got > 0)
            FindRecord(std::string_view(part).substr(0, static_cast<size_t>(got)), version);
    }
    if (fd >= 0)
        close(fd);
    return version;
}

unsigned HostTakeFilterError() {
    unsigned code = wLastError;
    wLastError = 0;
    return code;
}
