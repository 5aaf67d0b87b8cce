// sensor.h - one sensor of a host that drives any number of them, on any
// number of buses: its record, its own copy of the core's module state
// (auto-exposure's memory, the chip's calibration values, the bad-pixel mask,
// the DRNU work), its port (bus and address), its lock, and the host's state
// of it (the watch and the keeper: failed accesses, the state to put back,
// needs-init, observers, the stop request).
//
// The core and the flows of host.h work on the sensor in force. A Sensor puts
// itself in force around each flow: it takes its own lock, then the one lock
// of the process for the core, swaps its state in, runs the flow, swaps it
// out. One core call runs at a time in the process, and each sensor's results
// and bus traffic are those of a process that drives that sensor alone.
//
// In continuous mode a sample, and auto-exposure when it has to wait for the
// next frame, wait holding the sensor's own lock only, so that one sensor's
// frame does not hold the others up (sample()).
//
// Callbacks a flow makes (progress, checked, place, done, bus observers) run
// with the core's lock held: they may not use another Sensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rq57host/checks.h"
#include "rq57host/host.h"

namespace rq57host {

class Sensor {
public:
    // Nothing goes on the bus. `port` must stay usable for the sensor's life;
    // `bus` names it in messages ("/dev/i2c-1", "the virtual RQ57").
    Sensor(const Port &port, const char *bus, uint8_t addr = kSensorAddr);
    ~Sensor();
    Sensor(const Sensor &) = delete;
    Sensor &operator=(const Sensor &) = delete;

    // Runs `flow(dev)` with this sensor in force, `dev` its record. The flow
    // calls the free functions of host.h and checks.h (or the core) on it,
    // never a Sensor's own.
    template <class Flow>
    decltype(auto) with(Flow &&flow) {
        const InForce in_force(*this, false);
        return flow(dev_);
    }

    // The flows of host.h and checks.h on this sensor.
    int bring_up(int mode, Account &account);  // at addr()
    // Continuous mode: the waits for a frame's buffer-valid flag hold only
    // this sensor's lock; the core's poll is then handed what they read.
    Sample sample(Xtalk xtalk = Xtalk::Always);
    int start_measurement(Account &account);
    int stop_measurement(Account &account);
    int put_back(Account &account);
    int read_temperature(Temperature &out, Account &account);
    int set_block(const uint8_t *bytes, size_t len, Account &account);
    int send_stored_block(const uint8_t *block, bool force, BlockProblem &problem, Account &account);
    int calibrate(CalibKind kind, const CalibOptions &options, Account &account);
    int calibrate_checked(CalibKind kind, const CheckedOptions &options, CalibReport &report, Account &account);
    int factory(const FactoryOptions &options, FactoryReport &report, Account &account);

    // Moves the sensor to `to` (RQ57_SetSlaveAddr), checked: a 7-bit address
    // outside the reserved ones unless `force`, where no device answers
    // before, and where the sensor alone answers after (not at its old
    // address). The sensor keeps it until it loses power. 0, or -1 with the
    // reason in `account` (step Address): BadArgument, AddressTaken, NotMoved,
    // BusError (a probe that could not tell, or the write).
    int change_address(uint8_t to, Account &account, bool force = false);

    // Every access of this sensor, after it happened; null removes it.
    void observe(BusObserver observer, void *context);
    // While `*flag` is non-zero every access of this sensor fails at once
    // (as StopScope); null: no stop request.
    void set_stop(const volatile int *flag);

    // The record as the last flow left it (the block in force, mode, ...).
    RQ57_Dev_t dev();
    uint8_t addr();                 // where the sensor answers
    const std::string &bus() const { return bus_; }
    bool needs_init();
    bool in_doubt();
    uint32_t failed_accesses();     // since it was made

    // The account in words, as explain() and stream_end_text() write them,
    // naming this sensor's bus and address.
    std::string explain(const Account &account);
    std::string stream_end(const Account &gone);

    // The process's lock for the core: held by every Sensor while it is in force.
    static std::mutex &core_lock();

    struct State;

private:
    // Holds the sensor's own lock (unless held already) and the core's, with
    // the sensor's state swapped in, for its life.
    class InForce {
    public:
        InForce(Sensor &sensor, bool own_held);
        ~InForce();
        InForce(const InForce &) = delete;
        InForce &operator=(const InForce &) = delete;

    private:
        Sensor &sensor_;
        bool own_held_;
    };

    void read_ahead(bool run_bit_first);
    bool sample_waits();
    bool exposure_waits(const RQ57_RangingData_t &data);

    std::unique_ptr<State> state_;
    RQ57_Dev_t dev_{};
    std::string bus_;
    uint8_t addr_;
    std::mutex lock_;
};

}  // namespace rq57host
