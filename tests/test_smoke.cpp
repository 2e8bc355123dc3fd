// The library loads, initialises and answers its queries.
#include <gtest/gtest.h>

#include "vavevar.h"

TEST(Queries, DescriptionAndVersion) {
    EXPECT_STREQ(VLKDLGET_VER(), "1.00");
    FILTERINFO info{};
    EXPECT_STREQ(VLKDLGET_EXT(&info), "TIF;Tag Image File Format (*.tif)");
    EXPECT_EQ(info.dwReply, 252u);
}
