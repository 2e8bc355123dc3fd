// The directory chain walked over a file's bytes, for checks that must not trust libtiff.
#include "support/tiffwalk.h"

#include <algorithm>
#include <set>

namespace {

// The file's bytes with its byte order and form: the sizes of a directory's count, an entry and
// an offset (a link, or an entry's count and value field).
struct FILEBYTES {
    const std::vector<uint8_t> &ab;
    bool bIntel = true;
    uint64_t cbCount = 2, cbEntry = 12, cbOffset = 4, qwFirst = 0;
    bool Holds(uint64_t qwAt, uint64_t qwBytes) const {
        return qwAt <= ab.size() && qwBytes <= ab.size() - qwAt;
    }
    uint64_t Get(uint64_t qwAt, uint64_t nBytes) const {
        uint64_t v = 0;
        for (uint64_t i = 0; i < nBytes; ++i)
            v = v << 8 | ab[qwAt + (bIntel ? nBytes - 1 - i : i)];
        return v;
    }
    uint64_t IfdBytes(uint64_t qwIfd) const {
        return cbCount + cbEntry * Get(qwIfd, cbCount) + cbOffset;
    }
};

// Reads the header: false for bytes that begin with none, classic (42) or BigTIFF (43, offsets
// of 8 bytes).
bool ReadForm(FILEBYTES *pFile) {
    const std::vector<uint8_t> &ab = pFile->ab;
    if (ab.size() < 8 || ab[0] != ab[1] || (ab[0] != 'I' && ab[0] != 'M'))
        return false;
    pFile->bIntel = ab[0] == 'I';
    const uint64_t wVersion = pFile->Get(2, 2);
    if (wVersion == 42) {
        pFile->qwFirst = pFile->Get(4, 4);
        return true;
    }
    if (wVersion != 43 || ab.size() < 16 || pFile->Get(4, 2) != 8 || pFile->Get(6, 2) != 0)
        return false;
    pFile->cbCount = pFile->cbOffset = 8;
    pFile->cbEntry = 20;
    pFile->qwFirst = pFile->Get(8, 8);
    return true;
}

// Bytes of one value of each TIFF type and of BigTIFF's 8-byte ones; 0 for a type neither
// defines.
uint64_t TypeBytes(uint64_t qwType) {
    static constexpr uint8_t kBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return qwType < sizeof(kBytes) ? kBytes[qwType] : 0;
}

bool WalkChain(const FILEBYTES &file, std::vector<uint64_t> *pChain) {
    std::set<uint64_t> seen;
    for (uint64_t qwIfd = file.qwFirst; qwIfd != 0;) {
        if (!seen.insert(qwIfd).second || !file.Holds(qwIfd, file.cbCount) ||
            !file.Holds(qwIfd, file.IfdBytes(qwIfd)))
            return false;
        pChain->push_back(qwIfd);
        qwIfd = file.Get(qwIfd + file.IfdBytes(qwIfd) - file.cbOffset, file.cbOffset);
    }
    return true;
}

// The entry of the tag in the directory, or 0.
uint64_t FindEntry(const FILEBYTES &file, uint64_t qwIfd, uint16_t wTag) {
    for (uint64_t i = 0, n = file.Get(qwIfd, file.cbCount); i < n; ++i) {
        const uint64_t qwEntry = qwIfd + file.cbCount + file.cbEntry * i;
        if (file.Get(qwEntry, 2) == wTag)
            return qwEntry;
    }
    return 0;
}

// Where the entry's values stand (its field, or the offset it holds) and their bytes; false
// for a type unknown or values past the end.
bool LocateValues(const FILEBYTES &file, uint64_t qwEntry, uint64_t *pqwAt, uint64_t *pqwBytes) {
    const uint64_t qwTypeBytes = TypeBytes(file.Get(qwEntry + 2, 2));
    const uint64_t qwCount = file.Get(qwEntry + 4, file.cbOffset);
    if (qwTypeBytes == 0 || qwCount > file.ab.size())
        return false;
    *pqwBytes = qwTypeBytes * qwCount;
    const uint64_t qwField = qwEntry + 4 + file.cbOffset;
    *pqwAt = *pqwBytes <= file.cbOffset ? qwField : file.Get(qwField, file.cbOffset);
    return file.Holds(*pqwAt, *pqwBytes);
}

// Adds the out-of-line values of the directory at qwIfd; false when one is unreadable.
bool WalkEntries(const FILEBYTES &file, int iIfd, uint64_t qwIfd,
                 std::vector<STOREDOFFSET> *pOffsets) {
    for (uint64_t i = 0, n = file.Get(qwIfd, file.cbCount); i < n; ++i) {
        const uint64_t qwEntry = qwIfd + file.cbCount + file.cbEntry * i;
        uint64_t qwAt = 0, qwBytes = 0;
        if (!LocateValues(file, qwEntry, &qwAt, &qwBytes))
            return false;
        if (qwBytes > file.cbOffset)
            pOffsets->push_back({iIfd, static_cast<uint16_t>(file.Get(qwEntry, 2)), qwAt});
    }
    return true;
}

} // namespace

bool IsBigTiff(const std::vector<uint8_t> &abFile) {
    FILEBYTES file{abFile};
    return ReadForm(&file) && file.cbOffset == 8;
}

bool WalkDirectoryChain(const std::vector<uint8_t> &abFile, std::vector<uint64_t> *pChain) {
    pChain->clear();
    FILEBYTES file{abFile};
    return !ReadForm(&file) || WalkChain(file, pChain);
}

bool WalkStoredOffsets(const std::vector<uint8_t> &abFile, std::vector<STOREDOFFSET> *pOffsets) {
    pOffsets->clear();
    FILEBYTES file{abFile};
    std::vector<uint64_t> chain;
    if (!ReadForm(&file))
        return false;
    const bool bWhole = WalkChain(file, &chain);
    for (size_t i = 0; i < chain.size(); ++i) {
        pOffsets->push_back({static_cast<int>(i), 0, chain[i]});
        if (!WalkEntries(file, static_cast<int>(i), chain[i], pOffsets))
            return false;
    }
    return bWhole;
}

std::vector<uint64_t> ReadTagNumbers(const std::vector<uint8_t> &abFile, uint64_t qwIfd,
                                     uint16_t wTag, uint16_t *pwType) {
    FILEBYTES file{abFile};
    std::vector<uint64_t> numbers;
    uint64_t qwEntry = 0, qwAt = 0, qwBytes = 0;
    if (!ReadForm(&file) || !file.Holds(qwIfd, file.cbCount) ||
        !file.Holds(qwIfd, file.IfdBytes(qwIfd)) || (qwEntry = FindEntry(file, qwIfd, wTag)) == 0 ||
        !LocateValues(file, qwEntry, &qwAt, &qwBytes))
        return numbers;
    const uint64_t qwTypeBytes = TypeBytes(file.Get(qwEntry + 2, 2));
    if (pwType != nullptr)
        *pwType = static_cast<uint16_t>(file.Get(qwEntry + 2, 2));
    for (uint64_t qw = 0; qw < qwBytes; qw += qwTypeBytes)
        numbers.push_back(file.Get(qwAt + qw, qwTypeBytes));
    return numbers;
}
