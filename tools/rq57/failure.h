// failure.h - the one way a command gives up: a one-line message for stderr.
#pragma once

#include <stdexcept>
#include <string>

namespace rq57tool {

constexpr int kExitFailure = 1;  // the sensor, the bus or a file failed
constexpr int kExitUsage = 2;    // the command line (or the trace file) was wrong

// main() prints "rq57: <what>" and exits with `exit_code`. A usage failure
// adds a usage line: `usage`, or the tool's own when that is empty;
// `bus_errno` is the errno the message already names, so the transport's
// summary need not repeat it.
struct Failure : std::runtime_error {
    explicit Failure(const std::string &what, int exit_code = kExitFailure)
        : std::runtime_error(what), exit_code(exit_code) {}
    int exit_code;
    bool show_usage = false;
    std::string usage;
    int bus_errno = 0;
};

inline Failure usage_failure(const std::string &what) {
    Failure f(what, kExitUsage);
    f.show_usage = true;
    return f;
}

}  // namespace rq57tool
