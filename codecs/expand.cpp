// The bit-expansion table shared by the CCITT coders: each pixel byte widened to eight colour
// bytes, so that a pixel's colour is compared as a whole byte.
#include "codecs/ccitt.h"

uint8_t ExpandTable[256][8];

void BuildExpandTable() {
    for (int v = 0; v < 256; ++v) {
        uint8_t mask = 0x80;
        for (int j = 0; j < 8; ++j, mask >>= 1)
            ExpandTable[v][j] = (v & mask) != 0 ? 0xFF : 0x00;
    }
}
