// Progress bar and the stop signals. A test can have the program interrupt itself at a given
// percentage (VAVEVAR_TEST_INTERRUPT_AT), so that cancelling is tested through the real signal
// path.
#include "host/progress.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

// SIGPIPE among them: a reader of standard output or error that goes away must not kill the run
// before it takes back the pages it added.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

volatile sig_atomic_t nSignal = 0;
int nInterruptAt = -1;

struct ProgressLine {
    int page, input, inputs;
    const char *name;
    bool show;
    int lastPercent;
};
ProgressLine progress{};

void OnInterrupt(int sig) {
    if (nSignal == 0)
        nSignal = sig;
}

void Draw(int percent) {
    constexpr int kWidth = 30;
    int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\rpage %d, input %d of %d [%.*s%*s] %3d%% %s", progress.page,
                 progress.input, progress.inputs, filled, "##############################",
                 kWidth - filled, "", percent, progress.name);
    std::fflush(stderr);
}

} // namespace

void HostCatchInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) {
        struct sigaction old {};
        // Under nohup and the like the program keeps ignoring what it was told to ignore.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    if (const char *at = std::getenv("VAVEVAR_TEST_INTERRUPT_AT"))
        nInterruptAt = std::atoi(at);
}

bool HostInterrupted() { return nSignal != 0; }

int HostInterruptSignal() { return nSignal; }

void HostProgressBegin(int page, int input, int inputs, const char *name, bool show) {
    progress = ProgressLine{page, input, inputs, name, show, -1};
    if (show)
        Draw(0);
}

void HostProgressEnd(bool complete) {
    if (!progress.show)
        return;
    if (complete)
        Draw(100);
    std::fputc('\n', stderr);
}

int16_t HostOnProgress(int16_t, int16_t nPercent, uint32_t) {
    int percent = nPercent < 0 ? 0 : nPercent > 100 ? 100 : nPercent;
    if (nInterruptAt >= 0 && percent >= nInterruptAt)
        raise(SIGINT);
    if (progress.show && percent != progress.lastPercent)
        Draw(percent);
    progress.lastPercent = percent;
    return nSignal != 0 ? 0 : 1;
}
