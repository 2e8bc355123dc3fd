// The output's safety end to end: what appending and replacing keep of the file (owner, mode,
// extended attributes, ACLs, hard links), failed and stopped runs that leave it as it was,
// temporary names within NAME_MAX and their leftovers, symbolic links and other files that
// are refused, and two runs appending to one file at once. Every page is decoded by libtiff.
#include <dirent.h>
#include <fcntl.h>
#include <tiffio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/host/tooltest.h"
#include "tests/support/figures.h"

namespace {

// The one byte that HoldRunLock locks, 4 GiB into the file. A record lock may lie past the end of
// a file, so taking it neither lengthens a small TIFF nor touches its data.
constexpr off_t kRunByte = off_t{1} << 32;
constexpr char kNote[] = "user.vavevar-test";
constexpr char kAcl[] = "system.posix_acl_access";

// The environment of a run whose temporary file has a name from the start.
std::vector<std::string> TempEnv(bool named) {
    return named ? std::vector<std::string>{"VAVEVAR_TEST_NAMED_TEMP=1"}
                 : std::vector<std::string>{};
}

// Each test starts with the same three inputs on disk. Members are initialised in the order of
// their declaration, so the fixtures must stay above the paths that Put makes from them.
class OutputTest : public ToolTest {
  protected:
    const Fixture a = MakePnm({"a.pbm", 4, 1});
    const Fixture b = MakeBmp({"b.bmp", 8, 40, 0, {}, false, 0, false});
    const Fixture c = MakePnm({"c.ppm", 6, 255});
    std::string inA = Put(a), inB = Put(b), inC = Put(c);

    // 16 MB of grey: four of it make a run long enough to be caught at its first megabyte.
    std::string BigGrey() const {
        std::string head = "P5 4000 4000 255\n";
        std::vector<uint8_t> bytes(head.begin(), head.end());
        // 16,000,000 samples that run 0, 2, 4, 7, 9 and so on, cut to a byte. The product stays
        // below 112,000,000, well within 32 bits.
        for (uint32_t i = 0; i < 4000u * 4000u; ++i)
            bytes.push_back(static_cast<uint8_t>(i * 7 / 3));
        WriteFile(Path("big.pgm"), bytes);
        return Path("big.pgm");
    }

    // The directory stays for a look after a failure; the big input is not worth keeping.
    void TearDown() override { unlink(Path("big.pgm").c_str()); }
};

// Gives the raw bytes of an extended attribute. A missing attribute, an unsupported one and one
// longer than the buffer all come back as an empty string, so two absent attributes compare equal.
std::string Attribute(const std::string &path, const char *name) {
    char value[256];
    ssize_t len = getxattr(path.c_str(), name, value, sizeof value);
    return len < 0 ? std::string() : std::string(value, static_cast<size_t>(len));
}

// An access ACL in the kernel's form: owner rw-, user 4321 r--, group r--, mask r--, other ---.
std::string ReadOnlyForUser4321() {
    // Two 16-bit fields and one 32-bit field fill 8 bytes without padding, so the array can be
    // copied out as it lies. Entries that name no particular user carry ~0u as their id. With the
    // 4-byte version in front, the whole ACL is 44 bytes.
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 6, ~0u}, {0x02, 4, 4321}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    uint32_t version = 2;
    std::string acl(reinterpret_cast<const char *>(&version), sizeof version);
    return acl + std::string(reinterpret_cast<const char *>(entries), sizeof entries);
}

struct Metadata {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t inode;
    nlink_t links;
    std::string note, acl;
};

// Takes everything the tests compare in one go. It follows symbolic links, and a failed stat
// leaves the zeros of the initialiser. The mask on the mode drops the file type and keeps the
// permission bits, so it can be compared with 0640 directly.
Metadata ReadMetadata(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {st.st_uid,
            st.st_gid,
            st.st_mode & 07777,
            st.st_ino,
            st.st_nlink,
            Attribute(path, kNote),
            Attribute(path, kAcl)};
}

// Each case gives a one-page file a foreign owner, a mode, a note and perhaps an ACL and a second
// hard link, runs the tool over it, and compares the metadata from before and after. Skipping
// leaves the whole test, not just the case.
TEST_F(OutputTest, AppendingAndReplacingKeepOwnerModeAttributesAndLinks) {
    struct Case {
        const char *mode;
        bool link;
        bool named; // the temporary file has a name from the start
    } cases[] = {{"-a", false, false},
                 {"-a", true, false},
                 {"--force", false, false},
                 {"--force", false, true},
                 {"--force", true, false}};
    int n = 0;
    for (const Case &k : cases) {
        std::string what =
            std::string(k.mode) + (k.link ? " linked" : "") + (k.named ? " named" : "");
        std::string out = Path("kept" + std::to_string(++n) + ".tif");
        std::string other = Path("other" + std::to_string(n) + ".tif");
        Make(out, {inA});
        // These ids differ from those of the root user running the test, so a replacement file
        // that merely kept its creator's ids would show up below.
        if (chown(out.c_str(), 1234, 5678) != 0)
            GTEST_SKIP() << "only root can give a file away: " << std::strerror(errno);
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        if (setxattr(out.c_str(), kNote, "kept", 4, 0) != 0)
            GTEST_SKIP() << "the file system takes no user attributes: " << std::strerror(errno);
        // The ACL is optional: a file system without ACLs refuses it, and then none is compared.
        std::string acl = ReadOnlyForUser4321();
        // The result is ignored on purpose. Where the ACL is taken, the mode still reads 0640: the
        // owner's rw- gives 6, the mask r-- gives the group digit 4, and the others' --- gives 0.
        setxattr(out.c_str(), kAcl, acl.data(), acl.size(), 0);
        if (k.link) {
            ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
        }
        // Both snapshots come after the link and the attributes are in place, so the second name
        // counts as expected in the listing and the link count to keep is 2 for a linked case.
        Metadata before = ReadMetadata(out);
        std::vector<std::string> listing = Listing();
        ToolRun run = RunTool({"-q", k.mode, inB, "-o", out}, TempEnv(k.named));
        ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
        Metadata after = ReadMetadata(out);
        EXPECT_EQ(after.uid, 1234u) << what;
        EXPECT_EQ(after.gid, 5678u) << what;
        EXPECT_EQ(after.mode, 0640u) << what;
        EXPECT_EQ(after.note, "kept") << what;
        // Compared with what was read back before the run rather than with the bytes passed to
        // setxattr: without ACL support both sides are empty and the check still holds.
        EXPECT_EQ(after.acl, before.acl) << what;
        EXPECT_EQ(after.links, before.links) << what;
        EXPECT_EQ(Listing(), listing) << what << ": a file was left behind";
        // The second character tells the modes apart: 'a' in "-a", '-' in "--force". Appending
        // keeps page a in front of b, while replacing leaves b alone.
        std::vector<const Fixture *> pages = k.mode[1] == 'a' ? std::vector<const Fixture *>{&a, &b}
                                                              : std::vector<const Fixture *>{&b};
        ExpectPages(out, pages, what);
        if (k.link) {
            // Renaming a new file over the output would leave the other name on the old inode with
            // the old page. With links, even --force therefore has to write into the existing
            // inode, and both names must show the new pages.
            EXPECT_EQ(after.inode, before.inode) << what << ": the links were split";
            ExpectPages(other, pages, what + ", the other link");
        }
    }
}

// Makes appends fail after at least one good input, once through a short input and twice through a
// file size limit, and requires the file to be byte for byte what it was. All cases share one
// output, so each also relies on the one before having left it intact.
TEST_F(OutputTest, AFailedAppendTakesItsPagesBack) {
    std::string out = Path("two.tif");
    Make(out, {inA, inB});
    std::vector<uint8_t> kept = ReadFile(out);
    // How long the file is with one more page: a limit just past it lets that page be written
    // and makes the next one fail part way.
    std::string probe = Path("probe.tif");
    // The probe is a copy, so measuring the length does not change the file under test. It is
    // removed before the listing is taken.
    WriteFile(probe, kept);
    ASSERT_EQ(RunTool({"-q", "-a", inC, "-o", probe}).status, 0);
    uint64_t withOnePage = ReadFile(probe).size();
    unlink(probe.c_str());
    // The header asks for 4 by 3, or 12 samples, and only 6 follow, so the data ends in the middle
    // of the second row, after the page of inC has had its turn.
    std::string text = "P2 4 3 255\n1 2 3 4\n5 6";
    Fixture shortPgm{};
    shortPgm.name = "short.pgm";
    shortPgm.bytes.assign(text.begin(), text.end());
    std::string tall = Put(MakeBmp({"tall.bmp", 24, 40, 0, {}, false, 0, false}, 300, 400));
    struct Case {
        std::vector<std::string> inputs;
        // The first case has to fail on its input with status 3, so it passes 0 here. The others
        // leave 100 bytes beyond the page of inC, far less than the 360,000 bytes of raw pixels in
        // the 300 by 400 colour image, and end with status 4.
        uint64_t fileSizeLimit;
        int status;
        std::string message;
    } cases[] = {
        {{inC, Put(shortPgm)}, 0, 3, "short.pgm: the samples end early"},
        {{inC, tall}, withOnePage + 100, 4, "two.tif: "},
        {{inC, inA, tall}, withOnePage + 100, 4, "two.tif: "},
    };
    std::vector<std::string> listing = Listing();
    for (const Case &k : cases) {
        std::vector<std::string> args{"-q", "-a"};
        args.insert(args.end(), k.inputs.begin(), k.inputs.end());
        args.insert(args.end(), {"-o", out});
        ToolRun run = FinishTool(StartTool(args, {}, k.fileSizeLimit));
        EXPECT_EQ(run.status, k.status) << k.message << ": " << run.errors;
        EXPECT_NE(run.errors.find(k.message), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("left in it"), std::string::npos) << run.errors;
        // Comparing bytes instead of pages also catches a file that still reads well but has stray
        // data after its old end or a changed directory link.
        EXPECT_EQ(ReadFile(out), kept) << k.message;
        EXPECT_EQ(Listing(), listing) << k.message;
    }
    ExpectPages(out, {&a, &b}, "after the failed runs");
}

// Waits until the run has written at least that much, so that a signal finds it under way.
bool WaitForWrites(const ToolChild &child, long long bytes) {
    while (ToolRunning(child) && ToolBytesWritten(child) < bytes)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop ends either because enough was written or because the run is over, so a run that is
    // still going has reached the amount. False means it finished too early for the test to say
    // anything.
    return ToolRunning(child);
}

// Runs every pairing of five signals with five ways of writing, 25 runs in all. The existing file
// is shared between them, so each run must give it back unchanged for the next one.
TEST_F(OutputTest, StopSignalsEndTheRunAndKeepTheOutput) {
    std::string big = BigGrey();
    std::string existing = Path("existing.tif");
    Make(existing, {inA});
    std::vector<uint8_t> kept = ReadFile(existing);
    struct Kind {
        const char *mode; // nullptr for a new output
        bool named;
    } kinds[] = {
        {nullptr, false}, {nullptr, true}, {"-a", false}, {"--force", false}, {"--force", true}};
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        for (const Kind &k : kinds) {
            std::string what = std::string(sigabbrev_np(sig)) + " " + (k.mode ? k.mode : "new") +
                               (k.named ? " named" : "");
            std::string out = k.mode ? existing : Path("new.tif");
            // Taken before the run starts, so for a new output the comparison at the end fails
            // both on a leftover temporary file and on a new.tif that was made after all.
            std::vector<std::string> listing = Listing();
            std::vector<std::string> args{"-q", big, big, big, big, "-o", out};
            if (k.mode)
                args.insert(args.begin(), k.mode);
            ToolChild child = StartTool(args, TempEnv(k.named));
            bool underWay = WaitForWrites(child, 1 << 20);
            kill(child.pid, sig);
            // The child is collected before the first assertion that can leave the test, so a
            // failure does not leave it running.
            ToolRun run = FinishTool(child);
            ASSERT_TRUE(underWay) << what << ": the run ended before the signal";
            // The shell's convention for a run ended by a signal: SIGTERM is 15, so the status is
            // 143.
            EXPECT_EQ(run.status, 128 + sig) << what << ": " << run.errors;
            EXPECT_NE(run.errors.find(std::string("cancelled by SIG") + sigabbrev_np(sig) +
                                      "; the file is left as it was"),
                      std::string::npos)
                << what << ": " << run.errors;
            if (k.mode) {
                EXPECT_EQ(ReadFile(out), kept) << what;
            }
            EXPECT_EQ(Listing(), listing) << what << ": a file was left behind or made";
        }
    }
}

// The pages of a TIFF file, as libtiff counts its directories; 0 when it cannot open it.
tdir_t CountPages(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return 0;
    tdir_t pages = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return pages;
}

// A stop signal that the caller ignores (nohup, a shell's background job) stays ignored: sent
// in the middle of the run, it changes nothing.
TEST_F(OutputTest, StopSignalsTheCallerIgnoresStayIgnored) {
    std::string big = BigGrey();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        std::string what = sigabbrev_np(sig);
        std::string out = Path(what + ".tif");
        // The last argument names the signal to be ignored from the start. An ignored signal stays
        // ignored across exec, so the tool can find it in that state and must not install a
        // handler over it.
        ToolChild child = StartTool({"-q", big, big, inA, "-o", out}, {}, 0, -1, {sig});
        bool underWay = WaitForWrites(child, 1 << 20);
        kill(child.pid, sig);
        ToolRun run = FinishTool(child);
        ASSERT_TRUE(underWay) << what << ": the run ended before the signal";
        EXPECT_EQ(run.status, 0) << what << ": " << run.errors;
        EXPECT_EQ(run.errors, "") << what;
        // Two big pages and inA: the pages still to come when the signal was sent were written
        // too.
        EXPECT_EQ(CountPages(out), 3) << what;
    }
}

// A new or replacing file is synced after its last write and before it takes the output's name,
// so that a crash cannot leave the name on a file whose pages never reached the disk. The
// filter's own syncs are turned off (TIFF_SYNC=OFF leaves syncing to the caller): any sync seen
// is the host's.
TEST_F(OutputTest, ANewFileIsSyncedBeforeItTakesItsName) {
    for (const char *mode : {"-q", "--force"}) {
        for (bool named : {false, true}) {
            std::string what = std::string(mode) + (named ? " named" : " nameless");
            std::string out = Path(std::string("synced") + mode + (named ? "n" : "") + ".tif");
            // "-q" stands for no mode, and its repetition in the arguments changes nothing. Index
            // 2 is then the terminating zero, while in "--force" it is the 'f'. Only replacing
            // needs a file to be there first.
            if (mode[2] == 'f')
                Make(out, {inA});
            std::vector<std::string> calls = TraceFileCalls(
                Path("trace.txt"), named ? "VAVEVAR_TEST_NAMED_TEMP=1" : "",
                {"-q", mode, "-j1", "--option", "TIFF_SYNC=OFF", inB, inC, "-o", out});
            ExpectPages(out, {&b, &c}, what);
            // Finds the call that gives the file its final name: linkat for a file without a name,
            // or one of the rename family. The quotes around the path keep a longer name that
            // merely contains it from matching.
            auto namedAt = std::find_if(calls.begin(), calls.end(), [&](const std::string &call) {
                return (call.starts_with("linkat(") || call.starts_with("rename")) &&
                       call.find("\"" + out + "\"") != std::string::npos;
            });
            ASSERT_NE(namedAt, calls.end()) << what << ": the output was never named";
            // Searches backwards from the naming, so the first hit is the last write before it.
            auto written = std::find_if(
                std::make_reverse_iterator(namedAt), calls.rend(), [](const std::string &call) {
                    return call.starts_with("write(") || call.starts_with("pwrite");
                });
            ASSERT_NE(written, calls.rend()) << what << ": no write seen";
            // The base of a reverse iterator is the element after the one it points to. For write,
            // write, fsync, linkat at 0 to 3, the search stops at 1, the base is 2, and only the
            // fsync is examined. A sync before the last write does not count.
            bool synced = std::any_of(written.base(), namedAt, [](const std::string &call) {
                return call.starts_with("fsync(") || call.starts_with("fdatasync(");
            });
            EXPECT_TRUE(synced) << what << ": no sync between the last write, " << *written
                << ", and the naming, " << *namedAt;
        }
    }
}

TEST_F(OutputTest, ANameTakenDuringTheRunIsLeftAlone) {
    std::string big = BigGrey();
    for (bool named : {false, true}) {
        std::string out = Path(named ? "named.tif" : "nameless.tif");
        std::vector<std::string> listing = Listing();
        ToolChild child = StartTool({"-q", big, big, big, big, "-o", out}, TempEnv(named));
        bool underWay = WaitForWrites(child, 1 << 20);
        // The name is free when the run starts and taken while it is writing, so a check at the
        // start cannot notice it. The final naming itself must refuse to replace a file.
        WriteFile(out, {'m', 'i', 'n', 'e'});
        ToolRun run = FinishTool(child);
        ASSERT_TRUE(underWay) << named << ": the run ended before the name was taken";
        EXPECT_EQ(run.status, 4) << named << ": " << run.errors;
        EXPECT_NE(run.errors.find("was created by another program during the run"),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(ReadFile(out), (std::vector<uint8_t>{'m', 'i', 'n', 'e'})) << named;
        // Only the intruder's file may be added to the listing. The part after the directory and
        // its slash is the bare name, and sorting puts it where Listing would have it.
        listing.push_back(out.substr(dir.size() + 1));
        std::sort(listing.begin(), listing.end());
        EXPECT_EQ(Listing(), listing) << named << ": a file was left behind";
    }
}

// Holds the run lock of a file as a run of another process would.
int HoldRunLock(const std::string &path) {
    // A write lock needs a descriptor open for writing. The lock belongs to the open file
    // description, which a forked child shares, so close-on-exec is needed: otherwise a started
    // tool would keep the lock alive after the test closes its own descriptor.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The zeros matter beyond tidiness: the kernel refuses an F_OFD_SETLK request whose l_pid is
    // not 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kRunByte;
    fl.l_len = 1;
    // Does not wait: a lock already held elsewhere gives -1. The caller owns the descriptor, and
    // closing it releases the lock.
    return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? fd : -1;
}

// Waits until the run has the file open: it has then caught the stop signals, and waits for the
// lock that is held.
bool WaitForOpen(const ToolChild &child, const std::string &path) {
    std::string fds = "/proc/" + std::to_string(child.pid) + "/fd";
    while (ToolRunning(child)) {
        // The run may end between the check and this call. The directory then cannot be opened,
        // nothing is found, and the loop looks at the child again.
        DIR *d = opendir(fds.c_str());
        bool found = false;
        while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
            char target[PATH_MAX] = {};
            // readlinkat adds no terminator, so the buffer is zeroed and one byte is held back.
            // The entries "." and ".." are not links and fail here. The path has to be spelled as
            // the kernel gives it, absolute and with its links resolved.
            found = found || (readlinkat(dirfd(d), e->d_name, target, sizeof target - 1) > 0 &&
                              path == target);
        }
        if (d != nullptr)
            closedir(d);
        if (found)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(OutputTest, AnAppendWaitsForTheRunBeforeItAndCanBeStoppedWhileWaiting) {
    std::string out = Path("locked.tif");
    Make(out, {inA});
    std::vector<uint8_t> kept = ReadFile(out);
    // The first round lets the append go on once the lock is released, the second stops it while
    // it waits. The order matters, as the second round compares with the two pages the first one
    // left.
    for (bool stop : {false, true}) {
        int held = HoldRunLock(out);
        ASSERT_GE(held, 0) << std::strerror(errno);
        ToolChild child = StartTool({"-q", "-a", inB, "-o", out});
        bool opened = WaitForOpen(child, out);
        // Time for a run that disregards the lock to add its page or finish, either of which the
        // next checks would see.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool waited = ToolRunning(child);
        EXPECT_EQ(ReadFile(out), kept) << "a page was added while another run held the file";
        // A stop ends the wait itself: the run is over while the lock is still held.
        bool endedWhileHeld = false;
        if (stop) {
            kill(child.pid, SIGTERM);
            // A limit on the wait, so that a run deaf to the signal fails the test below instead
            // of hanging it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (ToolRunning(child) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            endedWhileHeld = !ToolRunning(child);
        }
        // Must come before FinishTool: in the round without a stop the child is waiting for this
        // very lock, and the two would wait for each other.
        close(held);
        ToolRun run = FinishTool(child);
        EXPECT_TRUE(opened && waited) << stop;
        EXPECT_EQ(endedWhileHeld, stop);
        EXPECT_EQ(run.status, stop ? 128 + SIGTERM : 0) << run.errors;
        if (stop) {
            EXPECT_NE(run.errors.find("cancelled"), std::string::npos) << run.errors;
        } else {
            kept = ReadFile(out);
        }
    }
    ExpectPages(out, {&a, &b}, "one page waited for, one stopped");
}

TEST_F(OutputTest, OutputNamesUpToNameMaxGetTemporaryFiles) {
    // 250 bytes each: ASCII, and UTF-8 whose cut for the temporary name falls inside a character.
    std::string utf8;
    for (int i = 0; i < 122; ++i)
        utf8 += "\xC3\xA9";
    // Both bodies are 245 bytes: 245 times 'n', or 122 two-byte characters and a 'u'. A digit and
    // ".tif" bring them to 250. A temporary name of the form used in the leftovers test adds 16
    // bytes, and 266 is past the NAME_MAX of 255. That leaves room for 239 bytes of the name, an
    // odd number, hence the split character.
    const std::string bodies[] = {std::string(245, 'n'), utf8 + "u"};
    int n = 0;
    for (const std::string &body : bodies) {
        for (bool named : {false, true}) {
            std::string out = Path(body + std::to_string(++n) + ".tif");
            // The length relies on n staying a single digit, which four runs do.
            ASSERT_EQ(out.size() - dir.size() - 1, 250u);
            std::vector<std::string> env = TempEnv(named);
            ToolRun made = RunTool({"-q", inA, "-o", out}, env);
            ASSERT_EQ(made.status, 0) << n << ": " << made.errors;
            ExpectPages(out, {&a}, "new " + std::to_string(n));
            std::vector<std::string> listing = Listing();
            ToolRun replaced = RunTool({"-q", "--force", inB, "-o", out}, env);
            ASSERT_EQ(replaced.status, 0) << n << ": " << replaced.errors;
            ExpectPages(out, {&b}, "replaced " + std::to_string(n));
            EXPECT_EQ(Listing(), listing) << n;
        }
    }
}

// Every kind of output is tried without a mode, appending and replacing. The listing shows that no
// run created the target of a link or left a temporary file.
TEST_F(OutputTest, DanglingLinksAndFilesThatAreNotRegularAreRefused) {
    ASSERT_EQ(symlink("gone.tif", Path("dangling.tif").c_str()), 0);
    ASSERT_EQ(symlink("nodir/x.tif", Path("deep.tif").c_str()), 0);
    ASSERT_EQ(symlink("loop.tif", Path("loop.tif").c_str()), 0);
    // Nobody reads from this FIFO, so simply opening it for writing would block. The run has to
    // find out what it is without getting stuck.
    ASSERT_EQ(mkfifo(Path("fifo.tif").c_str(), 0644), 0);
    struct Case {
        std::string output;
        std::string message;
    } cases[] = {
        {Path("dangling.tif"),
         "dangling.tif: is a symbolic link to gone.tif, which does not exist"},
        {Path("deep.tif"), "deep.tif: is a symbolic link to nodir/x.tif, which does not exist"},
        {Path("loop.tif"), "loop.tif: is a symbolic link that cannot be followed"},
        {Path("fifo.tif"), "fifo.tif: not a regular file"},
        {"/dev/null", "/dev/null: not a regular file"},
        {dir, "not a regular file"},
    };
    std::vector<std::string> listing = Listing();
    for (const Case &k : cases) {
        for (const char *mode : {"-q", "-a", "--force"}) {
            ToolRun run = RunTool({"-q", mode, inA, "-o", k.output});
            EXPECT_EQ(run.status, 4) << k.output << " " << mode << ": " << run.errors;
            EXPECT_NE(run.errors.find(k.message), std::string::npos) << run.errors;
            EXPECT_EQ(Listing(), listing) << k.output << " " << mode;
        }
    }
    // The link itself must still be there with its old target, not replaced by a file.
    char target[64] = {};
    ASSERT_GT(readlink(Path("dangling.tif").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "gone.tif");
}

TEST_F(OutputTest, ALinkToAFileIsFollowedAndStaysALink) {
    std::string real = Path("real.tif"), link = Path("link.tif");
    Make(real, {inA});
    ASSERT_EQ(symlink("real.tif", link.c_str()), 0);
    ToolRun run = RunTool({"-q", "-a", inB, "-o", link});
    ASSERT_EQ(run.status, 0) << run.errors;
    ExpectPages(real, {&a, &b}, "appended through the link");
    run = RunTool({"-q", "--force", inC, "-o", link});
    ASSERT_EQ(run.status, 0) << run.errors;
    ExpectPages(real, {&c}, "replaced through the link");
    struct stat st {};
    // lstat looks at the link itself. stat would follow it to real.tif and could not tell whether
    // the link had been replaced.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A leftover is recognised by a dot, the output's name, ".vavevar-" and six letters or digits, and
// it is a dead run's if nobody holds its lock. Each of the other names misses by one thing: a
// character too few, another output, no leading dot, an underscore at the end.
TEST_F(OutputTest, LeftoversOfDeadRunsAreRemovedAndLiveOnesKept) {
    const char *dead = ".out.tif.vavevar-Ab12Cd";
    const char *live = ".out.tif.vavevar-Zz99Yy";
    const char *others[] = {".out.tif.vavevar-Ab12C", ".other.tif.vavevar-Ab12Cd",
                            "out.tif.vavevar-Ab12Cd", ".out.tif.vavevar-Ab12C_"};
    for (const char *name : others)
        WriteFile(Path(name), {1, 2, 3});
    WriteFile(Path(dead), {1, 2, 3});
    WriteFile(Path(live), {1, 2, 3});
    int held = HoldRunLock(Path(live));
    ASSERT_GE(held, 0);
    ToolRun run = RunTool({"-q", inA, "-o", Path("out.tif")});
    // The lock is held until the run is over, as it is all that sets the live file apart from the
    // dead one.
    close(held);
    ASSERT_EQ(run.status, 0) << run.errors;
    ExpectPages(Path("out.tif"), {&a}, "out.tif");
    EXPECT_NE(access(Path(dead).c_str(), F_OK), 0) << "the dead run's file is still there";
    EXPECT_EQ(access(Path(live).c_str(), F_OK), 0) << "the live run's file was removed";
    for (const char *name : others)
        EXPECT_EQ(access(Path(name).c_str(), F_OK), 0) << name << " was removed";
}

// Starts two appends side by side in each round and checks the two pages they add. With no loss
// the file grows from 1 page to 201.
TEST_F(OutputTest, TwoRunsAppendingAtOnceLoseNoPage) {
    constexpr int kRounds = 100;
    std::string out = Path("shared.tif");
    Make(out, {inC});
    size_t lost = 0, pages = 1;
    for (int round = 1; round <= kRounds; ++round) {
        ToolChild first = StartTool({"-q", "-a", inA, "-o", out});
        ToolChild second = StartTool({"-q", "-a", inB, "-o", out});
        ToolRun one = FinishTool(first), two = FinishTool(second);
        ASSERT_EQ(one.status, 0) << round << ": " << one.errors;
        ASSERT_EQ(two.status, 0) << round << ": " << two.errors;
        pages += 2;
        std::vector<TiffPage> read = ReadTiff(out);
        if (read.size() != pages) {
            ADD_FAILURE() << "round " << round << ": " << read.size() << " pages, not " << pages;
            // The expected count is then set to what is there, so a page lost in one round is not
            // counted again in later ones. Taking the smaller number keeps the unsigned difference
            // from wrapping when there are too many pages.
            lost += pages - std::min(pages, read.size());
            pages = read.size();
            continue;
        }
        // The two new pages are a (1-bit) and b (8-bit), in either order.
        std::string what = "round " + std::to_string(round);
        // Depth alone tells the two pages apart. In the first round pages is 3, so the new ones
        // are at 1 and 2.
        bool aFirst = read[pages - 2].bits * read[pages - 2].samples == a.filterBits;
        const Fixture &earlier = aFirst ? a : b, &later = aFirst ? b : a;
        ExpectPage(read[pages - 2], earlier, earlier.colours, what);
        ExpectPage(read[pages - 1], later, later.colours, what);
    }
    ExpectPage(ReadTiff(out)[0], c, c.colours, "the first page");
    PrintFigures("host two writers: %d rounds, %zu pages lost", kRounds, lost);
    EXPECT_EQ(lost, 0u);
}

} // namespace
