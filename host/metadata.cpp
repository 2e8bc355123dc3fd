// Owner, mode, extended attributes and contents copied between open files.
#include "host/metadata.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Attributes that this process may not set (security labels for an ordinary user) or that the
// file system does not keep are left to the file system's defaults.
bool Tolerable(int err) { return err == EPERM || err == ENOTSUP; }

std::string Cause(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// The names of a file's extended attributes, or false with errno set.
bool ListNames(int fd, std::vector<std::string> &names) {
    names.clear();
    ssize_t len;
    std::vector<char> buf;
    do {
        len = flistxattr(fd, nullptr, 0);
        if (len < 0)
            return errno == ENOTSUP;
        buf.resize(static_cast<size_t>(len));
        len = len == 0 ? 0 : flistxattr(fd, buf.data(), buf.size());
    } while (len < 0 && errno == ERANGE); // an attribute was added meanwhile
    if (len < 0)
        return false;
    for (size_t at = 0; at < static_cast<size_t>(len); at += names.back().size() + 1)
        names.emplace_back(buf.data() + at);
    return true;
}

bool CopyAttribute(int from, int to, const std::string &name) {
    ssize_t len;
    std::vector<char> value;
    do {
        len = fgetxattr(from, name.c_str(), nullptr, 0);
        if (len < 0)
            return errno == ENODATA; // removed meanwhile
        value.resize(static_cast<size_t>(len));
        len = fgetxattr(from, name.c_str(), value.data(), value.size());
    } while (len < 0 && errno == ERANGE);
    if (len < 0)
        return errno == ENODATA;
    return fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(len), 0) == 0 ||
           Tolerable(errno);
}

bool CopyAttributes(int from, int to, std::string &why) {
    std::vector<std::string> kept, extra;
    if (!ListNames(from, kept) || !ListNames(to, extra)) {
        why = Cause("cannot list the extended attributes");
        return false;
    }
    for (const std::string &name : kept) {
        if (!CopyAttribute(from, to, name)) {
            why = Cause(("cannot copy the extended attribute " + name).c_str());
            return false;
        }
    }
    // A default ACL of the directory gives the new file an ACL that the old one may not have.
    for (const std::string &name : extra) {
        if (std::find(kept.begin(), kept.end(), name) == kept.end() &&
            fremovexattr(to, name.c_str()) != 0 && !Tolerable(errno) && errno != ENODATA) {
            why = Cause(("cannot remove the extended attribute " + name).c_str());
            return false;
        }
    }
    return true;
}

bool WriteAll(int fd, const char *buf, size_t len, off_t at) {
    for (size_t done = 0; done < len;) {
        ssize_t n = pwrite(fd, buf + done, len - done, at + static_cast<off_t>(done));
        if (n < 0 && errno != EINTR)
            return false;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return true;
}

} // namespace

bool HostCopyMetadata(int from, int to, std::string &why) {
    struct stat st {};
    if (fstat(from, &st) != 0) {
        why = Cause("cannot read the file's owner and mode");
        return false;
    }
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        why = Cause("cannot give the new file the old one's owner");
        return false;
    }
    if (fchmod(to, st.st_mode & 07777) != 0) {
        why = Cause("cannot give the new file the old one's mode");
        return false;
    }
    return CopyAttributes(from, to, why);
}

bool HostOverwrite(int from, int to, std::string &why) {
    char buf[64 * 1024];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(from, buf, sizeof buf, at)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !WriteAll(to, buf, static_cast<size_t>(n), at)) {
            why = Cause("cannot write the new pages into the file");
            return false;
        }
        at += n;
    }
    if (ftruncate(to, at) != 0 || fdatasync(to) != 0) {
        why = Cause("cannot finish the file in place");
        return false;
    }
    return true;
}
