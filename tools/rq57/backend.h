// backend.h - what the core's four callbacks are bound to: the virtual RQ57 or
// /dev/i2c-N through the bridge's transport.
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
    // The model behind the callbacks, or null on a real bus.
    virtual rq57sim::Sensor *sensor() { return nullptr; }
};

// The virtual RQ57 looking at `scene`. With a non-empty `trace_path` every
// access and wait is recorded and written there when the backend goes.
std::unique_ptr<Backend> make_sim_backend(const rq57sim::Scene &scene, const std::string &trace_path);

// /dev/i2c-<bus>. Checks first that the node opens read-write, so that a
// missing node fails at once with the system's reason instead of after the
// boot probe's seconds; throws Failure("/dev/i2c-N: <strerror>").
std::unique_ptr<Backend> make_bus_backend(int bus);

}  // namespace rq57tool
