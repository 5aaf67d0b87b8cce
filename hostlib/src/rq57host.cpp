// rq57host.cpp - the C interface of librq57host over the host's sensor
// object (rq57host::Sensor) and its link (rq57transport::Link).
#include "rq57/rq57host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "rq57/rq57_regs.h"
#include "rq57host/checks.h"
#include "rq57host/host.h"
#include "rq57host/sensor.h"
#include "rq57sim/sim.h"
#include "rq57transport/link.h"
#include "rq57transport/log.h"

// Turns C calls into flows of a C++ sensor object, and their results into int codes plus a
// sentence kept for the calling thread. An open call makes a link, builds the sensor on that
// link's port and brings it up; the caller then owns the handle until rq57host_close frees it. A
// flow reports into an Account, which outcome() maps to a code and to the words behind
// rq57host_last_error. The link is declared before the sensor because members die in reverse
// order, so the port outlives its user. The log callback belongs to the process, not to a handle.
struct rq57host_sensor {
    std::unique_ptr<rq57transport::Link> link;
    std::unique_ptr<rq57host::Sensor> sensor;
    std::mutex stream_lock;  // for `stream`
    rq57host::StreamWatch stream;
    // Borrowed from the caller, whose int must outlive its use here. rq57host_calibrate hands it
    // on as the flow's abandon flag.
    const volatile int *stop = nullptr;
};

namespace {

using rq57host::Account;
using rq57host::Cause;

// A successful call does not clear this, so the text means something only after a call that
// returned a failure code.
thread_local std::string last_error;

// Hands the code back so that a caller can store the words and return in one statement.
int fail(int code, std::string words) {
    last_error = std::move(words);
    return code;
}

// The format must hold exactly one conversion for an unsigned; a longer result is cut to the line
// size.
std::string words(const char *format, unsigned value) {
    char line[rq57host::kLineSize];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// needs_init outranks the cause, even Cause::None, so the code then no longer tells what went
// wrong; the words from explain() are still made from the account.
int code_of(const Account &a, bool needs_init) {
    if (needs_init) return RQ57HOST_E_NEEDS_INIT;
    switch (a.cause) {
    case Cause::None: return RQ57HOST_OK;
    case Cause::BadArgument: return RQ57HOST_E_ARGUMENT;
    // A transfer cut short by a signal counts as an interruption, not as a bus fault, and so
    // shares its code with Cause::Interrupted.
    case Cause::BusError: return a.bus_errno == EINTR ? RQ57HOST_E_INTERRUPTED : RQ57HOST_E_BUS;
    case Cause::NoBoot: return RQ57HOST_E_NO_BOOT;
    case Cause::OtpTimeout: return RQ57HOST_E_OTP;
    case Cause::NoFrequency: return RQ57HOST_E_NO_FREQUENCY;
    case Cause::PollTimeout: return RQ57HOST_E_TIMEOUT;
    case Cause::NoDistance: return RQ57HOST_E_NO_DISTANCE;
    case Cause::TargetMismatch: return RQ57HOST_E_TARGET;
    case Cause::Core: return RQ57HOST_E_CORE;
    case Cause::Interrupted: return RQ57HOST_E_INTERRUPTED;
    case Cause::SetupUnchecked: return RQ57HOST_E_UNCHECKED;
    case Cause::VerifyFailed: return RQ57HOST_E_VERIFY;
    case Cause::ImplausibleBlock: return RQ57HOST_E_BLOCK;
    case Cause::ReadBack: return RQ57HOST_E_READ_BACK;
    case Cause::BelowZero: return RQ57HOST_E_BELOW_ZERO;
    case Cause::AddressTaken: return RQ57HOST_E_ADDRESS_TAKEN;
    case Cause::NotMoved: return RQ57HOST_E_NOT_MOVED;
    }
    // The switch has no default, so a compiler that checks enum switches can point out a cause
    // added without a code. A value that matches no case ends here.
    return RQ57HOST_E_CORE;
}

// A flow's result: 0, or its account's code with the account in words.
int outcome(rq57host_sensor &s, int status, const Account &a) {
    // Success needs both signs: a zero status with a failed account is still a failure.
    if (status == 0 && a.ok()) return RQ57HOST_OK;
    const int code = code_of(a, s.sensor->needs_init());
    // A nonzero status whose account names no cause gives RQ57HOST_OK from code_of; it becomes
    // RQ57HOST_E_CORE here, so a failed flow cannot return 0.
    return fail(code != RQ57HOST_OK ? code : RQ57HOST_E_CORE, s.sensor->explain(a));
}

// Brings the sensor up on its link; the sensor, or null with the failure told.
int open_on(std::unique_ptr<rq57transport::Link> link, uint8_t addr, unsigned flags, rq57host_sensor **out) {
    // This pointer owns the handle until release(), so an early return frees the link and the
    // sensor, and the caller's pointer keeps the null set before the call.
    std::unique_ptr<rq57host_sensor> s(new (std::nothrow) rq57host_sensor);
    if (!s) return fail(RQ57HOST_E_ARGUMENT, "out of memory");
    s->link = std::move(link);
    // Needs the link stored in the handle first, since the port and the name are taken from it
    // there.
    s->sensor = std::make_unique<rq57host::Sensor>(s->link->port(), s->link->name().c_str(), addr);
    Account a;
    const int st = s->sensor->bring_up((flags & RQ57HOST_CONTINUOUS) ? 1 : 0, a);
    // The failure is put into words while the sensor still exists; the handle is destroyed on
    // return.
    if (const int code = outcome(*s, st, a)) return code;
    *out = s.release();
    return RQ57HOST_OK;
}

rq57host_log_fn log_fn = nullptr;
void *log_context = nullptr;
// Guards the function and its context as a pair, so a line cannot reach a new function with the
// old context.
std::mutex log_lock;

// The lock is held while the callback runs, so the callback must not call rq57host_set_log, which
// takes the same mutex. In return, a callback running in another thread has finished once a
// replacement is in place.
void log_sink(int priority, const char *, const char *text) {
    const std::lock_guard hold(log_lock);
    if (log_fn == nullptr) return;
    // Works on a copy because the line ends are cut off: "ready\r\n" reaches the callback as
    // "ready". Line breaks inside the text stay.
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    log_fn(priority, line.c_str(), log_context);
}

// Carries the C callback and its context through the observer's single void pointer. It lives on
// the stack of rq57host_calibrate, so it serves only while that call runs.
struct ProgressRelay {
    rq57host_progress_fn fn;
    void *context;

    static void relay(const rq57host::CalibProgress &p, void *self) {
        const auto &r = *static_cast<ProgressRelay *>(self);
        // A local struct: the callback must copy what it wants to keep.
        const rq57host_progress out{p.kind->name, p.fraction, p.step, p.sample};
        r.fn(&out, r.context);
    }
};

}  // namespace

extern "C" {

// Codes that stand for a Cause share the host layer's wording; an open failure, a lost sensor and
// an unknown code have texts of their own.
const char *rq57host_strerror(int code) {
    switch (code) {
    case RQ57HOST_OK: return "success";
    case RQ57HOST_E_ARGUMENT: return rq57host::cause_text(Cause::BadArgument);
    case RQ57HOST_E_OPEN: return "the bus node could not be opened";
    case RQ57HOST_E_BUS: return rq57host::cause_text(Cause::BusError);
    case RQ57HOST_E_NO_BOOT: return rq57host::cause_text(Cause::NoBoot);
    case RQ57HOST_E_OTP: return rq57host::cause_text(Cause::OtpTimeout);
    case RQ57HOST_E_NO_FREQUENCY: return rq57host::cause_text(Cause::NoFrequency);
    case RQ57HOST_E_TIMEOUT: return rq57host::cause_text(Cause::PollTimeout);
    case RQ57HOST_E_NO_DISTANCE: return rq57host::cause_text(Cause::NoDistance);
    case RQ57HOST_E_TARGET: return rq57host::cause_text(Cause::TargetMismatch);
    case RQ57HOST_E_CORE: return rq57host::cause_text(Cause::Core);
    case RQ57HOST_E_INTERRUPTED: return rq57host::cause_text(Cause::Interrupted);
    case RQ57HOST_E_UNCHECKED: return rq57host::cause_text(Cause::SetupUnchecked);
    case RQ57HOST_E_VERIFY: return rq57host::cause_text(Cause::VerifyFailed);
    case RQ57HOST_E_BLOCK: return rq57host::cause_text(Cause::ImplausibleBlock);
    case RQ57HOST_E_READ_BACK: return rq57host::cause_text(Cause::ReadBack);
    case RQ57HOST_E_BELOW_ZERO: return rq57host::cause_text(Cause::BelowZero);
    case RQ57HOST_E_ADDRESS_TAKEN: return rq57host::cause_text(Cause::AddressTaken);
    case RQ57HOST_E_NOT_MOVED: return rq57host::cause_text(Cause::NotMoved);
    case RQ57HOST_E_GONE: return "the sensor stopped answering";
    case RQ57HOST_E_NEEDS_INIT: return rq57host::needs_init_text();
    default: return "unknown code";
    }
}

// The pointer holds until the next failure in the same thread replaces the string, or the thread
// ends.
const char *rq57host_last_error(void) { return last_error.c_str(); }

void rq57host_set_log(rq57host_log_fn log, void *context) {
    {
        const std::lock_guard hold(log_lock);
        log_fn = log;
        log_context = context;
    }
    // Called with log_lock released, so no lock order arises between it and whatever the transport
    // takes. A line logged between the two steps meets the new pair, or null, which log_sink
    // drops.
    rq57transport::set_log_sink(log != nullptr ? log_sink : nullptr);
}

int rq57host_open(int bus, unsigned addr, unsigned flags, rq57host_sensor **sensor) {
    if (sensor == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no place for the sensor");
    *sensor = nullptr;
    // Zero stands for the default address, so it never reaches the check below as an address.
    if (addr == 0) addr = RQ57HOST_DEFAULT_ADDR;
    // RQ57HOST_FORCE lets a reserved address through, but not one above kMaxAddr; the later
    // narrowing to uint8_t relies on that bound.
    if (addr > rq57host::kMaxAddr || (rq57host::is_reserved_addr(addr) && !(flags & RQ57HOST_FORCE)))
        return fail(RQ57HOST_E_ARGUMENT, words("address 0x%x is no 7-bit address from 0x08 to 0x77", addr));
    int error = 0;
    auto link = rq57transport::Link::open_bus(bus, 0, error, false);
    if (!link) return fail(RQ57HOST_E_OPEN, "/dev/i2c-" + std::to_string(bus) + ": " + std::strerror(error));
    return open_on(std::move(link), static_cast<uint8_t>(addr), flags, sensor);
}

int rq57host_open_sim(const char *scene, unsigned flags, rq57host_sensor **sensor) {
    if (sensor == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no place for the sensor");
    *sensor = nullptr;
    rq57sim::Scene parsed;
    std::string error;
    // A null scene keeps the default-built one; a scene that does not parse is refused before a
    // link exists.
    if (scene != nullptr && !rq57sim::parse_scene(scene, parsed, error)) return fail(RQ57HOST_E_ARGUMENT, error);
    rq57transport::SimOptions options;
    // A trace would grow with the readings for as long as the handle is open.
    options.tracing = false;
    options.bind_core = false;
    auto link = rq57transport::Link::open_sim(parsed, options);
    // Read in a statement of its own, before the link is moved away: the order in which call
    // arguments are evaluated is not fixed.
    const uint8_t addr = link->sensor()->addr();
    return open_on(std::move(link), addr, flags, sensor);
}

int rq57host_close(rq57host_sensor *sensor) {
    if (sensor == nullptr) return RQ57HOST_OK;
    // Frees the handle on return even when the stop fails, so the caller must not close it again
    // after an error code.
    const std::unique_ptr<rq57host_sensor> owned(sensor);
    Account a;
    int st = 0;
    // Only continuous ranging has to be stopped; otherwise the handle is freed without a stop.
    if (sensor->sensor->dev().range_mode & RQ57_RANGE_CONTINUOUS) st = sensor->sensor->stop_measurement(a);
    return outcome(*sensor, st, a);
}

// A sample that did not fail returns RQ57HOST_OK even without a distance, so the caller must look
// at reading->status. A failed one returns its cause's code while the stream goes on, and
// RQ57HOST_E_GONE once the watch gives up.
int rq57host_read(rq57host_sensor *sensor, rq57host_reading *reading) {
    if (sensor == nullptr || reading == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no sensor or no reading");
    const rq57host::Sample s = sensor->sensor->sample();
    *reading = rq57host_reading{};
    reading->status = static_cast<int>(s.status);
    // Zero here means no distance, not a target at 0 mm.
    reading->distance_mm = s.has_distance() ? s.dist : 0;
    reading->amplitude = s.amp;
    reading->exposure_us = s.exp_us;
    bool going;
    {
        // Covers the watch alone; the sample was taken before, outside this lock.
        const std::lock_guard hold(sensor->stream_lock);
        going = sensor->stream.keep_going(s);
        if (!going) sensor->stream = rq57host::StreamWatch{};  // a later stream starts afresh
    }
    if (s.status != rq57host::SampleStatus::Failed) return RQ57HOST_OK;
    // Keeps the last sample's own cause even when the call returns RQ57HOST_E_GONE.
    reading->error = code_of(s.account, sensor->sensor->needs_init());
    if (going) return fail(reading->error, sensor->sensor->explain(s.account));
    return fail(RQ57HOST_E_GONE, sensor->sensor->stream_end(s.account));
}

// The flag is not copied: the caller's int must stay alive until another flag, or null, replaces
// it.
void rq57host_set_stop(rq57host_sensor *sensor, const volatile int *flag) {
    if (sensor == nullptr) return;
    sensor->stop = flag;
    sensor->sensor->set_stop(flag);
}

int rq57host_calibrate(rq57host_sensor *sensor, const char *kind, uint32_t target_mm, unsigned flags,
                       rq57host_progress_fn progress, void *context) {
    if (sensor == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no sensor");
    const rq57host::CalibDescriptor *d = rq57host::find_calib(kind);
    if (d == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no calibration is called that: drnu, xtalk or steplsb");
    ProgressRelay relay{progress, context};
    // The relay calls its function without a null test, so it is installed only when there is a
    // callback.
    const rq57host::ProgressObserver observer = progress != nullptr ? ProgressRelay::relay : nullptr;
    Account a;
    int st;
    // The plain flow does not look at RQ57HOST_CALIB_NO_CHECK, which matters only in the other
    // branch.
    if (flags & RQ57HOST_CALIB_PLAIN) {
        rq57host::CalibOptions o;
        o.target_mm = target_mm;
        o.abandon = sensor->stop;
        o.progress = observer;
        o.progress_context = &relay;
        // The target is checked first, on the same device record; a nonzero result ends the flow
        // before calibrating, and outcome() reports it.
        st = sensor->sensor->with([&](RQ57_Dev_t &dev) {
            const int s = rq57host::check_target_arg(dev, d->kind, target_mm, a);
            return s != 0 ? s : rq57host::calibrate(dev, d->kind, o, a);
        });
    } else {
        rq57host::CheckedOptions o;
        o.target_mm = target_mm;
        o.check = !(flags & RQ57HOST_CALIB_NO_CHECK);
        o.abandon = sensor->stop;
        o.progress = observer;
        o.context = &relay;
        // The flow fills this, but the caller gets only the code and the words.
        rq57host::CalibReport report;
        st = sensor->sensor->calibrate_checked(d->kind, o, report, a);
    }
    return outcome(*sensor, st, a);
}

int rq57host_get_block(rq57host_sensor *sensor, uint8_t block[RQ57HOST_BLOCK_SIZE]) {
    if (sensor == nullptr || block == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no sensor or no block");
    // The block comes from a copy of the host's record, not from a new calibration.
    const RQ57_Dev_t dev = sensor->sensor->dev();
    std::memcpy(block, dev.calib, RQ57HOST_BLOCK_SIZE);
    return RQ57HOST_OK;
}

int rq57host_set_block(rq57host_sensor *sensor, const uint8_t block[RQ57HOST_BLOCK_SIZE], unsigned flags) {
    if (sensor == nullptr || block == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no sensor or no block");
    rq57host::BlockProblem problem;
    Account a;
    const int st = sensor->sensor->send_stored_block(block, (flags & RQ57HOST_FORCE) != 0, problem, a);
    // Handled before outcome() because the field, its value and the reason are in the problem, not
    // in the account.
    if (a.cause == Cause::ImplausibleBlock)
        return fail(RQ57HOST_E_BLOCK, std::string("the block's ") + problem.field + " is " +
                                          std::to_string(problem.value) + ": " + problem.why);
    return outcome(*sensor, st, a);
}

int rq57host_info_of(rq57host_sensor *sensor, rq57host_info *info) {
    if (sensor == nullptr || info == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no sensor or no info");
    const RQ57_Dev_t dev = sensor->sensor->dev();
    *info = rq57host_info{};
    info->bus = sensor->link->bus();
    info->addr = sensor->sensor->addr();
    info->freq_mhz = dev.freq_mhz;
    // The length is the destination's, so the record's field must be at least as long.
    std::memcpy(info->fw_version, dev.fw_version, sizeof info->fw_version);
    info->otp_id = dev.otp_word0;
    return RQ57HOST_OK;
}

int rq57host_temperature(rq57host_sensor *sensor, double *celsius) {
    if (sensor == nullptr || celsius == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no sensor or no temperature");
    rq57host::Temperature t;
    Account a;
    const int st = sensor->sensor->read_temperature(t, a);
    // Tenths of a degree become degrees: 253 gives 25.3. On failure the caller's value stays
    // untouched.
    if (st == 0 && a.ok()) *celsius = t.tenths / 10.0;
    return outcome(*sensor, st, a);
}

int rq57host_set_address(rq57host_sensor *sensor, unsigned addr, unsigned flags) {
    if (sensor == nullptr) return fail(RQ57HOST_E_ARGUMENT, "no sensor");
    Account a;
    // A bare cast would turn 0x148 into 0x48, another valid address. Capping at 0xFF keeps it
    // outside the 7-bit range for change_address to judge.
    const uint8_t to = addr > 0xFFu ? 0xFFu : static_cast<uint8_t>(addr);
    const int st = sensor->sensor->change_address(to, a, (flags & RQ57HOST_FORCE) != 0);
    return outcome(*sensor, st, a);
}

}  // extern "C"
