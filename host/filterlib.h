// The filter library as the host sees it: loaded at run time, its entry points and the
// toolkit's option-block routines resolved by name.
#pragma once

#include <string>

#include "vavevar.h"
#include "vavevar_codec.h"

struct HostFilter {
    void *handle = nullptr;
    std::string path;
    decltype(&VLKDLGET_EXT) getExt = nullptr;
    decltype(&VLKDLGET_VER) getVer = nullptr;
    decltype(&VLKDLBEGIN_WRITE) beginWrite = nullptr;
    decltype(&VLKDLWRITE_BLOCK) writeBlock = nullptr;
    decltype(&VLKDLEND_WRITE) endWrite = nullptr;
    decltype(&VLKDLBEGIN_RUN) beginRun = nullptr;
    decltype(&VLKDLEND_RUN) endRun = nullptr;
    decltype(&VLKDLRUN_PAGE) runPage = nullptr;
    decltype(&OptBlkCreate) optCreate = nullptr;
    decltype(&OptBlkSet) optSet = nullptr;
    decltype(&OptBlkGet) optGet = nullptr;
    decltype(&OptBlkFree) optFree = nullptr;
    decltype(&vavevar_version) version = nullptr; // null when the library has none
    // Extra tags: all three null when the library takes none.
    decltype(&VLKDLSET_TAG) setTag = nullptr;
    decltype(&vavevar_tag_at) tagAt = nullptr;
    decltype(&vavevar_tag_result_text) tagText = nullptr;
};

// Loads the filter: the library at path when it is given, else the first that loads of the one
// beside this program, the one in the installed library folder, and the one that the dynamic
// linker finds. Binds this program's error callback and option lookup. True, or false with
// the cause in why.
bool HostLoadFilter(const char *path, HostFilter &filter, std::string &why);

// The last error code that the filter reported through the error callback, 0 for none; reading
// it clears it.
unsigned HostTakeFilterError();
