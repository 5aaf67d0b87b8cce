// bus.h - naming and choosing the i2c-dev node, and handing the transport to
// the core.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One register write, and one register read, on the descriptor `fd` of an
// i2c-dev node: the requests, log lines and pause of i2c_write_byte and
// i2c_read_byte, for a link with a node of its own. 0, or the positive errno.
int write_register(int fd, uint8_t addr, uint8_t reg, uint8_t value);
int read_register(int fd, uint8_t addr, uint8_t reg, uint8_t *value);
// Whether a device acknowledges a one-byte read at `addr`: 1, 0 when none
// does, or the negative errno of a request that failed otherwise.
int probe_address(int fd, uint8_t addr);

// Chooses /dev/i2c-<bus> after checking that it opens read-write, so that a
// missing node fails at once with the system's reason instead of after the
// boot probe. 0, or the errno of the open (nothing chosen then).
int choose_checked_bus(int bus);

}  // namespace rq57transport
