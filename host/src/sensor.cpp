// sensor.cpp - a sensor of a host that drives several: its state swapped in
// around each flow, under the one lock of the process for the core.
#include "rq57host/sensor.h"

#include <array>
#include <utility>

#include "module_state.h"
#include "rq57/rq57_regs.h"
#include "watch.h"

namespace rq57host {

// The core polls buffer-valid at most this many times before a sample.
constexpr uint32_t kBufferValidPolls = 2000;

struct Sensor::State {
    Watch watch;
    Keeper keeper;
    rq57::ModuleState module{};
    RQ57_Func_Ptr_t callbacks{};  // the core's four, as this sensor's binding set them
    Port port{};
    std::array<PolledRead, kBufferValidPolls> ahead{};
};

namespace {

// The sensor's state for the one in force, and back: called twice, it leaves
// both as they were.
void exchange(Sensor::State &s) {
    std::swap(watch, s.watch);
    std::swap(keeper, s.keeper);
    std::swap(rq57::module_state, s.module);
    std::swap(i2c_write_byte_lib, s.callbacks.write_byte);
    std::swap(i2c_read_byte_lib, s.callbacks.read_byte);
    std::swap(Delay1msLib, s.callbacks.wait_ms);
    std::swap(Delay10usLib, s.callbacks.wait_10us);
}

}  // namespace

std::mutex &Sensor::core_lock() {
    static std::mutex lock;
    return lock;
}

Sensor::InForce::InForce(Sensor &sensor, bool own_held) : sensor_(sensor), own_held_(own_held) {
    if (!own_held_) sensor_.lock_.lock();
    core_lock().lock();
    exchange(*sensor_.state_);
}

Sensor::InForce::~InForce() {
    // Nothing read ahead outlives the flow it was made for.
    watch.ahead_reads = watch.ahead_waits = 0;
    exchange(*sensor_.state_);
    core_lock().unlock();
    if (!own_held_) sensor_.lock_.unlock();
}

Sensor::Sensor(const Port &port, const char *bus, uint8_t addr)
    : state_(std::make_unique<State>()), bus_(bus != nullptr ? bus : "the bus"), addr_(addr) {
    state_->port = port;
    with([&](RQ57_Dev_t &) { bind_port(port); });
}

Sensor::~Sensor() = default;

int Sensor::bring_up(int mode, Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::bring_up(dev, mode, account, addr_); });
}

// The core's sample in continuous mode begins with its poll of buffer-valid
// (direct 0x3C bit 0: read, test, wait 1 ms if not set). The sensor makes that
// poll first through its port, holding its own lock only, exactly as the core
// would; the core's poll then takes those reads in order and skips the waits
// already spent. When the chip is in doubt the sample begins with a put-back
// instead, and nothing is read ahead.
void Sensor::poll_ahead() {
    State &s = *state_;
    if (!(dev_.range_mode & RQ57_RANGE_CONTINUOUS) || s.keeper.needs_init || rq57host::in_doubt(s.keeper, s.watch)) return;
    uint8_t b = 0;
    uint32_t reads = 0, waits = 0;
    while (reads < kBufferValidPolls && !stopping(s.watch)) {
        const int status = s.port.read_byte(s.port.context, dev_.i2c_addr, RQ57_REG_MEAS_STATUS, &b);
        s.ahead[reads++] = PolledRead{b, status};
        if (b & RQ57_MEAS_BUF_VALID) break;
        s.port.wait_us(s.port.context, 1000);
        ++waits;
    }
    s.watch.ahead = s.ahead.data();
    s.watch.ahead_reads = reads;
    s.watch.ahead_waits = waits;
}

Sample Sensor::sample(Xtalk xtalk) {
    const std::lock_guard own(lock_);
    poll_ahead();
    const InForce in_force(*this, true);
    return take_sample(dev_, xtalk);
}

int Sensor::start_measurement(Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::start_measurement(dev, account); });
}

int Sensor::stop_measurement(Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::stop_measurement(dev, account); });
}

int Sensor::put_back(Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::put_back(dev, account); });
}

int Sensor::read_temperature(Temperature &out, Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::read_temperature(dev, out, account); });
}

int Sensor::set_block(const uint8_t *bytes, size_t len, Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::set_block(dev, bytes, len, account); });
}

int Sensor::send_stored_block(const uint8_t *block, bool force, BlockProblem &problem, Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::send_stored_block(dev, block, force, problem, account); });
}

int Sensor::calibrate(CalibKind kind, const CalibOptions &options, Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::calibrate(dev, kind, options, account); });
}

int Sensor::calibrate_checked(CalibKind kind, const CheckedOptions &options, CalibReport &report,
                              Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::calibrate_checked(dev, kind, options, report, account); });
}

int Sensor::factory(const FactoryOptions &options, FactoryReport &report, Account &account) {
    return with([&](RQ57_Dev_t &dev) { return rq57host::factory(dev, options, report, account); });
}

void Sensor::observe(BusObserver observer, void *context) {
    const std::lock_guard own(lock_);
    state_->watch.observer = observer;
    state_->watch.context = context;
}

void Sensor::set_stop(const volatile int *flag) {
    const std::lock_guard own(lock_);
    state_->watch.stop = flag;
}

RQ57_Dev_t Sensor::dev() {
    const std::lock_guard own(lock_);
    return dev_;
}

uint8_t Sensor::addr() {
    const std::lock_guard own(lock_);
    return addr_;
}

bool Sensor::needs_init() {
    const std::lock_guard own(lock_);
    return state_->keeper.needs_init;
}

bool Sensor::in_doubt() {
    const std::lock_guard own(lock_);
    return rq57host::in_doubt(state_->keeper, state_->watch);
}

uint32_t Sensor::failed_accesses() {
    const std::lock_guard own(lock_);
    return state_->watch.failures;
}

std::string Sensor::explain(const Account &account) {
    return with([&](RQ57_Dev_t &) {
        char line[kLineSize];
        rq57host::explain(account, Where{bus_.c_str(), addr_}, line, sizeof line);
        return std::string(line);
    });
}

std::string Sensor::stream_end(const Account &gone) {
    return with([&](RQ57_Dev_t &) {
        char line[kLineSize];
        stream_end_text(gone, Where{bus_.c_str(), addr_}, line, sizeof line);
        return std::string(line);
    });
}

}  // namespace rq57host
