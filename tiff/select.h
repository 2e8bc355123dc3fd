// Tag selection: from the image header, its palette and the job's options, the compression,
// photometric interpretation, fill order, strip plan and resolution, and the complete tag set.
#pragma once

#include <cstdint>

#include "filter/state.h"

// Fills the record's choices (wCompression, wFillOrder, wRowsPerStrip, wRowsLeft,
// wStripsPlanned) and its tag directory. Returns 0, or -1 when a values block cannot be had.
int16_t SelectTags(TIFFSTATE *state, const BITMAPINFOHEADER *header, uint16_t hOptions);

int16_t RoundToInt(double x);
int16_t DecimalToInt(const char *lpszText);
