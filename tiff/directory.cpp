// The tag directory of a job and its write-out as a TIFF image file directory.
#include "tiff/directory.h"

#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace {

TIFFTAG *Tags(TIFFSTATE *state) { return state->lpTags; }

TAGVALUES *ValuesOf(TIFFSTATE *state, const TIFFTAG *pTag) {
    return &state->aValues[pTag - state->lpTags];
}

// An array entry holds its values in a block of its own until they are placed.
bool IsArray(TIFFSTATE *state, const TIFFTAG *pTag) { return ValuesOf(state, pTag)->lpValues != nullptr; }

void FreeValues(TAGVALUES *pValues) {
    std::free(pValues->lpValues);
    *pValues = TAGVALUES{};
}

// A new entry in its place in ascending tag order, after any of the same number, so that the
// directory is written sorted whatever order the tags come in; the values of the entries after
// it move along with them.
TIFFTAG *NewEntry(TIFFSTATE *state, uint16_t wTag) {
    if (state->nTags >= kMaxTags)
        return nullptr;
    int16_t nAt = state->nTags;
    while (nAt > 0 && Tags(state)[nAt - 1].wTag > wTag)
        --nAt;
    for (int16_t i = state->nTags; i > nAt; --i) {
        Tags(state)[i] = Tags(state)[i - 1];
        state->aValues[i] = state->aValues[i - 1];
    }
    ++state->nTags;
    state->aValues[nAt] = TAGVALUES{};
    TIFFTAG *pTag = &Tags(state)[nAt];
    *pTag = TIFFTAG{};
    return pTag;
}

// Takes the entry out, with its values, the entries after it moving up.
void RemoveEntry(TIFFSTATE *state, TIFFTAG *pTag) {
    const auto nAt = static_cast<int16_t>(pTag - Tags(state));
    FreeValues(ValuesOf(state, pTag));
    for (int16_t i = nAt; i + 1 < state->nTags; ++i) {
        Tags(state)[i] = Tags(state)[i + 1];
        state->aValues[i] = state->aValues[i + 1];
    }
    --state->nTags;
}

// Converts a values block to big-endian by the entry's type before it is written.
void SwapValues(void *lpValues, const TIFFTAG &tag) {
    if (tag.wType == TYPE_SHORT)
        SwapShorts(lpValues, tag.dwCount);
    else if (tag.wType == TYPE_LONG)
        SwapLongs(lpValues, tag.dwCount);
    else if (tag.wType == TYPE_RATIONAL)
        SwapLongs(lpValues, 2 * tag.dwCount);
}

// Bytes of an array entry's values that go before the IFD: none when they fit the entry.
uint32_t OutOfLineBytes(const TIFFTAG &tag) {
    const uint32_t n = tag.dwCount * TypeSize(tag.wType);
    return n <= 4 ? 0 : n;
}

// Bytes that a value of n bytes takes in the block: an odd one is followed by a zero byte, as the
// next value or the IFD must start on a word boundary.
uint32_t WordBytes(uint32_t n) { return n + (n & 1); }

// Puts an array entry's values into the entry when they fit (the rest of the field zero), else
// at lpOut, which goes to file position lPos; frees its block and returns the bytes put at lpOut.
uint32_t PlaceTagValues(TIFFSTATE *state, TIFFTAG *pTag, uint8_t *lpOut, uint32_t lPos) {
    TAGVALUES *pValues = ValuesOf(state, pTag);
    uint8_t *lpValues = pValues->lpValues;
    const uint32_t n = OutOfLineBytes(*pTag);
    if (n == 0) {
        pTag->dwValue = 0;
        std::memcpy(&pTag->dwValue, lpValues, pTag->dwCount * TypeSize(pTag->wType));
    } else {
        if (!state->out.bIntel)
            SwapValues(lpValues, *pTag);
        std::memcpy(lpOut, lpValues, n);
        pTag->dwValue = lPos;
    }
    FreeValues(pValues);
    return n;
}

// Puts one entry into the file's byte order: values held in the entry each by its type, an
// offset as a LONG.
void SwapEntry(TIFFTAG *pTag) {
    if (uint64_t{pTag->dwCount} * TypeSize(pTag->wType) <= 4)
        SwapValues(&pTag->dwValue, *pTag);
    else
        SwapLong(&pTag->dwValue);
    SwapShort(&pTag->wTag);
    SwapShort(&pTag->wType);
    SwapLong(&pTag->dwCount);
}

} // namespace

uint32_t TypeSize(uint16_t wType) {
    switch (wType) {
    case TYPE_SHORT: return 2;
    case TYPE_LONG: return 4;
    case TYPE_RATIONAL: return 8;
    default: return 1;
    }
}

int16_t AddTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
               uint32_t dwValue) {
    TIFFTAG *pTag = NewEntry(state, wTag);
    if (pTag == nullptr)
        return -1;
    pTag->wTag = wTag;
    pTag->wType = wType;
    pTag->dwCount = dwCount;
    if (wType == TYPE_SHORT || wType == TYPE_BYTE)
        pTag->dwValue = dwValue & 0xFFFF;
    else if (wType == TYPE_LONG)
        pTag->dwValue = dwValue;
    return 0;
}

int16_t AddArrayTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                    const void *lpValues) {
    const uint32_t dwBytes = dwCount * TypeSize(wType);
    // A byte more than the values need, so that an array made for no values has a block too.
    auto *lpBlock = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(dwBytes) + 1));
    if (lpBlock == nullptr)
        return -1;
    TIFFTAG *pTag = NewEntry(state, wTag);
    if (pTag == nullptr) {
        std::free(lpBlock);
        return -1;
    }
    pTag->wTag = wTag;
    pTag->wType = wType;
    *ValuesOf(state, pTag) = TAGVALUES{lpBlock, dwBytes};
    if (lpValues != nullptr) {
        pTag->dwCount = dwCount;
        std::memcpy(lpBlock, lpValues, dwBytes);
    }
    return 0;
}

TIFFTAG *FindTag(TIFFSTATE *state, uint16_t wTag) {
    for (int16_t i = 0; i < state->nTags; ++i) {
        TIFFTAG *pTag = &Tags(state)[i];
        if (pTag->wTag == wTag)
            return pTag;
    }
    return nullptr;
}

int16_t ReplaceArrayTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                        const void *lpValues) {
    TIFFTAG *pOld = FindTag(state, wTag);
    // The new entry first, after the old one, so that a failure leaves the old value in place.
    const int16_t nOld = pOld == nullptr ? -1 : static_cast<int16_t>(pOld - Tags(state));
    if (AddArrayTag(state, wTag, wType, dwCount, lpValues) != 0)
        return -1;
    if (nOld >= 0)
        RemoveEntry(state, &Tags(state)[nOld]);
    return 0;
}

int16_t SetTagValue(TIFFSTATE *state, uint16_t wTag, const void *lpValue) {
    TIFFTAG *pTag = FindTag(state, wTag);
    if (pTag == nullptr)
        return -1;
    uint32_t dwSize = TypeSize(pTag->wType);
    if (IsArray(state, pTag)) {
        const TAGVALUES *pValues = ValuesOf(state, pTag);
        if ((pTag->dwCount + 1) * dwSize > pValues->dwBytes)
            return -1;
        std::memcpy(pValues->lpValues + pTag->dwCount * dwSize, lpValue, dwSize);
        ++pTag->dwCount;
        return 0;
    }
    if (pTag->wType == TYPE_BYTE || pTag->wType == TYPE_ASCII)
        pTag->dwValue = *static_cast<const uint8_t *>(lpValue);
    else if (pTag->wType == TYPE_SHORT)
        std::memcpy(&pTag->dwValue, lpValue, 2);
    else if (pTag->wType == TYPE_LONG)
        std::memcpy(&pTag->dwValue, lpValue, 4);
    return 0;
}

namespace {

// The IFD at lpOut: count, entries in the file's byte order, and the zero link of the last IFD
// (the block is zero-filled).
void PutIfd(TIFFSTATE *state, uint8_t *lpOut) {
    uint16_t wCount = static_cast<uint16_t>(state->nTags);
    if (!state->out.bIntel)
        SwapShort(&wCount);
    std::memcpy(lpOut, &wCount, 2);
    for (int16_t i = 0; i < state->nTags; ++i) {
        TIFFTAG *pTag = &Tags(state)[i];
        if (!state->out.bIntel)
            SwapEntry(pTag);
        std::memcpy(lpOut + 2 + 12 * i, pTag, 12);
    }
}

} // namespace

int16_t WriteDirectory(TIFFSTATE *state) {
    const uint32_t lStart = OutEnd(&state->out);
    // A zero byte first where the file ends at an odd offset: TIFF requires every value and IFD
    // to start on a word boundary.
    const uint32_t dwLead = lStart & 1;
    uint32_t dwIfdAt = dwLead;
    for (int16_t i = 0; i < state->nTags; ++i)
        if (IsArray(state, &Tags(state)[i]))
            dwIfdAt += WordBytes(OutOfLineBytes(Tags(state)[i]));
    // The values and the IFD go out in one write: one system call for the whole directory,
    // not one for each array.
    const uint32_t dwBytes = dwIfdAt + 2 + 12 * static_cast<uint32_t>(state->nTags) + 4;
    if (uint64_t{lStart} + dwBytes > kMaxFileOffset)
        return -1;
    auto *lpBlock = static_cast<uint8_t *>(std::calloc(1, dwBytes));
    if (lpBlock == nullptr)
        return -1;
    uint32_t dwAt = dwLead;
    for (int16_t i = 0; i < state->nTags; ++i)
        if (IsArray(state, &Tags(state)[i]))
            dwAt += WordBytes(PlaceTagValues(state, &Tags(state)[i], lpBlock + dwAt, lStart + dwAt));
    PutIfd(state, lpBlock + dwIfdAt);
    const bool bOk = OutWriteBlock(&state->out, lpBlock, dwBytes);
    std::free(lpBlock);
    if (!bOk)
        return -1;
    state->out.lIfdPos = lStart + dwIfdAt;
    return 0;
}

void FreeTagValues(TIFFSTATE *state) {
    for (int16_t i = 0; i < state->nTags; ++i) {
        TIFFTAG *pTag = &Tags(state)[i];
        if (IsArray(state, pTag)) {
            FreeValues(ValuesOf(state, pTag));
            pTag->dwValue = 0;
        }
    }
}
