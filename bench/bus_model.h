// bus_model.h - the time of one sample over the bridge's i2c-dev transport at
// the standard bus clocks: the bits of each transfer, the sensor's frame, and
// sample streams measured on the virtual sensor with the transport's timing.
#pragma once

namespace rq57bench {

// Bits on the wire, start, address, acknowledge and stop included.
// Combined write-then-read of one byte: S, address+W, ACK, register, ACK,
// repeated start, address+R, ACK, data, NACK, P.
constexpr unsigned kReadBits = 1 + 8 + 1 + 8 + 1 + 1 + 8 + 1 + 8 + 1 + 1;
// Two-byte write: S, address+W, ACK, register, ACK, value, ACK, P.
constexpr unsigned kWriteBits = 1 + 8 + 1 + 8 + 1 + 8 + 1 + 1;
// The transport sleeps this long after every read.
constexpr double kReadSleepUs = 1000.0;

// Markdown section on stdout.
void print_bus_model();

}  // namespace rq57bench
