// The module's version record, kept in the shared library where tools can read it
// (strings libvavevar.so | grep VAVEVAR).
#include "vavevar.h"

namespace {
// Led by a NUL, so that the record starts a string wherever the linker puts it beside other
// constants: readers take the tag only at the start of one.
[[gnu::used]] constexpr char kVersionRecord[] =
    "\0VAVEVAR " VAVEVAR_MODULE_VERSION " " VAVEVAR_MODULE_DESCRIPTION;
} // namespace
