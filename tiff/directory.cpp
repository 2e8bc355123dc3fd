// The tag directory of a job and its write-out as a TIFF image file directory.
#include "tiff/directory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "tiff/layout.h"

namespace {

TIFFTAG *Tags(TIFFSTATE *state) { return state->lpTags; }

TAGVALUES *ValuesOf(TIFFSTATE *state, const TIFFTAG *pTag) {
    return &state->aValues[pTag - state->lpTags];
}

// An array entry holds its values in a block of its own until they are placed: its mark, which
// leaves every tag number free.
bool IsArray(const TIFFSTATE *state, const TIFFTAG *pTag) {
    return state->aValues[pTag - state->lpTags].lpValues != nullptr;
}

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
    if (tag.wType == TYPE_SHORT || tag.wType == TYPE_LONG || tag.wType == TYPE_LONG8)
        ReverseValues(lpValues, TypeSize(tag.wType), tag.dwCount);
    else if (tag.wType == TYPE_RATIONAL)
        SwapLongs(lpValues, 2 * tag.dwCount);
}

const TIFFLAYOUT &LayoutOfJob(const TIFFSTATE *state) { return LayoutOf(state->out.bBig); }

// Bytes of an array entry's values that go before the IFD: none when they fit the entry's value
// field (4 bytes in a classic directory, 8 in a BigTIFF one).
uint32_t OutOfLineBytes(const TIFFTAG &tag, uint32_t dwField) {
    const uint32_t n = tag.dwCount * TypeSize(tag.wType);
    return n <= dwField ? 0 : n;
}

// Bytes that a value of n bytes takes in the block: an odd one is followed by a zero byte, as the
// next value or the IFD must start on a word boundary.
uint32_t WordBytes(uint32_t n) { return n + (n & 1); }

// Puts an array entry's values, in the file's byte order, into its value field lpField when
// they fit (the rest of the field stays zero), else at lpOut, which goes to file position qwPos,
// with that position in the field; frees its block and returns the bytes put at lpOut.
uint32_t PlaceTagValues(TIFFSTATE *state, TIFFTAG *pTag, uint8_t *lpField, uint8_t *lpOut,
                        uint64_t qwPos) {
    const TIFFLAYOUT &layout = LayoutOfJob(state);
    TAGVALUES *pValues = ValuesOf(state, pTag);
    uint8_t *lpValues = pValues->lpValues;
    if (!state->out.bIntel)
        SwapValues(lpValues, *pTag);
    const uint32_t n = OutOfLineBytes(*pTag, layout.dwOffset);
    if (n == 0) {
        std::memcpy(lpField, lpValues, pTag->dwCount * TypeSize(pTag->wType));
    } else {
        std::memcpy(lpOut, lpValues, n);
        PutValue(lpField, qwPos, layout.dwOffset, state->out.bIntel);
    }
    FreeValues(pValues);
    return n;
}

// Puts a value of nBytes into a values block, as the host holds it.
void PutHostValue(uint8_t *lpTo, uint64_t qwValue, uint32_t nBytes) {
    const auto dwValue = static_cast<uint32_t>(qwValue);
    const auto wValue = static_cast<uint16_t>(qwValue);
    switch (nBytes) {
    case 8:
        std::memcpy(lpTo, &qwValue, 8);
        break;
    case 4:
        std::memcpy(lpTo, &dwValue, 4);
        break;
    case 2:
        std::memcpy(lpTo, &wValue, 2);
        break;
    default:
        *lpTo = static_cast<uint8_t>(qwValue);
    }
}

// Sets an inline entry's single value, as many low bytes of it as its type holds; a rational,
// which no single entry of the filter holds, keeps none.
void SetSingleValue(TIFFTAG *pTag, uint64_t qwValue) {
    const uint32_t nBytes = TypeSize(pTag->wType);
    if (pTag->wType != TYPE_RATIONAL)
        pTag->qwValue = nBytes >= 8 ? qwValue : qwValue & ((uint64_t{1} << (8 * nBytes)) - 1);
}

} // namespace

uint32_t TypeSize(uint16_t wType) {
    switch (wType) {
    case TYPE_SHORT: return 2;
    case TYPE_LONG: return 4;
    case TYPE_RATIONAL:
    case TYPE_LONG8:
        return 8;
    default: return 1;
    }
}

int16_t AddTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
               uint64_t qwValue) {
    TIFFTAG *pTag = NewEntry(state, wTag);
    if (pTag == nullptr)
        return -1;
    pTag->wTag = wTag;
    pTag->wType = wType;
    pTag->dwCount = dwCount;
    SetSingleValue(pTag, qwValue);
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

namespace {

// The entry of that tag, or null.
TIFFTAG *EntryOf(TIFFSTATE *state, uint16_t wTag) {
    for (int16_t i = 0; i < state->nTags; ++i) {
        TIFFTAG *pTag = &Tags(state)[i];
        if (pTag->wTag == wTag)
            return pTag;
    }
    return nullptr;
}

} // namespace

#if VAVEVAR_TEST_HOOKS
TIFFTAG *FindTag(TIFFSTATE *state, uint16_t wTag) { return EntryOf(state, wTag); }
#endif

int16_t ReplaceArrayTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                        const void *lpValues) {
    TIFFTAG *pOld = EntryOf(state, wTag);
    // The new entry first, after the old one, so that a failure leaves the old value in place.
    const int16_t nOld = pOld == nullptr ? -1 : static_cast<int16_t>(pOld - Tags(state));
    if (AddArrayTag(state, wTag, wType, dwCount, lpValues) != 0)
        return -1;
    if (nOld >= 0)
        RemoveEntry(state, &Tags(state)[nOld]);
    return 0;
}

int16_t SetTagValue(TIFFSTATE *state, uint16_t wTag, uint64_t qwValue) {
    TIFFTAG *pTag = EntryOf(state, wTag);
    if (pTag == nullptr)
        return -1;
    const uint32_t dwSize = TypeSize(pTag->wType);
    if (IsArray(state, pTag)) {
        const TAGVALUES *pValues = ValuesOf(state, pTag);
        if ((pTag->dwCount + 1) * dwSize > pValues->dwBytes)
            return -1;
        PutHostValue(pValues->lpValues + pTag->dwCount * dwSize, qwValue, dwSize);
        ++pTag->dwCount;
        return 0;
    }
    SetSingleValue(pTag, qwValue);
    return 0;
}

namespace {

// Bytes of the values that go before the IFD, each on a word boundary.
uint32_t ValuesBytes(const TIFFSTATE *state) {
    uint32_t dwBytes = 0;
    for (int16_t i = 0; i < state->nTags; ++i)
        if (IsArray(state, &state->lpTags[i]))
            dwBytes += WordBytes(OutOfLineBytes(state->lpTags[i], LayoutOfJob(state).dwOffset));
    return dwBytes;
}

// The entry at lpEntry in the file's byte order and form; an array's values go into its field or
// at lpBlock + *pdwAt, file position qwBlock + *pdwAt, and *pdwAt moves past them.
void PutEntry(TIFFSTATE *state, TIFFTAG *pTag, uint8_t *lpEntry, uint8_t *lpBlock, uint32_t *pdwAt,
              uint64_t qwBlock) {
    const TIFFLAYOUT &layout = LayoutOfJob(state);
    const uint16_t bIntel = state->out.bIntel;
    uint8_t *lpField = lpEntry + 4 + layout.dwOffset;
    if (IsArray(state, pTag))
        *pdwAt +=
            WordBytes(PlaceTagValues(state, pTag, lpField, lpBlock + *pdwAt, qwBlock + *pdwAt));
    else
        PutValue(lpField, pTag->qwValue, std::min(TypeSize(pTag->wType), layout.dwOffset), bIntel);
    PutValue(lpEntry, pTag->wTag, 2, bIntel);
    PutValue(lpEntry + 2, pTag->wType, 2, bIntel);
    PutValue(lpEntry + 4, pTag->dwCount, layout.dwOffset, bIntel);
}

} // namespace

int16_t WriteDirectory(TIFFSTATE *state) {
    const TIFFLAYOUT &layout = LayoutOfJob(state);
    const uint64_t qwStart = OutEnd(&state->out);
    // A zero byte first where the file ends at an odd offset: TIFF requires every value and IFD
    // to start on a word boundary.
    const uint32_t dwLead = qwStart & 1;
    const uint32_t dwIfdAt = dwLead + ValuesBytes(state);
    // The values and the IFD go out in one write: one system call for the whole directory,
    // not one for each array.
    const auto dwBytes =
        static_cast<uint32_t>(dwIfdAt + IfdBytes(layout, static_cast<uint32_t>(state->nTags)));
    auto *lpBlock = static_cast<uint8_t *>(std::calloc(1, dwBytes));
    if (lpBlock == nullptr)
        return -1;
    uint8_t *lpIfd = lpBlock + dwIfdAt;
    PutValue(lpIfd, static_cast<uint16_t>(state->nTags), layout.dwCount, state->out.bIntel);
    uint32_t dwAt = dwLead;
    for (int16_t i = 0; i < state->nTags; ++i)
        PutEntry(state, &Tags(state)[i],
                 lpIfd + layout.dwCount + layout.dwEntry * static_cast<uint32_t>(i), lpBlock, &dwAt,
                 qwStart);
    // The link that ends the IFD stays zero: the page is the last of the chain.
    const bool bOk = OutWriteBlock(&state->out, lpBlock, dwBytes);
    std::free(lpBlock);
    if (!bOk)
        return -1;
    state->out.qwIfdPos = qwStart + dwIfdAt;
    return 0;
}

uint64_t DirectoryRoom(const TIFFSTATE *state) {
    uint64_t qwValues = 1; // the lead byte, at most
    for (int16_t i = 0; i < state->nTags; ++i) {
        const uint32_t dwBytes = IsArray(state, &state->lpTags[i]) ? state->aValues[i].dwBytes : 0;
        qwValues += dwBytes > LayoutOfJob(state).dwOffset ? WordBytes(dwBytes) : 0;
    }
    return qwValues + IfdBytes(LayoutOfJob(state), static_cast<uint32_t>(state->nTags));
}

uint64_t IfdLinkPos(const TIFFSTATE *state) {
    const TIFFLAYOUT &layout = LayoutOfJob(state);
    return state->out.qwIfdPos + layout.dwCount +
           layout.dwEntry * static_cast<uint32_t>(state->nTags);
}

void FreeTagValues(TIFFSTATE *state) {
    for (int16_t i = 0; i < state->nTags; ++i) {
        TIFFTAG *pTag = &Tags(state)[i];
        if (IsArray(state, pTag)) {
            FreeValues(ValuesOf(state, pTag));
            pTag->qwValue = 0;
        }
    }
}
