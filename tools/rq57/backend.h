// backend.h - what the core's callbacks are bound to: the virtual RQ57 or
// /dev/i2c-N through the i2c-dev transport. Either way the host layer's
// watching callbacks sit in front (rq57host::bind), so every flow knows which
// accesses failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rq57sim/sim.h"

namespace rq57tool {

class Backend {
public:
    virtual ~Backend() = default;
    // "the virtual RQ57" or "/dev/i2c-1": for messages.
    virtual std::string name() const = 0;
    // Time for the readings' time column: virtual time on the model, the
    // monotonic clock on a real bus.
    virtual uint64_t now_us() const = 0;
    // Lets time pass: virtual time on the model; on a bus a real sleep, cut
    // short by a stop signal.
    virtual void pause_us(uint64_t us) = 0;
    // The model behind the callbacks, or null on a real bus.
    virtual rq57sim::Sensor *sensor() { return nullptr; }
    // The end of a successful command: the trace closed and checked. Throws
    // Failure when it could not be written.
    virtual void finish() {}
};

// The virtual RQ57 looking at `scene`. With a non-empty `trace_path` the file
// is opened first (Failure with status 2 when it cannot be) and every access
// and wait is written to it as it happens.
std::unique_ptr<Backend> make_sim_backend(const rq57sim::Scene &scene, const std::string &trace_path);

// /dev/i2c-<bus>. Checks first that the node opens read-write, so that a
// missing node fails at once with the system's reason instead of after the
// boot probe's seconds; throws Failure("/dev/i2c-N: <strerror>"). The
// transport's log goes to the tool's summary (transport_log.h).
std::unique_ptr<Backend> make_bus_backend(int bus);

}  // namespace rq57tool
