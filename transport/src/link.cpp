// link.cpp - opening the virtual sensor or a bus node and binding the host to it.
#include "rq57transport/link.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "rq57host/host.h"
#include "rq57transport/bus.h"
#include "rq57transport/log_summary.h"

namespace rq57transport {
namespace {

// Whole microseconds, the nanosecond remainder dropped: 2 s and 1999 ns give 2000001. The seconds
// are widened before the multiplication, so a 32-bit time_t cannot overflow.
uint64_t monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// The sim_ and board_ functions get the Link itself as their context, as port() hands it out.
// These take no lock, because the sensor belongs to this one link.
int sim_write(void *link, uint8_t addr, uint8_t reg, uint8_t value) {
    return static_cast<Link *>(link)->binding()->write(addr, reg, value);
}
int sim_read(void *link, uint8_t addr, uint8_t reg, uint8_t *value) {
    return static_cast<Link *>(link)->binding()->read(addr, reg, value);
}
void sim_wait(void *link, uint64_t us) { static_cast<Link *>(link)->binding()->wait_us(us); }
int sim_probe(void *link, uint8_t addr) { return static_cast<Link *>(link)->sensor()->acknowledges(addr) ? 1 : 0; }

// A link on a board: under the board's lock.
Link &board_link(void *link, std::unique_lock<std::mutex> &hold) {
    Link &l = *static_cast<Link *>(link);
    // The lock is moved into the caller's variable, so it outlasts this function and is released
    // only after the caller's transfer has produced its result.
    hold = std::unique_lock<std::mutex>(l.board()->lock);
    return l;
}
int board_write(void *link, uint8_t addr, uint8_t reg, uint8_t value) {
    std::unique_lock<std::mutex> hold;
    return board_link(link, hold).binding()->write(addr, reg, value);
}
int board_read(void *link, uint8_t addr, uint8_t reg, uint8_t *value) {
    std::unique_lock<std::mutex> hold;
    return board_link(link, hold).binding()->read(addr, reg, value);
}
void board_wait(void *link, uint64_t us) {
    std::unique_lock<std::mutex> hold;
    board_link(link, hold).binding()->wait_us(us);
}
int board_probe(void *link, uint8_t addr) {
    std::unique_lock<std::mutex> hold;
    Link &l = board_link(link, hold);
    return l.board()->board.bus(l.board_bus()).acknowledges(addr) ? 1 : 0;
}

// Unlike the functions above, the context here is the address of the link's descriptor, not the
// Link.
int bus_write(void *fd, uint8_t addr, uint8_t reg, uint8_t value) {
    return write_register(*static_cast<int *>(fd), addr, reg, value);
}
int bus_read(void *fd, uint8_t addr, uint8_t reg, uint8_t *value) {
    return read_register(*static_cast<int *>(fd), addr, reg, value);
}
// As the transport's delays sleep: a signal ends the wait.
void bus_wait(void *, uint64_t us) { usleep(static_cast<useconds_t>(us)); }
// Gives 1 for an acknowledgement, 0 for none and a negative errno for other failures.
int bus_probe(void *fd, uint8_t addr) { return probe_address(*static_cast<int *>(fd), addr); }

// A link reached through its port leaves the core's callbacks alone: it may
// open and close while other sensors are in force.
rq57sim::BindingOptions binding_options(const SimOptions &options) {
    rq57sim::BindingOptions b = options.binding;
    // bind_core decides this, whatever the caller put in options.binding.
    b.install = options.bind_core;
    return b;
}

}  // namespace

std::unique_ptr<Link> Link::open_sim(const rq57sim::Scene &scene, const SimOptions &options) {
    std::unique_ptr<Link> link(new Link);
    link->name_ = "the virtual RQ57";
    link->sensor_ = std::make_unique<rq57sim::Sensor>(scene);
    link->sensor_->set_tracing(options.tracing);
    if (options.tracing && options.trace_sink != nullptr)
        link->sensor_->set_trace_sink(options.trace_sink, options.trace_context);
    // The binding is built on the sensor, so the sensor has to exist first.
    link->binding_ = std::make_unique<rq57sim::CoreBinding>(*link->sensor_, binding_options(options));
    if (options.bind_core) rq57host::bind_installed();
    return link;
}

std::unique_ptr<Link> Link::open_board(std::shared_ptr<SimBoard> board, long bus, const SimOptions &options) {
    std::unique_ptr<Link> link(new Link);
    link->name_ = "virtual bus " + std::to_string(bus);
    link->board_ = std::move(board);
    link->board_bus_ = bus;
    // Held for the whole setup, since other links may share the board. Being declared after link,
    // it is released first if something below throws, so ~Link can take the same lock.
    const std::lock_guard<std::mutex> hold(link->board_->lock);
    rq57sim::Bus &b = link->board_->board.bus(bus);
    for (size_t i = 0; i < b.size(); ++i) b.sensor(i).set_tracing(options.tracing);
    // Remembered so that the destructor clears the board's sink only if this link set it.
    link->traces_board_ = options.tracing && options.trace_sink != nullptr;
    if (link->traces_board_) link->board_->board.set_trace_sink(options.trace_sink, options.trace_context);
    link->binding_ = std::make_unique<rq57sim::CoreBinding>(link->board_->board, binding_options(options));
    link->binding_->select(bus);
    if (options.bind_core) rq57host::bind_installed();
    return link;
}

// With bind_core the node is only opened as a check, and the transport opens its own at the first
// transfer. Otherwise the link owns the descriptor. On failure, error holds a positive errno and
// the result is null.
std::unique_ptr<Link> Link::open_bus(int bus, size_t log_lines, int &error, bool bind_core) {
    std::unique_ptr<Link> link(new Link);
    if (bind_core) {
        error = choose_checked_bus(bus);
    } else {
        link->fd_ = open(node_name(bus).c_str(), O_RDWR | O_CLOEXEC);
        error = link->fd_ < 0 ? errno : 0;
    }
    // Leaving here keeps the previous bus choice, log summary and host binding in force.
    if (error != 0) return nullptr;
    if (log_lines != 0) summarise_log(log_lines);
    if (bind_core) rq57host::bind(callbacks());
    link->name_ = node_name(bus);
    link->bus_ = bus;
    link->origin_us_ = monotonic_us();
    return link;
}

Link::~Link() {
    // The binding goes first, while the sensor or board it was built on still exists.
    binding_.reset();
    if (sensor_) sensor_->set_trace_sink(nullptr, nullptr);
    if (board_ && traces_board_) {
        const std::lock_guard<std::mutex> hold(board_->lock);
        board_->board.set_trace_sink(nullptr, nullptr);
    }
    if (fd_ >= 0) close(fd_);
}

// The port points into this link, so it must not be used after the link is destroyed.
rq57host::Port Link::port() {
    if (sensor_) return rq57host::Port{sim_write, sim_read, sim_wait, sim_probe, this};
    if (board_) return rq57host::Port{board_write, board_read, board_wait, board_probe, this};
    return rq57host::Port{bus_write, bus_read, bus_wait, bus_probe, &fd_};
}

// Virtual links read simulated time, which links on one board share; a bus link counts real time
// from its opening.
uint64_t Link::now_us() const {
    if (sensor_) return sensor_->now_us();
    if (board_) {
        const std::lock_guard<std::mutex> hold(board_->lock);
        return board_->board.now_us();
    }
    return monotonic_us() - origin_us_;
}

// On a virtual link this moves simulated time forward without sleeping, and keep_sleeping is not
// asked.
void Link::pause_us(uint64_t us, bool (*keep_sleeping)()) {
    if (sensor_) {
        sensor_->advance_us(us);
        return;
    }
    if (board_) {
        const std::lock_guard<std::mutex> hold(board_->lock);
        board_->board.advance_us(us);
        return;
    }
    // For example, 1500000 us becomes 1 s and 500000000 ns, which keeps the nanoseconds below one
    // second as nanosleep requires.
    timespec left{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    // After a signal, nanosleep leaves the unslept time in left, so the loop resumes with the
    // remainder. Without a callback, or when it returns false, the signal ends the pause early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR && keep_sleeping != nullptr && keep_sleeping()) {
    }
}

}  // namespace rq57transport
