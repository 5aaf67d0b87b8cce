// link.h - one link to a sensor: the virtual RQ57, or /dev/i2c-N through the
// i2c-dev transport, bound to the core with the host layer's watch in front
// (rq57host::bind), so that every flow knows which accesses failed. The tool,
// the Python module, the tests, the benchmarks and the fuzzers open their
// sensor through it. One link at a time is bound to the core, like the core's
// callbacks; a host that drives several sensors (rq57host::Sensor) opens its
// links unbound and reaches each through its port().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "rq57host/host.h"
#include "rq57sim/sim.h"

namespace rq57transport {

struct SimOptions {
    // Keep every access and wait in the Sensor's trace; a long stream of
    // readings grows it without end.
    bool tracing = true;
    // With tracing on, each entry goes to the sink as it happens instead.
    rq57sim::Sensor::TraceSink trace_sink = nullptr;
    void *trace_context = nullptr;
    // Between the core and the Sensor: a watchdog, hooks on every access.
    rq57sim::BindingOptions binding = {};
    // Bind the core's callbacks to this link; false: reach it through port().
    bool bind_core = true;
};

// Virtual sensors on the buses of one board (rq57sim::Board), shared by the
// links opened on it. Its lock serialises their accesses and waits, since a
// host's sensors use their links from several threads.
struct SimBoard {
    explicit SimBoard(std::span<const rq57sim::Placement> sensors) : board(sensors) {}
    rq57sim::Board board;
    std::mutex lock;
};

class Link {
public:
    // The virtual RQ57 looking at `scene`.
    static std::unique_ptr<Link> open_sim(const rq57sim::Scene &scene, const SimOptions &options = {});
    // Bus `bus` of `board`, each access routed to the sensors answering at its
    // address. Waits let time pass for the whole board. `tracing` applies to
    // every sensor of the bus; a trace sink takes the whole board's one trace
    // (rq57sim::Board::set_trace_sink) until this link closes.
    static std::unique_ptr<Link> open_board(std::shared_ptr<SimBoard> board, long bus,
                                            const SimOptions &options = {});
    // /dev/i2c-<bus>, after checking that the node opens read-write, so that a
    // missing node fails at once instead of after the boot probe: null, with
    // `error` the errno of the open, when it does not. The transport's log
    // goes to the summary (log_summary.h), `log_lines` distinct lines kept
    // (0: the log sink is left as it is).
    // With `bind_core` false the link opens a descriptor of its own for port().
    static std::unique_ptr<Link> open_bus(int bus, size_t log_lines, int &error, bool bind_core = true);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // "the virtual RQ57" or "/dev/i2c-1": for messages.
    const std::string &name() const { return name_; }
    int bus() const { return bus_; }  // -1 on the virtual sensor
    // The model behind the callbacks and its binding, or null on a bus (and on
    // a board, which has several: board()).
    rq57sim::Sensor *sensor() { return sensor_.get(); }
    SimBoard *board() { return board_.get(); }
    long board_bus() const { return board_bus_; }  // the bus of the board
    rq57sim::CoreBinding *binding() { return binding_.get(); }
    // Virtual time on the model; on a bus the monotonic clock since the link opened.
    uint64_t now_us() const;
    // Lets time pass: virtual time on the model; on a bus a real sleep that a
    // signal ends, unless `keep_sleeping` is given and says to go on.
    void pause_us(uint64_t us, bool (*keep_sleeping)() = nullptr);
    // Takes the core's callbacks off the model, which stays for peeks.
    void unbind() { binding_.reset(); }
    // This link as a host Sensor's port: accesses, waits (pause_us) and the
    // probe of an address (on the model: whether it acknowledges there).
    rq57host::Port port();

private:
    Link() = default;
    int fd_ = -1;  // the descriptor of an unbound bus link
    std::string name_;
    int bus_ = -1;
    uint64_t origin_us_ = 0;
    std::unique_ptr<rq57sim::Sensor> sensor_;
    std::shared_ptr<SimBoard> board_;
    long board_bus_ = -1;
    bool traces_board_ = false;  // its sink takes the board's trace
    std::unique_ptr<rq57sim::CoreBinding> binding_;
};

}  // namespace rq57transport
