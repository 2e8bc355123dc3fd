// Output file handling: refusals, appending in place and taking back, the temporary file for a
// new or replaced output, and the commit.
#include "host/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/lock.h"
#include "host/metadata.h"
#include "host/tempfile.h"
#include "tiff/chain.h"

namespace {

// A take-back must not be cut short by the signal that caused it.
constexpr HostLockWait kTakeBackWait{kHostJobWaitS, false};
constexpr HostLockWait kJobWait{kHostJobWaitS, true};

bool ReadAt(void *lpContext, uint64_t qwPos, void *lpBuffer, uint32_t dwBytes) {
    int fd = *static_cast<const int *>(lpContext);
    return pread(fd, lpBuffer, dwBytes, static_cast<off_t>(qwPos)) == static_cast<ssize_t>(dwBytes);
}

uint64_t FileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A symbolic link to nothing is refused rather than followed to create a file where it points.
bool CheckLink(const char *path, int err, std::string &why) {
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    char target[PATH_MAX];
    ssize_t len = readlink(path, target, sizeof target - 1);
    target[len < 0 ? 0 : len] = '\0';
    why = err == ENOENT
              ? std::string("is a symbolic link to ") + target + ", which does not exist"
              : std::string("is a symbolic link that cannot be followed: ") + std::strerror(err);
    return false;
}

// The old length and last link, read while no job of any program is adding a page.
bool RecordEnd(HostOutput &out, std::string &why) {
    if (!HostLock(out.fd, F_WRLCK, 0, kHostJobBytes, kJobWait, why))
        return false;
    out.oldSize = out.end = FileSize(out.fd);
    CHAININFO chain{};
    bool ok = out.oldSize == 0 || WalkChain(ReadAt, &out.fd, out.oldSize, &chain);
    out.oldLink = out.oldSize == 0 ? 0 : chain.lLinkPos;
    HostUnlock(out.fd, 0, kHostJobBytes);
    if (!ok)
        why = "not a TIFF file whose pages can be followed to its end; nothing is added to it";
    return ok;
}

bool OpenToAppend(HostOutput &out, std::string &why) {
    out.append = true;
    out.file = out.target;
    out.fd = HostOpenLocked(out.target, true, why);
    if (out.fd >= 0 && RecordEnd(out, why))
        return true;
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    return false;
}

bool Failed(const char *what, std::string &why) {
    why = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// Unlinks the run's pages before cutting them off, so that the old chain ends where it ended,
// whatever part of the cut reaches the disk. A failed job of the filter may have cut its own
// page off already; the link is then cleared all the same if it still points past the end.
bool CutBack(HostOutput &out, std::string &why) {
    uint64_t size = FileSize(out.fd);
    if (size != out.end && size != out.oldSize) {
        why = "another program changed the file during the run; the pages of this run are left "
              "in it";
        return false;
    }
    uint8_t link[4] = {};
    const uint8_t zero[4] = {};
    if (out.oldLink != 0 && !ReadAt(&out.fd, out.oldLink, link, sizeof link))
        return Failed("cannot read the file's last link", why);
    if (std::memcmp(link, zero, sizeof link) != 0 &&
        (pwrite(out.fd, zero, sizeof zero, out.oldLink) != sizeof zero || fdatasync(out.fd) != 0))
        return Failed("cannot unlink the pages of this run", why);
    if (size > out.oldSize &&
        (ftruncate(out.fd, static_cast<off_t>(out.oldSize)) != 0 || fdatasync(out.fd) != 0))
        return Failed("cannot cut the pages of this run off", why);
    return true;
}

bool TakeBack(HostOutput &out, std::string &why) {
    if (!HostLock(out.fd, F_WRLCK, 0, kHostJobBytes, kTakeBackWait, why))
        return false;
    bool ok = CutBack(out, why);
    HostUnlock(out.fd, 0, kHostJobBytes);
    return ok;
}

// The old file keeps its inode where other names share it; elsewhere the new file takes its
// place with its metadata.
bool Replace(HostOutput &out, std::string &why) {
    struct stat st {};
    if (stat(out.target.c_str(), &st) != 0)
        return HostPlaceNew(out, why);
    bool shared = st.st_nlink > 1;
    int old = HostOpenLocked(out.target, shared, why);
    if (old < 0)
        return false;
    bool ok = shared ? HostLock(old, F_WRLCK, 0, kHostJobBytes, kJobWait, why) &&
                           HostOverwrite(out.fd, old, why)
                     : HostCopyMetadata(old, out.fd, why) && HostPlaceOver(out, why);
    close(old);
    return ok;
}

} // namespace

bool HostCheckOutput(const char *path, bool append, bool force,
                     const std::vector<std::string> &inputs, std::string &why) {
    struct stat st {};
    if (stat(path, &st) != 0)
        return CheckLink(path, errno, why);
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    for (const std::string &input : inputs) {
        struct stat in {};
        if (stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
            why = "the output is also the input " + input;
            return false;
        }
    }
    if (!append && !force) {
        why = "the file exists; use -a to add pages to it or --force to replace it";
        return false;
    }
    return true;
}

bool HostPrepareOutput(const char *path, bool append, HostOutput &out, std::string &why) {
    out.target = path;
    struct stat st {};
    bool exists = stat(path, &st) == 0;
    char real[PATH_MAX];
    if (exists && realpath(path, real) != nullptr)
        out.target = real;
    HostCleanStaleTemps(out.target);
    if (exists && append)
        return OpenToAppend(out, why);
    out.replace = exists;
    return HostMakeTemp(out, why);
}

void HostNoteJobEnd(HostOutput &out) {
    if (out.append)
        out.end = FileSize(out.fd);
}

bool HostCommitOutput(HostOutput &out, std::string &why) {
    bool ok = out.append || (out.replace ? Replace(out, why) : HostPlaceNew(out, why));
    if (out.append)
        close(out.fd);
    else
        HostDropTemp(out);
    out.fd = -1;
    return ok;
}

bool HostDiscardOutput(HostOutput &out, std::string &why) {
    if (!out.append) {
        HostDropTemp(out);
        return true;
    }
    bool ok = TakeBack(out, why);
    close(out.fd);
    out.fd = -1;
    return ok;
}
