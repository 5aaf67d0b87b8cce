// bus.h - choosing the i2c-dev node and handing the transport to the core.
#pragma once

#include "rq57/rq57.h"

namespace rq57transport {

// i2c_write_byte, i2c_read_byte, delay_1ms, delay_10us, in the order the
// core's callback record takes them.
RQ57_Func_Ptr_t callbacks();

// Chooses /dev/i2c-<bus> after checking that it opens read-write, so that a
// missing node fails at once with the system's reason instead of after the
// boot probe. 0, or the errno of the open (nothing chosen then).
int choose_checked_bus(int bus);

}  // namespace rq57transport
