// Output file handling: refusals, the temporary file, the final rename.
#include "host/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool CopyFile(int from, int to) {
    char buf[64 * 1024];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0) {
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0)
                return false;
            done += w;
        }
    }
    return n == 0;
}

mode_t NewFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Makes the temporary file in the target's directory, so that the rename stays in one file
// system; fills it with the target's bytes when appending to it.
bool MakeTemp(HostOutput &out, const struct stat *existing, bool copy, std::string &why) {
    size_t slash = out.target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : out.target.substr(0, slash + 1);
    std::string base = out.target.substr(dir.size());
    std::string pattern = dir + "." + base + ".XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        why = "cannot create a file in " + (dir.empty() ? std::string(".") : dir) + ": " +
              std::strerror(errno);
        return false;
    }
    out.temp = pattern;
    bool ok = fchmod(fd, existing != nullptr ? existing->st_mode & 07777 : NewFileMode()) == 0;
    if (ok && copy) {
        int src = open(out.target.c_str(), O_RDONLY);
        ok = src >= 0 && CopyFile(src, fd);
        if (src >= 0)
            close(src);
    }
    if (!ok) {
        why = std::string("cannot prepare the new file from the existing one: ") +
              std::strerror(errno);
        close(fd);
        HostDiscardOutput(out);
        return false;
    }
    close(fd);
    return true;
}

} // namespace

bool HostCheckOutput(const char *path, bool append, bool force,
                     const std::vector<std::string> &inputs, std::string &why) {
    struct stat st {};
    if (stat(path, &st) != 0)
        return true;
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
    if (stat(path, &st) != 0)
        return MakeTemp(out, nullptr, false, why);
    char real[PATH_MAX];
    if (realpath(path, real) != nullptr)
        out.target = real;
    return MakeTemp(out, &st, append, why);
}

bool HostCommitOutput(HostOutput &out, std::string &why) {
    if (rename(out.temp.c_str(), out.target.c_str()) != 0) {
        why = std::string("cannot put the new file in place: ") + std::strerror(errno);
        HostDiscardOutput(out);
        return false;
    }
    out.temp.clear();
    return true;
}

void HostDiscardOutput(HostOutput &out) {
    if (!out.temp.empty())
        unlink(out.temp.c_str());
    out.temp.clear();
}
