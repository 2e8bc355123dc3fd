// The directory chain walked over a file's bytes, for checks that must not trust libtiff.
#include "support/tiffwalk.h"

#include <set>

namespace {

// Holds adds in 64 bits, so a 32-bit offset plus a large byte count cannot wrap. Get checks no
// bounds itself; callers establish the range first.
struct FILEBYTES {
    const std::vector<uint8_t> &ab;
    bool bIntel;
    bool Holds(uint64_t qwAt, uint64_t qwBytes) const { return qwAt + qwBytes <= ab.size(); }
    uint32_t Get(uint64_t qwAt, int nBytes) const {
        // Bytes are taken from the most significant down: Intel 2A 00 is read last byte first and
        // gives 0x002A, 42.
        uint32_t v = 0;
        for (int i = 0; i < nBytes; ++i)
            v = v << 8 | ab[qwAt + static_cast<uint64_t>(bIntel ? nBytes - 1 - i : i)];
        return v;
    }
};

// Bytes of one value of each TIFF 6.0 type; 0 for a type it does not define.
uint32_t TypeBytes(uint32_t dwType) {
    static constexpr uint8_t kBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return dwType < sizeof(kBytes) ? kBytes[dwType] : 0;
}

// Adds the out-of-line values of the directory at dwIfd; false when one is unreadable.
bool WalkEntries(const FILEBYTES &file, int iIfd, uint32_t dwIfd,
                 std::vector<STOREDOFFSET> *pOffsets) {
    // The caller has already checked that the whole entry table lies in the file.
    const uint32_t nEntries = file.Get(dwIfd, 2);
    for (uint32_t i = 0; i < nEntries; ++i) {
        const uint64_t qwEntry = uint64_t{dwIfd} + 2 + 12 * i;
        const uint32_t dwTypeBytes = TypeBytes(file.Get(qwEntry + 2, 2));
        if (dwTypeBytes == 0)
            return false;
        const uint64_t qwBytes = uint64_t{dwTypeBytes} * file.Get(qwEntry + 4, 4);
        // Up to four bytes stand in the entry itself: two SHORTs stay inline, three take 6 bytes
        // and need an offset.
        if (qwBytes <= 4)
            continue;
        const uint32_t dwAt = file.Get(qwEntry + 8, 4);
        if (!file.Holds(dwAt, qwBytes))
            return false;
        pOffsets->push_back({iIfd, static_cast<uint16_t>(file.Get(qwEntry, 2)), dwAt});
    }
    return true;
}

} // namespace

bool WalkStoredOffsets(const std::vector<uint8_t> &abFile, std::vector<STOREDOFFSET> *pOffsets) {
    pOffsets->clear();
    // Eight bytes cover the header, so the reads at 2 and 4 stay in range.
    if (abFile.size() < 8 || abFile[0] != abFile[1] || (abFile[0] != 'I' && abFile[0] != 'M'))
        return false;
    const FILEBYTES file{abFile, abFile[0] == 'I'};
    if (file.Get(2, 2) != 42)
        return false;
    std::set<uint32_t> seen;
    uint32_t dwIfd = file.Get(4, 4);
    for (int iIfd = 0; dwIfd != 0; ++iIfd) {
        // A repeated offset means a loop; the entry count must be readable before it sizes the
        // directory.
        if (!seen.insert(dwIfd).second || !file.Holds(dwIfd, 2))
            return false;
        // Count, entries and next-directory link: 11 entries give 2 + 132 + 4 = 138 bytes.
        const uint64_t qwIfdBytes = 2 + 12 * uint64_t{file.Get(dwIfd, 2)} + 4;
        if (!file.Holds(dwIfd, qwIfdBytes))
            return false;
        pOffsets->push_back({iIfd, 0, dwIfd});
        if (!WalkEntries(file, iIfd, dwIfd, pOffsets))
            return false;
        dwIfd = file.Get(dwIfd + qwIfdBytes - 4, 4);
    }
    return true;
}
