// Output file handling: refusals, appending in place, the filter's run that adds the pages or
// takes them back, the temporary file for a new or replaced output or for standard output, the
// commit, and the directories of the pages written.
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
#include <tiffio.h>

namespace {

constexpr HostLockWait kJobWait{kHostJobWaitS, true};

bool ReadAt(void *lpContext, uint64_t qwPos, void *lpBuffer, uint32_t dwBytes) {
    int fd = *static_cast<const int *>(lpContext);
    return pread(fd, lpBuffer, dwBytes, static_cast<off_t>(qwPos)) == static_cast<ssize_t>(dwBytes);
}

uint64_t FileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Failed(const char *what, std::string &why) {
    why = std::string(what) + ": " + std::strerror(errno);
    return false;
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

// The version field of a TIFF header's first 4 bytes: 42 classic, 43 BigTIFF; 0 for no header.
uint16_t HeaderVersion(const uint8_t head[4]) {
    if (head[0] != head[1] || (head[0] != 'I' && head[0] != 'M'))
        return 0;
    return static_cast<uint16_t>(head[0] == 'I' ? head[2] | head[3] << 8 : head[2] << 8 | head[3]);
}

// A file to append to must be a TIFF file, classic or BigTIFF; the chain is followed once it is
// locked.
bool CheckAppendable(const char *path, uint64_t size, std::string &why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    uint8_t head[4] = {};
    bool whole = fd >= 0 && size >= sizeof head && ReadAt(&fd, 0, head, sizeof head);
    if (fd >= 0)
        close(fd);
    if (fd < 0 || size == 0)
        return true; // an empty file is written as a new one; an unreadable one fails later
    const uint16_t version = whole ? HeaderVersion(head) : 0;
    if (version == 42 || version == 43)
        return true;
    const char *replace = " (remove -a to replace it with --force)";
    why = whole ? std::string("not a TIFF file (it does not begin with II*\\0, MM\\0*, II+\\0 or "
                              "MM\\0+); vavevar appends only to TIFF files") +
                      replace
                : "not a TIFF file (" + std::to_string(size) +
                      " bytes, shorter than a TIFF header)" + replace;
    return false;
}

// The input that is the output is refused; standard input is compared by what it is open on.
bool IsInput(const std::string &input, const struct stat &out) {
    struct stat in {};
    int rc = input == "-" ? fstat(STDIN_FILENO, &in) : stat(input.c_str(), &in);
    return rc == 0 && HostSameFile(in, out);
}

bool CheckStdout(std::string &why) {
    if (!isatty(STDOUT_FILENO))
        return true;
    why = "standard output is a terminal; send it to a file or a pipe";
    return false;
}

// The folder of the file written for standard output: $TMPDIR, else /tmp.
std::string StdoutTarget() {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/vavevar-stdout.tif";
}

bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

bool CopyToStdout(const HostOutput &out, std::string &why) {
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t size = FileSize(out.fd);
    for (uint64_t pos = 0; pos < size;) {
        ssize_t got = pread(out.fd, buffer.data(), buffer.size(), static_cast<off_t>(pos));
        if (got <= 0)
            return Failed("cannot read the finished file back", why);
        if (!WriteAll(STDOUT_FILENO, buffer.data(), static_cast<size_t>(got)))
            return Failed("cannot write to standard output", why);
        pos += static_cast<uint64_t>(got);
    }
    return true;
}

// libtiff's messages about a page that -v reads back are not the user's business: a page it
// cannot read is only not described.
int Quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Whether the page that libtiff has made current carries one of the filter's extra tags, asked
// for in the form that libtiff gives a tag of its type and count. NewSubfileType is on every
// page: it counts when it holds the page bit.
bool Carries(TIFF *tif, const vavevar_tag &tag) {
    uint16_t first = 0, second = 0;
    uint32_t number = 0;
    void *values = nullptr;
    char *text = nullptr;
    switch (tag.type) {
    case VAVEVAR_TYPE_ASCII:
        return TIFFGetField(tif, tag.tag, &text) == 1;
    case VAVEVAR_TYPE_SHORT:
        return tag.max_count == 1 ? TIFFGetField(tif, tag.tag, &first) == 1
                                  : TIFFGetField(tif, tag.tag, &first, &second) == 1;
    case VAVEVAR_TYPE_LONG:
        return TIFFGetField(tif, tag.tag, &number) == 1 && number != 0;
    default:
        return TIFFGetField(tif, tag.tag, &number, &values) == 1;
    }
}

// The output file as libtiff reads it, quietly, through a copy of the output's descriptor (which
// shares its position, so it is put at the start); mode "rh" reads only the header at opening.
// Null when it cannot be read.
TIFF *OpenOutputTiff(const HostOutput &out, const char *mode) {
    const int fd = dup(out.fd);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
    TIFF *tif = TIFFFdOpenExt(fd, out.file.c_str(), mode, opts);
    TIFFOpenOptionsFree(opts);
    if (tif == nullptr)
        close(fd);
    return tif;
}

bool OpenToAppend(HostOutput &out, std::string &why) {
    out.append = true;
    out.file = out.target;
    out.fd = HostOpenLocked(out.target, true, why);
    return out.fd >= 0;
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

uint16_t HostTiffVersion(int fd) {
    uint8_t head[4] = {};
    return ReadAt(&fd, 0, head, sizeof head) ? HeaderVersion(head) : 0;
}

bool HostCheckOutput(const char *path, bool append, bool force,
                     const std::vector<std::string> &inputs, std::string &why) {
    if (std::strcmp(path, "-") == 0)
        return CheckStdout(why);
    struct stat st {};
    if (stat(path, &st) != 0)
        return CheckLink(path, errno, why);
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    for (const std::string &input : inputs) {
        if (IsInput(input, st)) {
            why = "the output is also the input " + input;
            return false;
        }
    }
    if (!append && !force) {
        why = "the file exists; use -a to add pages to it or --force to replace it";
        return false;
    }
    return !append || CheckAppendable(path, static_cast<uint64_t>(st.st_size), why);
}

bool HostPrepareOutput(const char *path, bool append, HostOutput &out, std::string &why) {
    out.toStdout = std::strcmp(path, "-") == 0;
    out.target = out.toStdout ? StdoutTarget() : path;
    if (out.toStdout) {
        HostCleanStaleTemps(out.target);
        return HostMakeTemp(out, why);
    }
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

bool HostBeginRun(const HostFilter &filter, const std::vector<HostOption> &options,
                  HostOutput &out, std::string &why) {
    std::vector<HostOption> run;
    for (const char *key : {"TIFF_LOCK_WAIT", "TIFF_SYNC"}) {
        if (const std::string *value = HostFindOption(options, key))
            run.push_back({key, *value});
    }
    if (!out.append)
        run.push_back({"TIFF_SYNC", "OFF"});
    const uint16_t hOptions = HostMakeOptionBlock(filter, run);
    HostTakeFilterError();
    out.hRun = hOptions != 0 ? filter.beginRun(out.file.c_str(), hOptions) : 0;
    if (hOptions != 0)
        filter.optFree(hOptions);
    TIFF *tif = out.hRun != 0 && out.append ? OpenOutputTiff(out, "r") : nullptr;
    out.pagesBefore = tif != nullptr ? TIFFNumberOfDirectories(tif) : 0;
    if (tif != nullptr)
        TIFFClose(tif);
    if (out.hRun == 0)
        why = HostFilterCause(out.append ? "the filter cannot add pages to it (not a TIFF file whose "
                                           "pages can be followed to its end, or held by another "
                                           "writer for longer than the wait)"
                                         : "the filter cannot write the file");
    return out.hRun != 0;
}

bool HostDescribeLastPage(const HostFilter &filter, const HostOutput &out, HostPageFacts &facts) {
    const uint64_t ifd = filter.runPage(out.hRun, &facts.number);
    // Only the header is read at opening: the run's pages are reached from no link yet.
    TIFF *tif = ifd != 0 ? OpenOutputTiff(out, "rh") : nullptr;
    if (tif == nullptr)
        return false;
    const bool ok = TIFFSetSubDirectory(tif, ifd) == 1;
    if (ok) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &facts.compression);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &facts.predictor);
        facts.strips = TIFFNumberOfStrips(tif);
        facts.bigTiff = TIFFIsBigTIFF(tif) != 0;
        for (uint32_t i = 0; i < facts.strips; ++i)
            facts.bytes += TIFFGetStrileByteCount(tif, i);
        for (size_t i = 0; filter.tagAt != nullptr && filter.tagAt(i) != nullptr; ++i) {
            if (Carries(tif, *filter.tagAt(i)))
                facts.tags.push_back(filter.tagAt(i)->tag);
        }
    }
    TIFFClose(tif);
    return ok;
}

bool HostCommitOutput(const HostFilter &filter, HostOutput &out, std::string &why) {
    HostTakeFilterError();
    bool ok = filter.endRun(out.hRun, 1) == 1;
    out.hRun = 0;
    if (!ok)
        why = HostFilterCause("the filter could not add the pages to the file");
    ok = ok && (out.append || (out.toStdout  ? CopyToStdout(out, why)
                               : out.replace ? Replace(out, why)
                                             : HostPlaceNew(out, why)));
    if (out.append)
        close(out.fd);
    else
        HostDropTemp(out);
    out.fd = -1;
    return ok;
}

bool HostDiscardOutput(const HostFilter &filter, HostOutput &out, std::string &why) {
    HostTakeFilterError();
    const bool ok = out.hRun == 0 || filter.endRun(out.hRun, 0) == 1;
    out.hRun = 0;
    if (!ok)
        why = HostFilterCause("another program changed the file during the run; the pages of "
                              "this run are left in it");
    if (out.append)
        close(out.fd);
    else
        HostDropTemp(out);
    out.fd = -1;
    return ok;
}
