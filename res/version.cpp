// The module's version record, kept in the shared library where tools can read it
// (strings libvavevar.so | grep VAVEVAR).
#include "vavevar.h"

namespace {
[[gnu::used]] constexpr char kVersionRecord[] =
    "VAVEVAR " VAVEVAR_MODULE_VERSION " " VAVEVAR_MODULE_DESCRIPTION;
} // namespace
