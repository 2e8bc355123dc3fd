// The table of encoders, one entry per compression that the filter writes, and what coders
// without state of their own share. Adding a scheme means one entry here.
#include "codecs/encoder.h"

#include <new>

namespace {

constexpr const ENCODER *kEncoders[] = {&kEncoderNone, &kEncoderMh,  &kEncoderG3,
                                        &kEncoderG4,   &kEncoderLzw, &kEncoderPackBits};

} // namespace

const ENCODER *FindEncoder(uint16_t wCompression) {
    for (const ENCODER *lpEncoder : kEncoders)
        if (lpEncoder->wCompression == wCompression)
            return lpEncoder;
    return nullptr;
}

void *OpenShapeOnly(const CODERSHAPE &shape) { return new (std::nothrow) CODERSHAPE(shape); }

void FreeShapeOnly(void *lpCoder) { delete static_cast<CODERSHAPE *>(lpCoder); }

uint32_t WriteNothing(void *, CODEROUT) { return 0; }
