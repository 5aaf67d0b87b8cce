// binding.cpp - the core library's four callbacks bound to one Sensor or to a
// Board, with the rigs' watchdog and access hooks.
#include <cstdio>
#include <cstdlib>

#include "model.h"
#include "rq57/rq57.h"

namespace rq57sim {
namespace {

// Head of a chain of installed bindings, linked through previous_, newest first. While it is null,
// the read and write callbacks return -1 and the wait callbacks do nothing.
CoreBinding *g_current = nullptr;  // C callbacks carry no user pointer

int cb_write(uint8_t addr, uint8_t reg, uint8_t value) { return g_current ? g_current->write(addr, reg, value) : -1; }
int cb_read(uint8_t addr, uint8_t reg, uint8_t *value) { return g_current ? g_current->read(addr, reg, value) : -1; }
void cb_wait_ms(uint32_t count) {
    if (g_current) g_current->wait_us(uint64_t{count} * 1000u);
}
void cb_wait_10us(uint32_t count) {
    if (g_current) g_current->wait_us(uint64_t{count} * 10u);
}

}  // namespace

void CoreBinding::install() {
    if (!options_.install) return;
    // The link must be saved before g_current is overwritten, since the destructor restores from
    // it.
    previous_ = g_current;
    g_current = this;
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{cb_write, cb_read, cb_wait_ms, cb_wait_10us});
}

CoreBinding::CoreBinding(Sensor &sensor, const BindingOptions &options) : sensor_(&sensor), options_(options) {
    install();
}

CoreBinding::CoreBinding(Board &board, const BindingOptions &options) : board_(&board), options_(options) {
    const std::vector<long> buses = board.buses();
    // buses() lists numbers in ascending order, so a board's binding starts on its lowest-numbered
    // bus until select() changes it.
    if (!buses.empty()) selected_ = buses.front();
    install();
}

CoreBinding::~CoreBinding() {
    if (!options_.install) return;
    // Out of the chain of bindings, wherever it stands in it (the links of a
    // host with several sensors close in any order).
    if (g_current == this) g_current = previous_;
    // With C on top of B on top of A, destroying B relinks C to A. Otherwise C's destructor would
    // later make the destroyed B current.
    for (CoreBinding *b = g_current; b != nullptr; b = b->previous_)
        if (b->previous_ == this) b->previous_ = previous_;
    if (g_current == nullptr) SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{nullptr, nullptr, nullptr, nullptr});
}

Sensor &CoreBinding::sensor() {
    if (sensor_ == nullptr) {
        std::fprintf(stderr, "rq57sim: a board's binding has no one sensor\n");
        std::abort();
    }
    return *sensor_;
}

void CoreBinding::select(long bus) { selected_ = bus; }

uint64_t CoreBinding::now_us() const { return sensor_ != nullptr ? sensor_->now_us() : board_->now_us(); }

void CoreBinding::watch(uint64_t bound_us, uint64_t max_accesses) {
    watching_ = true;
    start_us_ = now_us();
    bound_us_ = bound_us;
    max_accesses_ = max_accesses;
    accesses_ = 0;
}

void CoreBinding::unwatch() { watching_ = false; }

uint64_t CoreBinding::elapsed_us() const { return now_us() - start_us_; }

void CoreBinding::check() {
    if (!watching_) return;
    // Both limits are strict: with max_accesses 100, the 101st access since watch() trips it. Time
    // is tested first, so it is the reason given when both are exceeded.
    const char *why = elapsed_us() > bound_us_ ? "virtual time bound" : accesses_ > max_accesses_ ? "access bound" : nullptr;
    if (why == nullptr) return;
    // The hook runs before the abort and does not replace it: if it returns, the process still
    // ends below.
    if (options_.on_hang != nullptr) options_.on_hang(why, elapsed_us(), accesses_, options_.context);
    std::fprintf(stderr, "rq57sim: hang (%s) after %llu us and %llu accesses\n", why,
                 static_cast<unsigned long long>(elapsed_us()), static_cast<unsigned long long>(accesses_));
    std::abort();
}

int CoreBinding::access(bool write, uint8_t addr, uint8_t reg, uint8_t *value) {
    const uint64_t index = accesses_++;
    int status = 0;
    uint8_t seen = 0;
    // When the hook returns true, no sensor sees the access and the caller gets the status the
    // hook left, 0 if it set none. When it returns false, that status is overwritten by the real
    // one.
    const bool lost = options_.intercept != nullptr && options_.intercept(write, reg, index, &status, options_.context);
    if (!lost) {
        if (sensor_ != nullptr) {
            status = write ? sensor_->write(addr, reg, *value) : sensor_->read(addr, reg, value);
        } else {
            // Looked up on each access, so select() takes effect at once; a number the board does
            // not have yet creates an empty bus.
            Bus &bus = board_->bus(selected_);
            status = write ? bus.write(addr, reg, *value) : bus.read(addr, reg, value);
        }
        // A failed read leaves seen at 0, so the observer is not handed whatever the caller's
        // buffer held.
        if (write || (status == 0 && value != nullptr)) seen = *value;
    } else if (write) {
        seen = *value;
    }
    if (options_.observe != nullptr) options_.observe(write, reg, seen, status, options_.context);
    check();
    return status;
}

int CoreBinding::write(uint8_t addr, uint8_t reg, uint8_t value) { return access(true, addr, reg, &value); }

int CoreBinding::read(uint8_t addr, uint8_t reg, uint8_t *value) { return access(false, addr, reg, value); }

void CoreBinding::wait_us(uint64_t us) {
    if (sensor_ != nullptr)
        sensor_->advance_us(us);
    else
        board_->advance_us(us);
    // Checked after waits too, so a loop that only waits still reaches the time bound.
    check();
}

}  // namespace rq57sim
