// sensor.cpp - a sensor of a host that drives several: its state swapped in
// around each flow, under the one lock of the process for the core.
#include "rq57host/sensor.h"

#include <array>
#include <utility>

#include "internal.h"
#include "rq57/rq57_regs.h"
#include "watch.h"

namespace rq57host {

struct Sensor::State {
    Watch watch;
    Keeper keeper;
    rq57::ModuleState module{};
    RQ57_Func_Ptr_t callbacks{};  // the core's four, as this sensor's binding set them
    Port port{};
    std::array<PolledRead, rq57::kFlagPolls + 1> ahead{};  // a read of 0x3E, then the polls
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

// In continuous mode a core call may begin by waiting for a frame: a sample
// with its poll of buffer-valid (direct 0x3C bit 0: read, test, wait 1 ms if
// not set), auto-exposure with a read of the run bit (direct 0x3E) and, while
// the sensor measures, that poll. The sensor makes those reads first through
// its port, holding its own lock only, exactly as the core would; the core's
// reads then take them in order and its waits skip the ones already spent.
void Sensor::read_ahead(bool run_bit_first) {
    State &s = *state_;
    uint32_t reads = 0, waits = 0;
    const auto read = [&](uint8_t reg, uint8_t &b) {
        const int status = s.port.read_byte(s.port.context, dev_.i2c_addr, reg, &b);
        s.ahead[reads++] = PolledRead{reg, b, status};
    };
    uint8_t ctrl = 0;
    if (run_bit_first && !stopping(s.watch)) read(RQ57_REG_MEAS_CTRL, ctrl);
    if (!run_bit_first || (ctrl & RQ57_MEAS_RUN)) {
        uint8_t b = 0;
        for (uint32_t polls = 0; polls < rq57::kFlagPolls && !stopping(s.watch); ++polls) {
            read(RQ57_REG_MEAS_STATUS, b);
            if (b & RQ57_MEAS_BUF_VALID) break;
            s.port.wait_us(s.port.context, 1000);
            ++waits;
        }
    }
    s.watch.ahead = s.ahead.data();
    s.watch.ahead_reads = reads;
    s.watch.ahead_waits = waits;
}

// When the chip is in doubt a sample begins with a put-back instead.
bool Sensor::sample_waits() {
    const State &s = *state_;
    return (dev_.range_mode & RQ57_RANGE_CONTINUOUS) && !s.keeper.needs_init &&
           !rq57host::in_doubt(s.keeper, s.watch);
}

// Auto-exposure waits for the frame in progress first when it captures a gray
// value, or when its decision sets an exposure for certain: steps 1 and 2 of
// its probe on a distance that did not jump (any decision sets one then).
bool Sensor::exposure_waits(const RQ57_RangingData_t &data) {
    const rq57::AeState &ae = state_->module.ae;
    if (!(dev_.range_mode & RQ57_RANGE_CONTINUOUS) || dev_.ae_enable != 1 || dev_.freq_mhz == 0) return false;
    if (ae.gray_count >= rq57::kGrayEvery) return true;
    const unsigned jump = ae.last_dist > data.dist ? ae.last_dist - data.dist : data.dist - ae.last_dist;
    return (ae.step == 1 || ae.step == 2) && jump < rq57::kProbeRestartRaw;
}

Sample Sensor::sample(Xtalk xtalk) {
    const std::lock_guard own(lock_);
    Sample out;
    RQ57_RangingData_t data{0, 0};
    if (sample_waits()) read_ahead(false);
    {
        const InForce in_force(*this, true);
        if (!sample_reading(dev_, xtalk, out, data)) return out;
    }
    if (exposure_waits(data)) read_ahead(true);
    const InForce in_force(*this, true);
    sample_finish(dev_, out, data);
    return out;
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
