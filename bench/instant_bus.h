// instant_bus.h - a bus that answers at once: every handshake flag up, the
// mailbox ready at the first poll, waits that take no time. It measures the
// host's own cost of an operation without any bus or sensor time.
#pragma once

#include <cstdint>

namespace rq57bench {

// Installs the instant callbacks and puts a sample (distance, amplitude) and
// a gray value into its registers.
void install_instant_bus(uint16_t dist, uint16_t amp, uint16_t gray);

}  // namespace rq57bench
