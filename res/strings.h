// The texts that the filter hands to hosts: the file-type description, the filter version and
// the module file name. The message table and the module version are in vavevar.h.
#pragma once

constexpr char kFilterDescription[] = "TIF;Tag Image File Format (*.tif)";
constexpr char kFilterVersion[] = "1.00";
constexpr char kModuleFile[] = VAVEVAR_MODULE_FILE;
// The Software field of every page written.
constexpr char kSoftware[] = "Vellumer/X by Corvell Softworks Co.";
static_assert(sizeof(kSoftware) == 36, "Software is 36 bytes with its NUL");
