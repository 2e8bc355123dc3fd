// The extra tags that a host may give a job's page: the fixed list of tags with their types and
// counts, the checks of their values, and their entry into the job's tag directory.
#pragma once

#include <cstdint>

#include "filter/state.h"

// Checks the value against the tag's rules and, for a job (state not null), enters it into the
// job's directory in place of an earlier value of the tag: a VAVEVAR_TAG_* result, the job
// unchanged unless it is VAVEVAR_TAG_SET.
int16_t SetExtraTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                    const void *lpValues);
