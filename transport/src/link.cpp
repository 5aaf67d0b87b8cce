// link.cpp - opening the virtual sensor or a bus node and binding the host to it.
#include "rq57transport/link.h"

#include <time.h>

#include <cerrno>

#include "rq57host/host.h"
#include "rq57transport/bus.h"
#include "rq57transport/log_summary.h"

namespace rq57transport {
namespace {

uint64_t monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole seconds and the nanosecond remainder are joined, so 2 s and 500,000 ns give 2,000,500.
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

}  // namespace

std::unique_ptr<Link> Link::open_sim(const rq57sim::Scene &scene, const SimOptions &options) {
    std::unique_ptr<Link> link(new Link);
    link->name_ = "the virtual RQ57";
    link->sensor_ = std::make_unique<rq57sim::Sensor>(scene);
    link->sensor_->set_tracing(options.tracing);
    if (options.tracing && options.trace_sink != nullptr)
        link->sensor_->set_trace_sink(options.trace_sink, options.trace_context);
    link->binding_ = std::make_unique<rq57sim::CoreBinding>(*link->sensor_, options.binding);
    rq57host::bind_installed();
    return link;
}

std::unique_ptr<Link> Link::open_bus(int bus, size_t log_lines, int &error) {
    // A refused bus returns here, before the log sink and host callbacks are replaced.
    error = choose_checked_bus(bus);
    if (error != 0) return nullptr;
    summarise_log(log_lines);
    rq57host::bind(callbacks());
    std::unique_ptr<Link> link(new Link);
    link->name_ = node_name(bus);
    link->bus_ = bus;
    // now_us() subtracts this, so a bus link's clock counts from its opening.
    link->origin_us_ = monotonic_us();
    return link;
}

Link::~Link() {
    // The binding was built on a reference to the sensor, so it goes first; on a bus link both
    // pointers are null.
    binding_.reset();
    if (sensor_) sensor_->set_trace_sink(nullptr, nullptr);
}

uint64_t Link::now_us() const { return sensor_ ? sensor_->now_us() : monotonic_us() - origin_us_; }

// A simulated link moves the sensor's clock forward instead of sleeping. On a bus, a signal ends
// the pause early unless keep_sleeping is given and returns true.
void Link::pause_us(uint64_t us, bool (*keep_sleeping)()) {
    if (sensor_) {
        sensor_->advance_us(us);
        return;
    }
    // 1,500,000 us becomes 1 s and 500,000,000 ns, keeping tv_nsec below one second.
    timespec left{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    // An interrupted nanosleep writes the unslept time back into left, so each retry sleeps only
    // the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR && keep_sleeping != nullptr && keep_sleeping()) {
    }
}

}  // namespace rq57transport
