// The red-blue exchange of 24-bit rows: both of its ways give the same bytes, for every length
// and start offset that a row can have.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/pixels.h"

namespace {

TEST(ColourSwap, BothWaysExchangeRedAndBlueOfEveryPixel) {
    for (uint32_t dwPixels = 0; dwPixels < 40; ++dwPixels) {
        const uint32_t dwBytes = 3 * dwPixels;
        std::vector<uint8_t> src(dwBytes + 3);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = uint8_t(i * 29 + 7);
        for (uint32_t offset = 0; offset < 3; ++offset) {
            // A guard byte after the row shows any store past its end.
            std::vector<uint8_t> portable(dwBytes + 1, 0xEE), shuffled(dwBytes + 1, 0xEE);
            CopyRedBlueSwappedPortable(portable.data(), src.data() + offset, dwBytes);
            CopyRedBlueSwappedShuffled(shuffled.data(), src.data() + offset, dwBytes);
            for (uint32_t i = 0; i < dwBytes; ++i)
                ASSERT_EQ(portable[i], src[offset + i - i % 3 + 2 - i % 3]) << dwPixels << " " << i;
            EXPECT_EQ(shuffled, portable) << dwPixels << " pixels, offset " << offset;
            EXPECT_EQ(portable[dwBytes], 0xEE);
        }
    }
}

} // namespace
