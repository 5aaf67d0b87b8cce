// watch.h - what the flows share: the bus watch, the step accounting and the
// keeper of the sensor's intended state.
#pragma once

#include <cerrno>

#include "rq57host/host.h"

namespace rq57host {

// What an access returns once the caller asked to stop: it never reached the bus.
constexpr int kStoppedStatus = EINTR;

// One read made ahead of the core (Sensor::sample): its register, the byte
// as the read left it, and the read's status.
struct PolledRead {
    uint8_t reg;
    uint8_t value;
    int status;
};

// ---- the state of the sensor in force -------------------------------------------------
// The watch (bus_watch.cpp) and the keeper (keeper.cpp). Plain values, so that a
// test can resume one healthy prefix many times, and a host of several sensors
// keeps one pair per sensor and puts it in force around each flow.
struct Watch {
    RQ57_Func_Ptr_t inner{};
    Port port{};  // behind `inner` after bind_port
    uint32_t failures = 0;
    int first_error = 0;  // since the last mark
    BusObserver observer = nullptr;
    void *context = nullptr;
    // The mailbox: the register the last address write named, and per TOF
    // register the value last sent to it.
    uint8_t tof_addr = 0;
    bool tof_addr_known = false;
    uint8_t tof_sent[256] = {};
    bool tof_known[256] = {};
    const volatile int *stop = nullptr;
    uint32_t stop_held = 0;
    uint32_t stopped_accesses = 0;
    // Reads made ahead of the core while it would wait for a frame: the
    // core's own reads of those registers take them in order, and its waits
    // skip the ones already spent.
    const PolledRead *ahead = nullptr;
    uint32_t ahead_reads = 0;
    uint32_t ahead_waits = 0;
};
extern Watch watch;

struct Keeper {
    bool up = false;         // a bring-up went through
    bool measuring = false;  // continuous measurement is meant to run
    bool doubt = false;      // a step failed without a failed access
    bool block_doubt = false;
    bool needs_init = false;
    uint32_t clean_failures = 0, clean_stopped = 0;
    uint8_t core88 = 0, dll = 0;
    bool known88 = false, known_dll = false;
    Account gave_up;         // the last attempt of a put-back that gave up
};
extern Keeper keeper;

// Whether a sensor with this state is in doubt (sensor_in_doubt of the one in
// force); inline, as every sample asks.
inline bool in_doubt(const Keeper &k, const Watch &w) {
    return k.up && !k.needs_init &&
           (k.doubt || k.block_doubt || w.failures != k.clean_failures || w.stopped_accesses != k.clean_stopped);
}
// Whether its stop request refuses accesses now.
bool stopping(const Watch &watch);

// The failed accesses from a point on.
struct BusMark {
    uint32_t failures;
};
inline BusMark mark_bus() {
    watch.first_error = 0;
    return BusMark{watch.failures};
}
inline uint32_t failures_since(const BusMark &mark) { return watch.failures - mark.failures; }
int first_error_since(const BusMark &mark);
// Accesses refused because the caller asked to stop.
uint32_t stopped_total();
// The value the host last sent to a TOF register through the mailbox, if any.
bool tof_sent(uint8_t reg, uint8_t *value);

// While it lives, a stop request does not refuse accesses: the put-back after
// an abandoned flow must reach the chip.
struct StopHold {
    StopHold();
    ~StopHold();
    StopHold(const StopHold &) = delete;
    StopHold &operator=(const StopHold &) = delete;
};

// Enters the first failure of a flow into the account; later ones keep it.
void record(Account &account, Step step, Cause cause, int status, const BusMark &mark, int detail = 0);

// Runs one step: a core status from `run`, checked against the accesses that
// failed meanwhile. Returns true when the step went through.
template <class Run>
bool run_step(Account &account, Step step, Run run) {
    const BusMark mark = mark_bus();
    const int status = run();
    if (status == 0 && failures_since(mark) == 0) return true;
    record(account, step, Cause::None, status, mark);
    return false;
}

// ---- one sample in two parts (sample.cpp) ----------------------------------------------
// take_sample is sample_reading (the put-back, the reading, crosstalk
// correction) and, when that gives true, sample_finish (auto-exposure, the
// status, millimetres): a host may let other sensors work in between. `out`
// starts as a fresh Sample.
bool sample_reading(RQ57_Dev_t &dev, Xtalk xtalk, Sample &out, RQ57_RangingData_t &data);
void sample_finish(RQ57_Dev_t &dev, Sample &out, const RQ57_RangingData_t &data);

// ---- the keeper (keeper.cpp) ---------------------------------------------------------
// A bring-up went through: what it set is the intended state, and the chip holds it.
void keeper_brought_up(bool measuring);
// A bring-up failed: nothing is known of the chip.
void keeper_forget();
// Whether a bring-up went through: before one there is no block in force.
bool keeper_up();
// Continuous measurement started or stopped on the host's request.
void keeper_set_measuring(bool measuring);
// The chip holds the intended state now (after a bring-up, a put-back or a
// calibration that went through): what the mailbox sent is kept.
void keeper_settled();
// A step failed without a failed access (a time-out), or the block's send or
// a calibration failed: the chip is in doubt (its block too).
void keeper_doubt(bool block);
// Failed accesses that were no sensor's (a scan's absent addresses): they
// leave the chip as much in doubt as it was.
void keeper_overlook(uint32_t failures);
// Whether put_back has anything to do or report for the sensor in force.
inline bool put_back_due() { return keeper.needs_init || in_doubt(keeper, watch); }
// When the sensor needs a new init: the put-back's failure into `account`,
// and its status. 0 otherwise.
int refuse_if_needs_init(Account &account);

}  // namespace rq57host
