// status_text.h - the host layer's words for a core status, as a string.
#pragma once

#include <string>

#include "rq57host/host.h"

namespace rq57tool {

// "success", "the amplitude did not settle near the target (-4)", "a bus
// transfer failed: Remote I/O error (121)", ...
inline std::string describe_status(int status) {
    char line[rq57host::kLineSize];
    rq57host::status_text(status, line, sizeof line);
    return line;
}

}  // namespace rq57tool
