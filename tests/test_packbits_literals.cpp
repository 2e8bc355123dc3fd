// PackBits literal stretches of every short length at every place in a row, against a packer
// written byte by byte: the fixed-size copy of short stretches inside a row and the exact copy
// near its end give the same packets.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/packbitsrow.h"

namespace {

using BYTES = std::vector<uint8_t>;

void PutReferenceLiterals(BYTES *out, const BYTES &row, size_t from, size_t to) {
    for (; from < to; from += 128) {
        const size_t n = std::min<size_t>(128, to - from);
        out->push_back(uint8_t(n - 1));
        out->insert(out->end(), row.begin() + long(from), row.begin() + long(from + n));
    }
}

// Every two equal neighbours start a run; runs split at 128, a single copy left over going out
// as a literal of one byte; literal stretches split at 128.
BYTES ReferencePack(const BYTES &row) {
    BYTES out;
    size_t lit = 0, i = 0;
    while (i < row.size()) {
        if (i + 1 == row.size() || row[i] != row[i + 1]) {
            ++i;
            continue;
        }
        PutReferenceLiterals(&out, row, lit, i);
        size_t j = i;
        while (j < row.size() && row[j] == row[i])
            ++j;
        for (size_t m = j - i; m > 0; m -= std::min<size_t>(m, 128)) {
            out.push_back(uint8_t(1 - std::min<size_t>(m, 128)));
            out.push_back(row[i]);
        }
        i = lit = j;
    }
    PutReferenceLiterals(&out, row, lit, row.size());
    return out;
}

TEST(PackBitsLiterals, EveryShortStretchAtEveryPlaceGivesTheReferencePackets) {
    for (size_t nRow : {40u, 61u, 200u}) {
        for (size_t nStretch = 0; nStretch <= 20; ++nStretch) {
            for (size_t at = 0; at + nStretch <= nRow; ++at) {
                // Runs of 2 and 3 around a stretch of bytes that differ from their neighbours.
                BYTES row(nRow);
                for (size_t k = 0; k < nRow; ++k)
                    row[k] = uint8_t(k / (2 + k % 7 / 4) * 3);
                for (size_t k = 0; k < nStretch; ++k)
                    row[at + k] = uint8_t(100 + k);
                SCOPED_TRACE(testing::Message() << nRow << " bytes, " << nStretch << " at " << at);
                ASSERT_EQ(PackInBound(row), ReferencePack(row));
            }
        }
    }
}

} // namespace
