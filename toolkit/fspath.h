// What the toolkit's file-system routines share: turning the DOS-form paths that callers pass
// into host paths.
#pragma once

#include <climits>
#include <cstddef>

constexpr size_t kHostPathBytes = PATH_MAX;

// Copies a DOS-form path as a host path: a leading drive letter and colon dropped (one file
// tree), backslashes made slashes. False when the path is null or does not fit.
bool ToHostPath(const char *lpszDos, char (&szHost)[kHostPathBytes]);
