// What a reader must show of a whole test image, and whether a page that libtiff decoded shows
// exactly that.
#pragma once

#include <cstdint>
#include <vector>

#include "support/jobs.h"
#include "support/pageview.h"

// Every pixel of the image as a reader must show it (ShownColor), top row first.
std::vector<uint32_t> ShownPixels(const TESTIMAGE &img);
// Whether the page has the image's size and shows every one of its pixels.
bool PageShowsImage(const PAGEVIEW &page, const TESTIMAGE &img);
