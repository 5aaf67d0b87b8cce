// signals.cpp - one flag for the three stop signals.
#include "signals.h"

#include <type_traits>

namespace rq57tool {
namespace {

// Turns three stop signals into one process-wide flag that running work can poll. The constructor
// clears the flag before installing on_stop and saves the old handlers, which the destructor puts
// back.
static_assert(std::is_same_v<sig_atomic_t, int>, "the flag is handed on as a volatile int");
volatile sig_atomic_t g_caught = 0;
constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void on_stop(int sig) {
    // The first signal wins: SIGTERM after SIGINT leaves SIGINT's number.
    if (g_caught == 0) g_caught = sig;
}

}  // namespace

StopSignals::StopSignals() {
    g_caught = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;  // a write to stdout is not cut short
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &sa, &previous_[i]);
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
}

int StopSignals::caught() { return g_caught; }
// The flag is static, so the pointer outlives any StopSignals object.
const volatile int *StopSignals::flag() { return &g_caught; }

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

}  // namespace rq57tool
