// failure.h - the one way a command gives up: a one-line message for stderr.
#pragma once

#include <stdexcept>
#include <string>

namespace rq57tool {

// main() prints "rq57: <what>" and exits with `exit_code`.
struct Failure : std::runtime_error {
    explicit Failure(const std::string &what, int exit_code = 1)
        : std::runtime_error(what), exit_code(exit_code) {}
    int exit_code;
};

}  // namespace rq57tool
