// session.cpp - the host layer's flows for the tool, and their accounts in words.
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "rq57host/checks.h"
#include "status_text.h"

namespace rq57tool {

using rq57host::Account;
using rq57host::Cause;
using rq57host::Step;

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFFu);
    return buf;
}

std::string Session::block_source() const {
    if (!stored) return "the sensor";
    return stored->path + " (" + stored->origin + ")";
}

namespace {

std::string errno_text(int e) { return e > 0 ? std::strerror(e) : "status " + std::to_string(e); }

std::string probe_text(const Session &s, const Account &a) {
    const std::string where = hex2(s.addr) + " on " + s.backend.name();
    if (a.cause == Cause::NoBoot)
        return "no RQ57 booted at " + where + " (direct register 0x20 never read 1 in " +
               std::to_string(rq57host::kBootProbes) + " probes)";
    switch (a.bus_errno) {
    case ENOTTY: return s.backend.name() + " is not an I2C adapter (" + errno_text(ENOTTY) + ")";
    case EBADF: return s.backend.name() + ": no open descriptor (" + errno_text(EBADF) + ")";
    default: break;
    }
    return "no device acknowledges at " + where + " (" + std::to_string(a.failed_accesses) + " probes: " +
           errno_text(a.bus_errno) + ")";
}

}  // namespace

std::string explain(const Session &s, const Account &a) {
    if (a.step == Step::BootProbe) return probe_text(s, a);
    // "calibration failed: calibration: ..." says it twice.
    const bool said = a.step == Step::Calibration || a.step == Step::Sample;
    const std::string step = said ? "" : std::string(rq57host::step_name(a.step)) + ": ";
    switch (a.cause) {
    case Cause::BusError: {
        std::string line = step + "a bus transfer failed: " + errno_text(a.bus_errno);
        if (a.failed_accesses > 1) line += " (" + std::to_string(a.failed_accesses) + " failed accesses)";
        return line;
    }
    case Cause::OtpTimeout:
        // Not a blank code: the OTP never delivered one.
        if (a.step == Step::Frequency) return "the OTP gave no data in time when its frequency code was read";
        return step + "the sensor's OTP or mailbox gave no data in time";
    case Cause::NoFrequency:
        return "OTP holds no valid modulation frequency code (byte 7 = " + std::to_string(a.detail) +
               "); the sensor cannot range";
    case Cause::PollTimeout: return step + "the sensor delivered no sample in time";
    case Cause::NoDistance:
        return step + std::to_string(a.detail) + " of the samples counted had no distance (saturated or too weak): "
               "nothing was measured";
    case Cause::TargetMismatch:
        return step + "the target reads " + std::to_string(a.detail) + " mm";
    case Cause::Core: return step + describe_status(a.status);
    case Cause::Interrupted: return step + "interrupted; the sensor was put back as it was";
    case Cause::BadArgument: return step + rq57host::cause_text(a.cause);
    case Cause::SetupUnchecked:
    case Cause::VerifyFailed:
    case Cause::ImplausibleBlock:
    case Cause::NoBoot:
    case Cause::None: break;
    }
    return step + rq57host::cause_text(a.cause);
}

Failure failure_of(const Session &s, const Account &a, const std::string &prefix) {
    Failure f(prefix + explain(s, a));
    f.bus_errno = a.bus_errno;
    return f;
}

void probe(Session &s) {
    Account a;
    s.dev.i2c_addr = s.addr;
    if (rq57host::probe_boot(s.dev, a) != 0) throw failure_of(s, a);
}

void send_block(Session &s, const CalibBlock &block, const std::string &name) {
    Account a;
    rq57host::BlockProblem problem;
    if (rq57host::send_stored_block(s.dev, block.data(), s.force_block, problem, a) == 0) return;
    if (a.cause != rq57host::Cause::ImplausibleBlock) throw failure_of(s, a);
    throw Failure(name + ": " + problem.field + " is " + std::to_string(problem.value) + ", which no calibration makes (" +
                  problem.why + "); nothing was sent (--force sends it anyway)");
}

void bring_up(Session &s, bool continuous) {
    Account a;
    if (rq57host::bring_up(s.dev, continuous ? 1 : 0, a, s.addr) != 0) throw failure_of(s, a);
    if (s.stored) send_block(s, s.stored->block, s.stored->path);
}

const char *reading_status(const rq57host::Sample &sample) {
    return rq57host::reading_status_name(sample.status, sample.account.cause);
}

}  // namespace rq57tool
