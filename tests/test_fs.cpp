// The toolkit's file-system routines on a temporary directory tree: the directory search, the
// current directory, deleting, loading a library from its own directory, and long writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "support/jobs.h"
#include "vavevar.h"

namespace {

namespace fs = std::filesystem;

// The search tables start from this value for a plain file and OR in the read-only or hidden bit
// where the file has it.
constexpr uint8_t kNormal = VAVEVAR_FA_ARCHIVE;
constexpr uint8_t kDir = VAVEVAR_FA_DIRECTORY;

// ALPHA.TXT's time of last write, in local time: 2021-03-04 05:06:08.
constexpr uint16_t kAlphaTime = 5 << 11 | 6 << 5 | 8 / 2;
// A DOS date keeps the year since 1980 above bit 9, the month above bit 5 and the day below: 41 <<
// 9 is 20992, plus 96 for March and 4 for the day, giving 21092. The time above stores seconds
// halved, so an odd second could not be compared exactly.
constexpr uint16_t kAlphaDate = (2021 - 1980) << 9 | 3 << 5 | 4;

// The DOS form of a host path: a drive letter and backslashes.
std::string DosPath(const std::string &sHost) {
    // An absolute path such as /tmp/a/B.TXT becomes C:\tmp\a\B.TXT.
    std::string s = "C:" + sHost;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Asks the system directly, so the tests of FsChangeDir do not depend on FsGetCurDir. A failed
// call gives an empty string, which equals no expected path.
std::string CurrentDir() {
    char sz[PATH_MAX];
    return ::getcwd(sz, sizeof sz) == nullptr ? std::string() : std::string(sz);
}

// The iterator's own descriptor on /proc/self/fd is counted too. Only the difference between two
// calls means anything, since both include it.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A relative path lands in the current directory, so callers must be in the tree first. A failed
// ASSERT returns from this helper only: the test is marked failed, but the caller goes on. A size
// of 0 passes, as writing nothing returns 0.
void WriteFile(const std::string &sPath, size_t cb) {
    int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << sPath;
    std::string s(cb, 'x');
    ASSERT_EQ(::write(fd, s.data(), cb), static_cast<ssize_t>(cb));
    ::close(fd);
}

// A fresh tree in a temporary directory, which is made current; the previous current
// directory is restored and the tree removed afterwards.
//   ALPHA.TXT      10 bytes, written 2021-03-04 05:06:08
//   beta.txt       3 bytes, read-only (no owner write permission)
//   GAMMA.DAT      empty
//   NOEXT          5 bytes, no extension
//   .hidden        hidden
//   TWELVECH.ARS   a name of exactly 12 characters
//   THIRTEEN.CHRS  a name too long for the record
//   SUBDIR/        a directory, holding inner.txt
class FsTree : public testing::Test {
  protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/vavevar-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(szTemplate), nullptr);
        // Symbolic links are resolved here because getcwd reports the resolved path; otherwise
        // comparing CurrentDir with sRoot would fail wherever the temporary directory is reached
        // through a link.
        sRoot = fs::canonical(szTemplate).string();
        // Must come before the chdir below, while "." still means the old directory.
        fdPrevious = ::open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::chdir(sRoot.c_str()), 0);
        WriteFile("ALPHA.TXT", 10);
        WriteFile("beta.txt", 3);
        WriteFile("GAMMA.DAT", 0);
        WriteFile("NOEXT", 5);
        WriteFile(".hidden", 1);
        WriteFile("TWELVECH.ARS", 2);
        WriteFile("THIRTEEN.CHRS", 2);
        ASSERT_EQ(::mkdir("SUBDIR", 0755), 0);
        WriteFile("SUBDIR/inner.txt", 4);
        // WriteFile creates the file with owner write permission, so the permission is taken away
        // only once the contents are in place.
        ASSERT_EQ(::chmod("beta.txt", 0444), 0);
        struct tm tmWrite {};
        // Years count from 1900 and months from 0, so 121 and 2 mean March 2021. The -1 lets
        // mktime work out whether daylight saving applies, so that converting back to local time
        // gives 05:06:08 again.
        tmWrite.tm_year = 121, tmWrite.tm_mon = 2, tmWrite.tm_mday = 4;
        tmWrite.tm_hour = 5, tmWrite.tm_min = 6, tmWrite.tm_sec = 8, tmWrite.tm_isdst = -1;
        // The first entry is the access time and the second the time of last write. This has to
        // follow the writing of ALPHA.TXT, which would set the time to now.
        const timespec aTimes[2] = {{std::mktime(&tmWrite), 0}, {std::mktime(&tmWrite), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, "ALPHA.TXT", aTimes, 0), 0);
    }
    // Runs even when SetUp stopped early, hence the test for a descriptor that was never opened.
    // The old directory is restored before the tree goes, so the process is not left in a deleted
    // directory. The read-only beta.txt does not hinder removal, which depends on the permissions
    // of its folder.
    void TearDown() override {
        if (fdPrevious >= 0) {
            EXPECT_EQ(::fchdir(fdPrevious), 0);
            ::close(fdPrevious);
        }
        std::error_code ec;
        fs::remove_all(sRoot, ec);
    }
    std::string Host(const char *lpszRelative) const { return sRoot + "/" + lpszRelative; }

    std::string sRoot;
    int fdPrevious = -1;
};

using Found = std::vector<std::pair<std::string, uint8_t>>;

// Runs a whole search: the first result, and every name found until the search ends.
uint16_t Search(const std::string &sPattern, uint16_t wAttrib, Found *lpFound) {
    FINDRECORD record;
    uint16_t wResult = FsFindFirst(sPattern.c_str(), wAttrib, &record);
    // Any nonzero result ends the loop, and only the first call's result is returned. When the
    // first call fails, lpFound stays as it was.
    for (uint16_t w = wResult; w == 0; w = FsFindNext(&record))
        lpFound->emplace_back(record.szName, record.bAttrib);
    return wResult;
}

// The found names are compared as an ordered list, so a case fixes the order of results as well:
// byte order, with the dot of .hidden before capitals and capitals before small letters, which
// puts beta.txt last.
struct SearchCase {
    const char *lpszPattern;
    uint16_t wAttrib;
    uint16_t wResult;
    Found found;
};

// The attribute argument adds directories or hidden files to the ordinary ones and never narrows
// the result; read-only files appear without being asked for. Matching ignores case, and "*.*"
// also takes names without an extension. A folder that exists but holds no match gives
// FILE_NOT_FOUND, while a folder that is missing, or is really a file, gives PATH_NOT_FOUND.
const SearchCase kSearchCases[] = {
    {"*.TXT", 0, 0, {{"ALPHA.TXT", kNormal}, {"beta.txt", kNormal | VAVEVAR_FA_READONLY}}},
    {"*.*",
     0,
     0,
     {{"ALPHA.TXT", kNormal},
      {"GAMMA.DAT", kNormal},
      {"NOEXT", kNormal},
      {"TWELVECH.ARS", kNormal},
      {"beta.txt", kNormal | VAVEVAR_FA_READONLY}}},
    {"*.*",
     VAVEVAR_FA_DIRECTORY,
     0,
     {{"ALPHA.TXT", kNormal},
      {"GAMMA.DAT", kNormal},
      {"NOEXT", kNormal},
      {"SUBDIR", kDir},
      {"TWELVECH.ARS", kNormal},
      {"beta.txt", kNormal | VAVEVAR_FA_READONLY}}},
    {"*",
     VAVEVAR_FA_DIRECTORY | VAVEVAR_FA_HIDDEN,
     0,
     {{".hidden", kNormal | VAVEVAR_FA_HIDDEN},
      {"ALPHA.TXT", kNormal},
      {"GAMMA.DAT", kNormal},
      {"NOEXT", kNormal},
      {"SUBDIR", kDir},
      {"TWELVECH.ARS", kNormal},
      {"beta.txt", kNormal | VAVEVAR_FA_READONLY}}},
    {"?AMMA.*", 0, 0, {{"GAMMA.DAT", kNormal}}},
    {"noext.*", 0, 0, {{"NOEXT", kNormal}}},
    {"alpha.txt", 0, 0, {{"ALPHA.TXT", kNormal}}},
    {"SUBDIR\\*.*", 0, 0, {{"inner.txt", kNormal}}},
    {"C:SUBDIR/I*", 0, 0, {{"inner.txt", kNormal}}},
    {"SUBDIR", VAVEVAR_FA_DIRECTORY, 0, {{"SUBDIR", kDir}}},
    {"SUBDIR", 0, VAVEVAR_FS_FILE_NOT_FOUND, {}},
    {"THIRTEEN.*", 0, VAVEVAR_FS_FILE_NOT_FOUND, {}},
    {"*.XYZ", 0, VAVEVAR_FS_FILE_NOT_FOUND, {}},
    {"SUBDIR\\", 0, VAVEVAR_FS_FILE_NOT_FOUND, {}},
    {"NOSUCH\\*.*", 0, VAVEVAR_FS_PATH_NOT_FOUND, {}},
    {"ALPHA.TXT\\*.*", 0, VAVEVAR_FS_PATH_NOT_FOUND, {}},
};

class FsSearch : public FsTree, public testing::WithParamInterface<SearchCase> {};

TEST_P(FsSearch, FindsTheMatchingNamesWithTheirAttributes) {
    const SearchCase &c = GetParam();
    Found found;
    EXPECT_EQ(Search(c.lpszPattern, c.wAttrib, &found), c.wResult);
    EXPECT_EQ(found, c.found);
}

INSTANTIATE_TEST_SUITE_P(Patterns, FsSearch, testing::ValuesIn(kSearchCases));

TEST_F(FsTree, SearchByFullDosPath) {
    Found found;
    EXPECT_EQ(Search(DosPath(Host("*.TXT")), 0, &found), 0);
    EXPECT_EQ(found, (Found{{"ALPHA.TXT", kNormal}, {"beta.txt", kNormal | VAVEVAR_FA_READONLY}}));
}

TEST_F(FsTree, FindRecordFields) {
    uint8_t abArea[64];
    // The area is larger than the record and filled with a marker, so that any byte written beyond
    // the record shows up in the loop below.
    std::memset(abArea, 0xAA, sizeof abArea);
    ASSERT_EQ(FsFindFirst("ALPHA.*", 0, abArea), 0);
    FINDRECORD record;
    std::memcpy(&record, abArea, sizeof record);
    EXPECT_EQ(record.bAttrib, kNormal);
    // The braces pass a copy: EXPECT_EQ takes its arguments by reference, and a reference cannot
    // bind to a misaligned field of a packed record.
    EXPECT_EQ(uint16_t{record.wTime}, kAlphaTime);
    EXPECT_EQ(uint16_t{record.wDate}, kAlphaDate);
    EXPECT_EQ(uint32_t{record.dwSize}, 10u);
    // All 13 bytes are compared, not just the text: nine characters of name and four zeros, so no
    // leftover bytes may follow the name.
    EXPECT_EQ(std::string(record.szName, sizeof record.szName),
              std::string("ALPHA.TXT\0\0\0\0", sizeof record.szName));
    for (size_t i = sizeof(FINDRECORD); i < sizeof abArea; ++i)
        EXPECT_EQ(abArea[i], 0xAA) << "byte " << i << " written past the record";
    // The search goes on from the caller's area, not from the copy made above.
    EXPECT_EQ(FsFindNext(abArea), VAVEVAR_FS_NO_MORE_FILES);
}

// Times of last write that DOS dates cannot hold are held at the ends of their range.
TEST_F(FsTree, WriteTimesOutsideTheDosRangeAreClamped) {
    struct Clamp {
        time_t tWrite;
        uint16_t wTime;
        uint16_t wDate;
    };
    // Both moments lie years outside the range 1980 to 2107, so the local time zone cannot change
    // the outcome. In the upper case 127 is 2107 - 1980, the largest year seven bits can hold, and
    // 29 stands for 58 seconds.
    const Clamp kCases[] = {
        {86400, 0, 1 << 5 | 1},                                         // 1970: 1980-01-01 00:00
        {7258118400, 23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31}, // 2200: 2107-12-31 23:59:58
    };
    for (const Clamp &c : kCases) {
        const timespec aTimes[2] = {{c.tWrite, 0}, {c.tWrite, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, "GAMMA.DAT", aTimes, 0), 0);
        FINDRECORD record;
        ASSERT_EQ(FsFindFirst("GAMMA.DAT", 0, &record), 0);
        EXPECT_EQ(uint16_t{record.wTime}, c.wTime) << c.tWrite;
        EXPECT_EQ(uint16_t{record.wDate}, c.wDate) << c.tWrite;
        EXPECT_EQ(FsFindNext(&record), VAVEVAR_FS_NO_MORE_FILES);
    }
}

TEST_F(FsTree, NameOfTwelveCharactersFillsTheRecordExactly) {
    uint8_t abArea[64];
    std::memset(abArea, 0xAA, sizeof abArea);
    // THIRTEEN.CHRS also matches and sorts before TWELVECH.ARS, so this first result shows too
    // that a name of 13 characters is passed over.
    ASSERT_EQ(FsFindFirst("T*", 0, abArea), 0);
    // The name field starts at offset 30. Twelve characters fill bytes 30 to 41, the terminating
    // zero is byte 42, and byte 43 is the first one past the record.
    EXPECT_STREQ(reinterpret_cast<const char *>(abArea + 30), "TWELVECH.ARS");
    EXPECT_EQ(abArea[42], 0);
    EXPECT_EQ(abArea[43], 0xAA);
}

TEST_F(FsTree, EndedSearchStaysEndedAndKeepsNothing) {
    FINDRECORD record;
    ASSERT_EQ(FsFindFirst("GAMMA.DAT", 0, &record), 0);
    EXPECT_EQ(FsFindNext(&record), VAVEVAR_FS_NO_MORE_FILES);
    EXPECT_EQ(FsFindNext(&record), VAVEVAR_FS_NO_MORE_FILES);
    // Once a search has ended, its reserved bytes must be all zero, so the record no longer refers
    // to any search.
    const uint8_t abZero[sizeof record.abReserved] = {};
    EXPECT_EQ(std::memcmp(record.abReserved, abZero, sizeof abZero), 0);

    // A zeroed record that FsFindFirst never filled must answer just like an ended search.
    FINDRECORD blank{};
    EXPECT_EQ(FsFindNext(&blank), VAVEVAR_FS_NO_MORE_FILES);
}

// Many more searches than the routines can hold at once, finished or abandoned: each works,
// and no directory stays open.
TEST_F(FsTree, SearchesLeaveNoDescriptorBehind) {
    // Taken after SetUp, so the descriptor held for the previous directory is in both counts.
    size_t nBefore = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        Found found;
        ASSERT_EQ(Search("*.TXT", 0, &found), 0);
        ASSERT_EQ(found.size(), 2u);
    }
    // None of these 40 searches is carried to its end. The oldest is given up to make room and
    // then reports no more files, while the newest still moves on from ALPHA.TXT to GAMMA.DAT.
    std::vector<FINDRECORD> abandoned(40);
    for (FINDRECORD &record : abandoned)
        ASSERT_EQ(FsFindFirst("*.*", 0, &record), 0);
    // Checked while unfinished searches are still held, so a directory may not stay open between
    // two calls.
    EXPECT_EQ(OpenDescriptors(), nBefore);
    EXPECT_EQ(FsFindNext(&abandoned.front()), VAVEVAR_FS_NO_MORE_FILES);
    EXPECT_EQ(FsFindNext(&abandoned.back()), 0);
    EXPECT_STREQ(abandoned.back().szName, "GAMMA.DAT");
    Found found;
    EXPECT_EQ(Search("*.DAT", 0, &found), 0);
    EXPECT_EQ(found, (Found{{"GAMMA.DAT", kNormal}}));
}

TEST_F(FsTree, InterleavedSearchesKeepTheirOwnPlace) {
    // The two searches advance in turn over the same directory. The text search even ends before
    // the last step, and the other must still go from GAMMA.DAT to NOEXT.
    FINDRECORD text, all;
    ASSERT_EQ(FsFindFirst("*.TXT", 0, &text), 0);
    ASSERT_EQ(FsFindFirst("*.*", 0, &all), 0);
    EXPECT_STREQ(text.szName, "ALPHA.TXT");
    EXPECT_STREQ(all.szName, "ALPHA.TXT");
    ASSERT_EQ(FsFindNext(&all), 0);
    EXPECT_STREQ(all.szName, "GAMMA.DAT");
    ASSERT_EQ(FsFindNext(&text), 0);
    EXPECT_STREQ(text.szName, "beta.txt");
    EXPECT_EQ(FsFindNext(&text), VAVEVAR_FS_NO_MORE_FILES);
    ASSERT_EQ(FsFindNext(&all), 0);
    EXPECT_STREQ(all.szName, "NOEXT");
}

TEST_F(FsTree, SearchGoesOnWhereItBeganAfterADirectoryChange) {
    FINDRECORD record;
    ASSERT_EQ(FsFindFirst("*.*", 0, &record), 0);
    // SUBDIR holds only inner.txt. If the relative pattern were resolved again at the next call,
    // GAMMA.DAT could not be found.
    ASSERT_EQ(::chdir("SUBDIR"), 0);
    ASSERT_EQ(FsFindNext(&record), 0);
    EXPECT_STREQ(record.szName, "GAMMA.DAT");
}

TEST_F(FsTree, GetCurDirPadsOrCuts) {
    ASSERT_EQ(::chdir("SUBDIR"), 0);
    // The routine gives the path without a drive letter or leading backslash: /tmp/x/SUBDIR is
    // expected as tmp\x\SUBDIR.
    std::string sExpected = Host("SUBDIR").substr(1);
    std::replace(sExpected.begin(), sExpected.end(), '/', '\\');
    const size_t cb = sExpected.size();
    // The three sizes cover padding with five zeros, an exact fit with no terminating zero, and a
    // cut to the first three characters. The buffer has one byte more than the routine is told of,
    // to catch a write past the end.
    for (size_t n : {cb + 5, cb, size_t{3}}) {
        std::vector<char> dest(n + 1, '#');
        EXPECT_EQ(FsGetCurDir(dest.data(), static_cast<uint16_t>(n)), dest.data());
        std::string sWant =
            sExpected.substr(0, std::min(n, cb)) + std::string(n - std::min(n, cb), '\0');
        EXPECT_EQ(std::string(dest.data(), n), sWant) << "n = " << n;
        EXPECT_EQ(dest[n], '#') << "written past n = " << n;
    }
}

TEST_F(FsTree, GetCurDirAtTheRootIsEmpty) {
    ASSERT_EQ(::chdir("/"), 0);
    char sz[9];
    std::memset(sz, '#', sizeof sz);
    // With its leading slash dropped, the root leaves no characters, so all eight bytes must be
    // zero.
    FsGetCurDir(sz, 8);
    EXPECT_EQ(std::string(sz, 8), std::string(8, '\0'));
    EXPECT_EQ(sz[8], '#');
}

TEST_F(FsTree, ChangeDir) {
    EXPECT_EQ(FsChangeDir("SUBDIR"), 0);
    EXPECT_EQ(CurrentDir(), Host("SUBDIR"));
    EXPECT_EQ(FsChangeDir(DosPath(sRoot).c_str()), 0);
    EXPECT_EQ(CurrentDir(), sRoot);
    // The steps build on one another: this relative path works only because the call before
    // returned to the root of the tree, and the failing ones below start from SUBDIR.
    EXPECT_EQ(FsChangeDir("C:SUBDIR\\..\\SUBDIR"), 0);
    EXPECT_EQ(CurrentDir(), Host("SUBDIR"));
    EXPECT_EQ(FsChangeDir("..\\NOSUCH"), VAVEVAR_FS_PATH_NOT_FOUND);
    EXPECT_EQ(FsChangeDir("..\\ALPHA.TXT"), VAVEVAR_FS_PATH_NOT_FOUND);
    EXPECT_EQ(FsChangeDir(nullptr), VAVEVAR_FS_PATH_NOT_FOUND);
    // Three failed changes in a row must have left the directory alone.
    EXPECT_EQ(CurrentDir(), Host("SUBDIR"));
}

// The current directory is the process's: a change on one thread holds for every other.
TEST_F(FsTree, ChangeDirOnAnotherThreadHoldsForThisOne) {
    // Starts at a value that is not success, so a result that was never stored cannot pass. The
    // join below makes the thread's write visible here, so no atomic is needed.
    uint16_t wResult = 0xFFFF;
    std::thread changer([&wResult] { wResult = FsChangeDir("SUBDIR"); });
    changer.join();
    EXPECT_EQ(wResult, 0);
    EXPECT_EQ(CurrentDir(), Host("SUBDIR"));
}

struct DeleteCase {
    const char *lpszPath; // relative to the tree or from the root, DOS form
    uint16_t wResult;
    bool bStillThere; // whether a name of that path exists afterwards
};

// The system itself would let beta.txt be unlinked, since that depends on the folder's
// permissions. The refusal must therefore come from the routine heeding the read-only attribute,
// as DOS does.
const DeleteCase kDeleteCases[] = {
    {"GAMMA.DAT", 0, false},
    {"SUBDIR\\inner.txt", 0, false},
    {"MISSING.TXT", VAVEVAR_FS_FILE_NOT_FOUND, false},
    // The root is the folder that would hold it, though its name has no slash left once cut.
    {"\\no-such-file-xyz", VAVEVAR_FS_FILE_NOT_FOUND, false},
    {"NOSUCH\\FILE.TXT", VAVEVAR_FS_PATH_NOT_FOUND, false},
    {"ALPHA.TXT\\X", VAVEVAR_FS_PATH_NOT_FOUND, false},
    {"beta.txt", VAVEVAR_FS_ACCESS_DENIED, true},
    {"SUBDIR", VAVEVAR_FS_ACCESS_DENIED, true},
};

class FsDelete : public FsTree, public testing::WithParamInterface<DeleteCase> {};

TEST_P(FsDelete, ResultAndWhatRemains) {
    const DeleteCase &c = GetParam();
    std::string sHost = c.lpszPath;
    std::replace(sHost.begin(), sHost.end(), '\\', '/');
    EXPECT_EQ(FsDeleteFile(c.lpszPath), c.wResult);
    struct stat st;
    // A name that cannot be reached, such as one below a plain file, also counts as gone.
    EXPECT_EQ(::lstat(sHost.c_str(), &st) == 0, c.bStillThere);
}

INSTANTIATE_TEST_SUITE_P(Paths, FsDelete, testing::ValuesIn(kDeleteCases));

TEST_F(FsTree, DeleteByFullDosPath) {
    EXPECT_EQ(FsDeleteFile(DosPath(Host("NOEXT")).c_str()), 0);
    EXPECT_FALSE(fs::exists(Host("NOEXT")));
}

// What the probe library noted while it loaded: the directory current for its loading thread
// ("ProbeLoadDir"), or for the process's first thread ("ProbeProcessDir").
std::string ProbeNote(const std::string &sLibrary, const char *lpszNote = "ProbeLoadDir") {
    // RTLD_NOLOAD returns a handle only if the library is already in memory, so asking for the
    // note cannot itself cause a load. It still adds a reference, which the dlclose below gives
    // back.
    void *lpModule = ::dlopen(sLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lpModule, nullptr) << sLibrary << " is not loaded";
    if (lpModule == nullptr)
        return {};
    auto lpfn = reinterpret_cast<const char *(*)()>(::dlsym(lpModule, lpszNote));
    // The text is copied before the handle is closed, because the pointer may lead into the
    // library's own memory.
    std::string s = lpfn == nullptr ? std::string() : std::string(lpfn());
    ::dlclose(lpModule);
    return s;
}

class FsLoad : public FsTree {
  protected:
    // The base must run first, as it creates the tree and makes it current for the relative mkdir.
    // LIBS is added only here, so the search tables need not list it.
    void SetUp() override {
        FsTree::SetUp();
        ASSERT_EQ(::mkdir("LIBS", 0755), 0);
    }
    // Each test loads a copy of its own. The loader sees it as a separate library, so the notes
    // come from this load and not from an earlier one.
    std::string CopyProbe(const char *lpszName) {
        std::string sPath = Host("LIBS/") + lpszName;
        fs::copy_file(VAVEVAR_PROBE_PATH, sPath);
        return sPath;
    }
};

TEST_F(FsLoad, LibraryDirectoryIsCurrentDuringTheLoadOnly) {
    std::string sLibrary = CopyProbe("PROBE.SO");
    // Moving to SUBDIR makes the library's folder, the current directory and the root of the tree
    // three different paths, so each check below can tell them apart.
    ASSERT_EQ(::chdir("SUBDIR"), 0);
    uint16_t hModule = FsLoadLibrary(DosPath(sLibrary).c_str());
    // Results below 32 are error codes, as with the Windows LoadLibrary.
    EXPECT_GE(hModule, 32);
    EXPECT_TRUE(MemIsLive(hModule, MEM_MODULE));
    EXPECT_EQ(CurrentDir(), Host("SUBDIR"));
    EXPECT_EQ(ProbeNote(sLibrary), Host("LIBS"));
    // The test runs on the process's first thread, whose directory every other thread shares.
    EXPECT_EQ(ProbeNote(sLibrary, "ProbeProcessDir"), Host("SUBDIR"));
}

// Jobs begun with relative names on one thread while another thread loads a library from its
// folder: every job's file is made in the current directory, none in the library's.
TEST_F(FsLoad, JobsOnAnotherThreadKeepTheirDirectory) {
    const std::string sLibrary = DosPath(CopyProbe("PROBE.SO"));
    const TESTIMAGE img =
        MakeImage(8, 4, 8, [](int32_t x, int32_t y) { return static_cast<uint32_t>(x + y); });
    auto jobName = [](int i) { return "JOB" + std::to_string(i) + ".TIF"; };
    // Shared by both threads, so it must be atomic for the loader to see the change and stop.
    std::atomic<bool> bDone{false};
    std::thread loader([&] {
        while (!bDone) {
            uint16_t hModule = FsLoadLibrary(sLibrary.c_str());
            EXPECT_GE(hModule, 32);
            MemFree(hModule);
        }
    });
    constexpr int kJobs = 300;
    BindTestHost();
    // EXPECT rather than ASSERT, because an ASSERT would leave the test before the join, and
    // destroying a thread that is still joinable ends the whole program.
    for (int i = 0; i < kJobs; ++i)
        EXPECT_EQ(WriteImage(jobName(i), img, 0), 1) << i;
    bDone = true;
    loader.join();
    for (int i = 0; i < kJobs; ++i)
        EXPECT_TRUE(fs::is_regular_file(Host(jobName(i).c_str()))) << i;
    // A job whose relative name was resolved during a load in the wrong directory would have left
    // its file here, beside the probe.
    std::vector<std::string> libsHeld;
    for (const auto &entry : fs::directory_iterator(Host("LIBS")))
        libsHeld.push_back(entry.path().filename().string());
    EXPECT_EQ(libsHeld, std::vector<std::string>{"PROBE.SO"});
}

TEST_F(FsLoad, RelativePath) {
    std::string sLibrary = CopyProbe("RELATIVE.SO");
    EXPECT_GE(FsLoadLibrary("LIBS\\RELATIVE.SO"), 32);
    EXPECT_EQ(CurrentDir(), sRoot);
    EXPECT_EQ(ProbeNote(sLibrary), Host("LIBS"));
}

// Memory handles can be small numbers; a module handle must still never read as an error.
TEST_F(FsLoad, ModuleHandleIsNeverBelow32) {
    std::string sLibrary = CopyProbe("SMALL.SO");
    uint16_t h;
    // Each block is freed at once, so the loop relies on handles moving on through the numbers
    // instead of being reused. It stops at 0xFFFF, or at 0 when none is given, and the next
    // allocation should then start again from the small ones.
    do {
        h = MemAlloc(0, MEM_DATA);
        MemFree(h);
    } while (h != 0 && h != 0xFFFF);
    h = MemAlloc(0, MEM_DATA);
    // Checks the setup itself: without a small handle next in line, the load below would pass
    // without proving anything.
    EXPECT_LT(h, 32) << "the memory layer no longer hands out small handles here";
    MemFree(h);
    uint16_t hModule = FsLoadLibrary(DosPath(sLibrary).c_str());
    EXPECT_GE(hModule, 32);
    EXPECT_TRUE(MemIsLive(hModule, MEM_MODULE));
}

struct LoadFailure {
    const char *lpszPath; // relative to the tree or from the root, DOS form
    uint16_t wResult;
};

class FsLoadFailure : public FsLoad, public testing::WithParamInterface<LoadFailure> {};

TEST_P(FsLoadFailure, ErrorBelow32AndDirectoryKept) {
    // Twenty bytes of text under a library's name: the file exists but cannot be loaded, and the
    // expected result is the same as for a missing file.
    WriteFile(Host("LIBS/TEXT.SO"), 20);
    ASSERT_EQ(::chdir("SUBDIR"), 0);
    EXPECT_EQ(FsLoadLibrary(DosPath(Host(GetParam().lpszPath)).c_str()), GetParam().wResult);
    EXPECT_EQ(CurrentDir(), Host("SUBDIR"));
}

INSTANTIATE_TEST_SUITE_P(Paths, FsLoadFailure,
                         testing::Values(LoadFailure{"LIBS/MISSING.SO", VAVEVAR_FS_FILE_NOT_FOUND},
                                         LoadFailure{"LIBS/TEXT.SO", VAVEVAR_FS_FILE_NOT_FOUND},
                                         LoadFailure{"NOSUCH/PROBE.SO",
                                                     VAVEVAR_FS_PATH_NOT_FOUND}));

// The quotient breaks the 256-byte cycle that i * 7 alone would have: byte 0 is 0, byte 256 is 1
// and byte 8096 is 128. A piece sent twice or out of order therefore shows up in the comparison.
std::vector<uint8_t> Pattern(size_t cb) {
    std::vector<uint8_t> bytes(cb);
    for (size_t i = 0; i < cb; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

struct WriteCase {
    uint32_t dwCount;
    std::vector<size_t> pieces;
};

class FsWrite : public testing::TestWithParam<WriteCase> {};

// A sequenced-packet socket keeps every write apart, so the reader sees each piece.
TEST_P(FsWrite, InPiecesOfAtMost8096) {
    const WriteCase &c = GetParam();
    int afd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, afd), 0);
    std::vector<uint8_t> data = Pattern(c.dwCount);
    // Everything is written before anything is read, so the count has to fit in the socket's
    // buffer; a much larger case would block here.
    EXPECT_EQ(FsWriteHuge(static_cast<uint16_t>(afd[0]), data.data(), c.dwCount), c.dwCount);
    std::vector<size_t> pieces;
    std::vector<uint8_t> received;
    // Larger than any piece expected, since a packet longer than the buffer would be cut and its
    // size misread.
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // Both ends are still open, so a waiting read would hang after the last piece.
        // MSG_DONTWAIT makes it fail instead, which ends the loop.
        ssize_t n = ::recv(afd[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        pieces.push_back(static_cast<size_t>(n));
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(received, data);
    ::close(afd[0]);
    ::close(afd[1]);
}

INSTANTIATE_TEST_SUITE_P(Counts, FsWrite,
                         testing::Values(WriteCase{0, {}}, WriteCase{1, {1}},
                                         WriteCase{8096, {8096}}, WriteCase{8097, {8096, 1}},
                                         WriteCase{20000, {8096, 8096, 3808}}));

// A pipe that cannot take everything: the total says how much went out, and that much did.
TEST(FsWriteShort, TotalCountsWhatWasWritten) {
    int afd[2];
    // Nobody reads while the data goes out, so a blocking pipe would wait for ever once full.
    ASSERT_EQ(::pipe2(afd, O_NONBLOCK), 0);
    // Two pieces of 8096 make 16192 and leave 192 bytes, but the way the kernel packs data into
    // pages decides whether part of a third fits. The checks below therefore give bounds and not
    // an exact total.
    ASSERT_GT(::fcntl(afd[1], F_SETPIPE_SZ, 16384), 0);
    std::vector<uint8_t> data = Pattern(100000);
    uint32_t dwWritten = FsWriteHuge(static_cast<uint16_t>(afd[1]), data.data(), 100000);
    EXPECT_GE(dwWritten, 8096u);
    EXPECT_LT(dwWritten, 100000u);
    std::vector<uint8_t> received(100000);
    // The buffer can hold more than the pipe does, so one read takes everything that was written.
    ssize_t n = ::read(afd[0], received.data(), received.size());
    ASSERT_EQ(n, static_cast<ssize_t>(dwWritten));
    received.resize(static_cast<size_t>(n));
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
    ::close(afd[0]);
    ::close(afd[1]);
}

TEST(FsWriteShort, FailedWriteCountsNothing) {
    // Writing to a descriptor opened for reading fails at the first piece, so the total must be 0
    // and not an error value or the size asked for.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data = Pattern(20000);
    EXPECT_EQ(FsWriteHuge(static_cast<uint16_t>(fd), data.data(), 20000), 0u);
    ::close(fd);
}

} // namespace
