// The entry point that gives an open job's page an extra tag: the job found by its handle, the
// rest in tiff/extratags.cpp.
#include "filter/job.h"
#include "tiff/extratags.h"

extern "C" VAVEVAR_API int16_t VLKDLSET_TAG(uint16_t hJob, uint16_t wTag, uint16_t wType,
                                            uint32_t dwCount, const void *lpValues) {
    TIFFSTATE *state = hJob == 0 ? nullptr : FindJob(hJob);
    if (hJob != 0 && state == nullptr)
        return VAVEVAR_TAG_NO_JOB;
    return SetExtraTag(state, wTag, wType, dwCount, lpValues);
}
