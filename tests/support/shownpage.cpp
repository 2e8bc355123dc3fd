// Whole test images as a reader must show them, compared with decoded pages.
#include "support/shownpage.h"

std::vector<uint32_t> ShownPixels(const TESTIMAGE &img) {
    std::vector<uint32_t> adwShown;
    adwShown.reserve(static_cast<size_t>(img.nWidth) * static_cast<size_t>(img.nHeight));
    for (int32_t y = 0; y < img.nHeight; ++y)
        for (int32_t x = 0; x < img.nWidth; ++x)
            adwShown.push_back(ShownColor(img, x, y));
    return adwShown;
}

bool PageShowsImage(const PAGEVIEW &page, const TESTIMAGE &img) {
    return page.dwWidth == static_cast<uint32_t>(img.nWidth) &&
           page.dwHeight == static_cast<uint32_t>(img.nHeight) && page.adwPixels == ShownPixels(img);
}
