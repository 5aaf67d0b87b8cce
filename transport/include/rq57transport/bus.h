// bus.h - naming and choosing the i2c-dev node, and handing the transport to
// the core.
#pragma once

#include <cstddef>
#include <string>

#include "rq57/rq57.h"

namespace rq57transport {

// Room for "/dev/i2c-" and any int ("-2147483648"), with the terminator.
constexpr size_t kNodePathSize = 32;

// "/dev/i2c-<bus>" into `path`; allocates nothing.
void node_path(int bus, char (&path)[kNodePathSize]);

// The same, for messages.
inline std::string node_name(int bus) {
    char path[kNodePathSize];
    node_path(bus, path);
    return path;
}

// i2c_write_byte, i2c_read_byte, delay_1ms, delay_10us, in the order the
// core's callback record takes them.
RQ57_Func_Ptr_t callbacks();

// Chooses /dev/i2c-<bus> after checking that it opens read-write, so that a
// missing node fails at once with the system's reason instead of after the
// boot probe. 0, or the errno of the open (nothing chosen then).
int choose_checked_bus(int bus);

}  // namespace rq57transport
