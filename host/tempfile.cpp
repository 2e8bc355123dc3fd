// Temporary files: nameless (O_TMPFILE) where the file system allows it, so that nothing of a
// run can be left behind; elsewhere hidden names of a shape that no output takes, short
// enough for any output name, each held under a run lock so that a later run can tell the
// leftovers of dead runs from files in use.
#include "host/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/lock.h"

namespace {

constexpr char kSuffix[] = ".vavevar-";
constexpr size_t kRandomChars = 6;
constexpr int kNameTries = 100;

struct Place {
    std::string dir;  // as open() takes it
    std::string base; // the name in it
};

Place SplitTarget(const std::string &target) {
    size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return {".", target};
    return {slash == 0 ? "/" : target.substr(0, slash), target.substr(slash + 1)};
}

std::string InDir(const Place &place, const std::string &name) {
    return place.dir == "/" ? "/" + name : place.dir + "/" + name;
}

// "." + base + ".vavevar-" + six random characters, the base cut (at a character boundary of
// UTF-8) so that the whole stays within NAME_MAX.
std::string TempPrefix(const std::string &base) {
    size_t room = NAME_MAX - 1 - (sizeof kSuffix - 1) - kRandomChars;
    size_t len = std::min(base.size(), room);
    while (len > 0 && len < base.size() && (static_cast<unsigned char>(base[len]) & 0xC0) == 0x80)
        --len;
    std::string prefix = ".";
    prefix.append(base, 0, len);
    prefix += kSuffix;
    return prefix;
}

bool IsTempOf(const char *name, const std::string &prefix) {
    if (std::strlen(name) != prefix.size() + kRandomChars ||
        prefix.compare(0, prefix.size(), name, prefix.size()) != 0)
        return false;
    for (const char *p = name + prefix.size(); *p != '\0'; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

std::string RandomName(const std::string &prefix) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits)
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<uint64_t>(getpid()) << 40;
    std::string name = prefix;
    for (size_t i = 0; i < kRandomChars; ++i, bits /= sizeof kChars - 1)
        name += kChars[bits % (sizeof kChars - 1)];
    return name;
}

// A leftover is removed only while this run holds a lock that its living owner would hold,
// and only while the name is still that file's.
void RemoveIfDead(int dirFd, const char *name) {
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat held {
    }, named{};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
        HostTryLock(fd, F_RDLCK, kHostRunByte, 1) &&
        fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && HostSameFile(held, named))
        unlinkat(dirFd, name, 0);
    close(fd);
}

// Takes the new temporary file's run lock. A run that is cleaning up may have opened the file
// in the instant since it was made, and then removes it: the name is then no longer this file's.
// Where the file system has no locks, no run takes the file for a leftover either.
bool HoldTemp(int fd, const std::string &path) {
    struct stat held {
    }, named{};
    bool locked = HostTryLock(fd, F_WRLCK, kHostRunByte, 1) || (errno != EAGAIN && errno != EACCES);
    return locked && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
           HostSameFile(held, named);
}

std::string CannotCreate(const Place &place) {
    return "cannot create a file in " + place.dir + ": " + std::strerror(errno);
}

bool MakeNamedTemp(HostOutput &out, const Place &place, std::string &why) {
    const std::string prefix = TempPrefix(place.base);
    for (int tries = 0; tries < kNameTries; ++tries) {
        std::string path = InDir(place, RandomName(prefix));
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            why = CannotCreate(place);
            return false;
        }
        if (HoldTemp(fd, path)) {
            out.fd = fd;
            out.file = out.temp = path;
            return true;
        }
        close(fd); // the run that cleans up removes it
    }
    why = "cannot find a free name for a file in " + place.dir;
    return false;
}

std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A nameless file, which the filter opens through /proc; false with out untouched when the
// file system or a missing /proc does not allow it, or with why set on a real failure.
bool MakeNamelessTemp(HostOutput &out, const Place &place, std::string &why) {
    int fd = open(place.dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            why = CannotCreate(place);
        return false;
    }
    if (!HoldTemp(fd, ProcName(fd))) {
        close(fd);
        return false;
    }
    out.fd = fd;
    out.file = ProcName(fd);
    return true;
}

// Gives the nameless file a hidden name, so that it can be renamed over the target.
bool NameTemp(HostOutput &out, const Place &place, std::string &why) {
    const std::string prefix = TempPrefix(place.base);
    for (int tries = 0; tries < kNameTries; ++tries) {
        std::string path = InDir(place, RandomName(prefix));
        if (linkat(AT_FDCWD, out.file.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            out.temp = path;
            return true;
        }
        if (errno != EEXIST) {
            why = CannotCreate(place);
            return false;
        }
    }
    why = "cannot find a free name for a file in " + place.dir;
    return false;
}

// Some file systems cannot sync a directory at all; their entries are as safe as they get.
bool SyncDir(const Place &place, std::string &why) {
    int fd = open(place.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && (fsync(fd) == 0 || errno == EINVAL || errno == EROFS);
    if (!ok)
        why = "the new file is in place, but its directory could not be synced: " +
              std::string(std::strerror(errno));
    if (fd >= 0)
        close(fd);
    return ok;
}

bool SyncTemp(const HostOutput &out, std::string &why) {
    if (fsync(out.fd) == 0)
        return true;
    why = std::string("cannot sync the new file: ") + std::strerror(errno);
    return false;
}

std::string TakenMeanwhile(const HostOutput &out) {
    return out.target + " was created by another program during the run; it is left as it is";
}

// Renames without replacing; where the file system cannot tell, a plain rename.
int RenameNoReplace(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    return rename(from.c_str(), to.c_str());
}

} // namespace

void HostCleanStaleTemps(const std::string &target) {
    Place place = SplitTarget(target);
    const std::string prefix = TempPrefix(place.base);
    DIR *dir = opendir(place.dir.c_str());
    if (dir == nullptr)
        return;
    while (dirent *e = readdir(dir)) {
        if (IsTempOf(e->d_name, prefix))
            RemoveIfDead(dirfd(dir), e->d_name);
    }
    closedir(dir);
}

bool HostMakeTemp(HostOutput &out, std::string &why) {
    Place place = SplitTarget(out.target);
    // The named form exists for file systems without nameless files; the tests reach it so.
    bool named = std::getenv("VAVEVAR_TEST_NAMED_TEMP") != nullptr;
    std::string failure;
    if (!named && MakeNamelessTemp(out, place, failure))
        return true;
    if (!failure.empty()) {
        why = failure;
        return false;
    }
    return MakeNamedTemp(out, place, why);
}

bool HostPlaceNew(HostOutput &out, std::string &why) {
    if (!SyncTemp(out, why))
        return false;
    int rc = out.temp.empty() ? linkat(AT_FDCWD, out.file.c_str(), AT_FDCWD, out.target.c_str(),
                                       AT_SYMLINK_FOLLOW)
                              : RenameNoReplace(out.temp, out.target);
    if (rc != 0) {
        why = errno == EEXIST
                  ? TakenMeanwhile(out)
                  : std::string("cannot put the new file in place: ") + std::strerror(errno);
        return false;
    }
    out.temp.clear();
    return SyncDir(SplitTarget(out.target), why);
}

bool HostPlaceOver(HostOutput &out, std::string &why) {
    Place place = SplitTarget(out.target);
    if ((out.temp.empty() && !NameTemp(out, place, why)) || !SyncTemp(out, why))
        return false;
    if (rename(out.temp.c_str(), out.target.c_str()) != 0) {
        why = std::string("cannot put the new file in place: ") + std::strerror(errno);
        return false;
    }
    out.temp.clear();
    return SyncDir(place, why);
}

void HostDropTemp(HostOutput &out) {
    if (!out.temp.empty())
        unlink(out.temp.c_str());
    out.temp.clear();
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
}
