// status_text.h - a status code of the core in words.
#pragma once

#include <string>

namespace rq57tool {

// "success", "the amplitude did not settle near the target (-4)", "a bus
// transfer failed: Remote I/O error (121)", ... Codes are OR-ed, so a
// negative code that is none of the library's own is said to be a mix.
std::string describe_status(int status);

}  // namespace rq57tool
