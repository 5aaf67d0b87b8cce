// signals.h - SIGINT, SIGTERM and SIGHUP as a request to stop.
//
// While a StopSignals lives, each of the three only records its number; the
// work looks at the flag between samples, or hands it to a calibration as its
// `abandon` flag, and ends as it would on its own. The handlers before are put
// back at the end.
#pragma once

#include <signal.h>

namespace rq57tool {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The first stop signal that came, or 0.
    static int caught();
    // The same as a flag for rq57host::CalibOptions::abandon.
    static const volatile int *flag();

private:
    struct sigaction previous_[3];
};

// "SIGINT", "SIGTERM", "SIGHUP".
const char *signal_name(int sig);
// A shell's status for a process ended by `sig`: 128 + the number.
inline int signal_exit_status(int sig) { return 128 + sig; }

}  // namespace rq57tool
