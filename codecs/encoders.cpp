// What coders without state of their own share.
#include "codecs/encoder.h"

#include <new>

void *OpenShapeOnly(const CODERSHAPE &shape) { return new (std::nothrow) CODERSHAPE(shape); }

void FreeShapeOnly(void *lpCoder) { delete static_cast<CODERSHAPE *>(lpCoder); }

uint32_t WriteNothing(void *, CODEROUT) { return 0; }
