// A run's pages end to end: another process appending while a run fails or is stopped, runs
// killed at random moments, and the syncs of a run of many pages. Every page is decoded by
// libtiff and compared with its input.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include "host/job.h"
#include "tests/host/tooltest.h"
#include "tests/support/figures.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs under the sanitizers take several times as long: fewer rounds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 20;
#else
constexpr int kRounds = 100;
#endif

class RunsTest : public ToolTest {
  protected:
    const Fixture a = MakePnm({"a.pbm", 4, 1});
    const Fixture b = MakeBmp({"b.bmp", 8, 40, 0, {}, false, 0, false});
    const Fixture c = MakePnm({"c.ppm", 6, 255});
    const Fixture d = MakeBmp({"d.bmp", 24, 40, 0, {}, false, 0, false});
    // A larger page, so that a run spends some of its time writing.
    const Fixture wide = MakeBmp({"wide.bmp", 24, 40, 0, {}, false, 0, false}, 300, 200);
    std::string inA = Put(a), inB = Put(b), inC = Put(c), inD = Put(d), inWide = Put(wide);
};

// Another process's library job: appends the image to the file with one job of its own, as a
// host of its own would. It writes a byte to ready before it first tries. With retry it asks
// for no wait and tries again every 200 us while the file is held, so that it comes in as soon
// as the lock is let go; otherwise it waits as the filter does. Exits with 0 once its page is
// written. feed, a descriptor that the child must not keep open, is closed in it.
pid_t StartOtherWriter(const std::string &image, const std::string &file, bool retry, int ready,
                       int feed) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(feed);
    HostFilter filter;
    HostImage img;
    std::string why;
    if (!HostLoadFilter(VAVEVAR_LIBRARY_PATH, filter, why) ||
        !HostOpenImage(image.c_str(), HostReadOptions{}, img, why))
        _exit(2);
    std::vector<HostOption> options;
    if (retry)
        options.push_back({"TIFF_LOCK_WAIT", "0"});
    if (write(ready, "r", 1) != 1)
        _exit(2);
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (HostWritePage(filter, img, options, file.c_str(), why) != kPageWritten) {
        if (!retry || steady_clock::now() > deadline)
            _exit(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    _exit(0);
}

// Waits until the run blocks reading its standard input after it has begun writing: it is then
// in the job of the page that it reads from there.
bool WaitForStdinRead(const ToolChild &child) {
    const std::string proc = "/proc/" + std::to_string(child.pid);
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (ToolRunning(child) && steady_clock::now() < deadline) {
        std::ifstream in(proc + "/syscall");
        std::string line;
        std::getline(in, line);
        // The read system call (0), on a descriptor (the next field) open on the pipe.
        char target[64] = {};
        if (line.starts_with("0 ") && ToolBytesWritten(child) > 0 &&
            readlink((proc + "/fd/" + std::to_string(std::stol(line.substr(2), nullptr, 16))).c_str(),
                     target, sizeof target - 1) > 0 &&
            std::string_view(target).starts_with("pipe:"))
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

// The failures that the running test has had so far.
int FailuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

bool WriteText(int fd, const std::string &text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

TEST_F(RunsTest, AnotherWritersPageSurvivesARunTakenBack) {
    std::string out = Path("shared.tif");
    Make(out, {inC, inB});
    const std::vector<uint8_t> base = ReadFile(out);
    // The run's last page, 64 x 64 grey, comes from standard input: its header and first half
    // at once, so that the run opens it, the rest only when the test says, or never.
    const std::string half(64 * 32, '\x40'), header = "P5 64 64 255\n" + half;
    struct Case {
        const char *what;
        bool stop;  // stopped by SIGTERM, its last page then whole; else that page ends early
        int status; // the run's exit status
        const char *message;
    } cases[] = {{"failed", false, 3, "-: the file ends inside its pixel rows"}, {"stopped", true, 128 + SIGTERM, "SIGTERM"}};
    int runs = 0, refused = 0, lost = 0, left = 0;
    for (const Case &k : cases) {
        for (int round = 1; round <= kRounds; ++round) {
            const bool retry = round % 2 == 0;
            std::string what = std::string(k.what) + " round " + std::to_string(round) +
                               (retry ? ", retrying" : ", waiting");
            WriteFile(out, base);
            int feed[2], ready[2];
            ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
            ASSERT_TRUE(WriteText(feed[1], header));
            ToolChild run = StartTool({"-q", "-a", inA, inWide, inB, "-", "-o", out}, {}, 0, feed[0]);
            close(feed[0]);
            bool blocked = WaitForStdinRead(run);
            pid_t other = StartOtherWriter(inD, out, retry, ready[1], feed[1]);
            close(ready[1]);
            char byte = 0;
            bool started = read(ready[0], &byte, 1) == 1;
            close(ready[0]);
            // Long enough for the other job to be waiting for the lock, or trying again.
            std::this_thread::sleep_for(milliseconds(5));
            if (k.stop) {
                kill(run.pid, SIGTERM);
                WriteText(feed[1], half);
            }
            close(feed[1]);
            ToolRun done = FinishTool(run);
            int otherStatus = -1;
            waitpid(other, &otherStatus, 0);
            ++runs;
            ASSERT_TRUE(blocked && started) << what << ": " << done.errors;
            EXPECT_EQ(done.status, k.status) << what << ": " << done.errors;
            EXPECT_NE(done.errors.find(k.message), std::string::npos) << what << ": " << done.errors;
            const bool wrote = WIFEXITED(otherStatus) && WEXITSTATUS(otherStatus) == 0;
            EXPECT_TRUE(wrote) << what << ": the other writer's job failed";
            std::vector<const Fixture *> want{&c, &b};
            if (wrote)
                want.push_back(&d);
            const size_t pages = ReadTiff(out).size();
            const int failures = FailuresSoFar();
            ExpectPages(out, want, what);
            refused += wrote ? 0 : 1;
            // Lost: missing, or there but no longer what was written.
            lost += wrote && (pages < want.size() || FailuresSoFar() != failures) ? 1 : 0;
            left += pages > want.size() ? static_cast<int>(pages - want.size()) : 0;
        }
    }
    PrintFigures("host take-back race: %d runs failed or stopped while another process appended, "
                 "%d of its jobs failed, %d of its pages lost, %d of the runs' pages left",
                 runs, refused, lost, left);
    EXPECT_EQ(refused + lost + left, 0);
}

// Stops the run, reads what it has written so far, and kills it; false when it had ended.
bool KillUnderWay(const ToolChild &child, long long &written) {
    kill(child.pid, SIGSTOP);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child.pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    if (info.si_code != CLD_STOPPED)
        return false;
    written = ToolBytesWritten(child);
    kill(child.pid, SIGKILL);
    return true;
}

TEST_F(RunsTest, ARunKilledAtAnyMomentLeavesTheOldPagesOrAll) {
    const std::vector<std::string> inputs{inA, inWide, inB, inC, inWide, inD};
    const std::vector<const Fixture *> runPages{&a, &wide, &b, &c, &wide, &d};
    const std::vector<const Fixture *> oldPages{&c, &b};
    std::mt19937 random(20240611);
    struct Case {
        const char *what;
        bool append;
    } cases[] = {{"-a", true}, {"new", false}};
    for (const Case &k : cases) {
        std::string out = Path(k.append ? "kept.tif" : "new.tif");
        std::vector<std::string> args{"-q"};
        if (k.append)
            args.push_back("-a");
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {"-o", out});
        // The moments to kill at: anywhere in the time that a whole run takes.
        auto reset = [&] {
            if (k.append)
                Make(out, {inC, inB});
            else
                unlink(out.c_str());
        };
        reset();
        auto start = steady_clock::now();
        ASSERT_EQ(RunTool(args).status, 0);
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
            steady_clock::now() - start);
        int beforeWriting = 0, whileWriting = 0, finished = 0, none = 0, all = 0, damaged = 0;
        reset();
        for (int round = 1; round <= kRounds; ++round) {
            std::string what = std::string(k.what) + " round " + std::to_string(round);
            ToolChild child = StartTool(args);
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, span.count())(random)));
            long long written = 0;
            bool killed = KillUnderWay(child, written);
            ToolRun run = FinishTool(child);
            if (!killed) {
                ++finished;
                EXPECT_EQ(run.status, 0) << what << ": " << run.errors;
            } else {
                ++(written > 0 ? whileWriting : beforeWriting);
                EXPECT_EQ(run.status, 128 + SIGKILL) << what;
            }
            // Absent: a new output's name is not there, an appended file shows only its old pages.
            const bool absent = k.append ? ReadTiff(out).size() == oldPages.size()
                                         : access(out.c_str(), F_OK) != 0;
            std::vector<const Fixture *> want = k.append ? oldPages : std::vector<const Fixture *>{};
            if (!absent)
                want.insert(want.end(), runPages.begin(), runPages.end());
            const int failures = FailuresSoFar();
            if (k.append || !absent)
                ExpectPages(out, want, what);
            const bool whole = FailuresSoFar() == failures;
            damaged += whole ? 0 : 1;
            ++(absent ? none : all);
            // A file that took the pages starts again; one left as it was is appended to again,
            // after whatever the killed run wrote past its end.
            if (!absent || !whole)
                reset();
        }
        PrintFigures("host SIGKILL, %s: %d runs, %d killed before writing, %d while writing, "
                     "%d finished; %d files %s, %d with all of the run's pages, %d damaged",
                     k.what, kRounds, beforeWriting, whileWriting, finished, none,
                     k.append ? "with their old pages only" : "absent", all, damaged);
        EXPECT_EQ(damaged, 0) << k.what;
    }
}

TEST_F(RunsTest, ARunOfManyPagesSyncsAFewTimes) {
    constexpr size_t kPages = 300;
    struct Case {
        const char *what;
        bool append;
        size_t most; // syncs in the whole run
    } cases[] = {{"new", false, 4}, {"-a", true, 6}};
    std::vector<size_t> counts;
    for (const Case &k : cases) {
        std::string out = Path(std::string(k.what) + ".tif");
        std::vector<std::string> args{"-q"};
        std::vector<const Fixture *> want;
        if (k.append) {
            Make(out, {inC});
            args.push_back("-a");
            want.push_back(&c);
        }
        for (size_t i = 0; i < kPages; ++i) {
            args.push_back(i % 2 ? inA : inB);
            want.push_back(i % 2 ? &a : &b);
        }
        args.insert(args.end(), {"-o", out});
        std::vector<std::string> calls = TraceFileCalls(Path("trace.txt"), "", args);
        size_t syncs = std::count_if(calls.begin(), calls.end(), [](const std::string &call) {
            return call.starts_with("fsync(") || call.starts_with("fdatasync(");
        });
        counts.push_back(syncs);
        EXPECT_GE(syncs, 1u) << k.what;
        EXPECT_LE(syncs, k.most) << k.what;
        ExpectPages(out, want, k.what);
    }
    PrintFigures("host syncs: a new %zu-page output %zu, a %zu-page -a run %zu", kPages, counts[0],
                 kPages, counts[1]);
}

} // namespace
