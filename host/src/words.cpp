// words.cpp - a core status and a flow's account in words, one line each,
// written into the caller's buffer (the bridge allocates nothing).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "watch.h"

namespace rq57host {
namespace {

// snprintf that goes on where the last call stopped; the length counts what
// did not fit too.
struct Line {
    char *out;
    size_t size;
    size_t len = 0;

    Line(char *o, size_t s) : out(o), size(s) {
        if (size != 0) out[0] = '\0';
    }
    __attribute__((format(printf, 2, 3))) Line &add(const char *format, ...) {
        va_list args;
        va_start(args, format);
        char *at = len < size ? out + len : nullptr;
        const int n = std::vsnprintf(at, at != nullptr ? size - len : 0, format, args);
        va_end(args);
        if (n > 0) len += static_cast<size_t>(n);
        return *this;
    }
    Line &errno_text(int e) { return e > 0 ? add("%s", std::strerror(e)) : add("status %d", e); }
};

const char *core_code_text(int status) {
    switch (status) {
    case RQ57_OK: return "success";
    case RQ57_ERR_TIMEOUT: return "the sensor's mailbox or OTP gave no data in time, or a fit failed";
    case RQ57_ERR_NO_SAMPLE: return "the sensor delivered no sample in time";
    case RQ57_ERR_NO_FREQ: return "no valid modulation frequency is known";
    case RQ57_ERR_AE: return "the amplitude did not settle near the target: check the target's distance and reflectivity";
    case RQ57_ERR_DRNU_ORDER: return "the DRNU table does not rise strictly from step to step";
    case RQ57_ERR_DRNU_STEP: return "the DRNU steps are too uneven";
    case RQ57_ERR_XTALK: return "the crosstalk amplitude is above 50";
    case RQ57_ERR_STEPLSB: return "step-LSB calibration did not converge: the target is not at the expected distance";
    case RQ57_ERR_TEMP_DRIFT: return "the temperature drifted too much during ten sweeps in a row";
    default: return nullptr;
    }
}

void add_status(Line &line, int status) {
    if (const char *text = core_code_text(status)) {
        line.add("%s", text);
        if (status != RQ57_OK) line.add(" (%d)", status);
        return;
    }
    // The transport returns the positive errno of a failed transfer; codes
    // are OR-ed, so any other negative code is several at once.
    if (status > 0) line.add("a bus transfer failed: %s (%d)", std::strerror(status), status);
    else line.add("several failures at once (%d)", status);
}

void add_probe_reason(Line &line, const Account &a, const Where &where) {
    if (a.cause == Cause::NoBoot) {
        line.add("no RQ57 booted at 0x%02x on %s (direct register 0x20 never read 1 in %u probes)", where.addr,
                 where.bus, kBootProbes);
        return;
    }
    switch (a.bus_errno) {
    case ENOTTY: line.add("%s is not an I2C adapter (", where.bus).errno_text(ENOTTY).add(")"); return;
    case EBADF: line.add("%s: no open descriptor (", where.bus).errno_text(EBADF).add(")"); return;
    default: break;
    }
    line.add("no device acknowledges at 0x%02x on %s (%u probes: ", where.addr, where.bus, a.failed_accesses)
        .errno_text(a.bus_errno)
        .add(")");
}

void add_reason(Line &line, const Account &a, const Where &where) {
    if (a.step == Step::BootProbe) return add_probe_reason(line, a, where);
    switch (a.cause) {
    case Cause::BusError:
        line.add("a bus transfer failed: ").errno_text(a.bus_errno);
        if (a.failed_accesses > 1) line.add(" (%u failed accesses)", a.failed_accesses);
        return;
    case Cause::OtpTimeout:
        // Not a blank code: the OTP never delivered one.
        if (a.step == Step::Frequency) {
            line.add("the OTP gave no data in time when its frequency code was read");
            return;
        }
        line.add("the sensor's OTP or mailbox gave no data in time");
        return;
    case Cause::NoFrequency:
        line.add("OTP holds no valid modulation frequency code (byte 7 = %d); the sensor cannot range", a.detail);
        return;
    case Cause::PollTimeout: line.add("the sensor delivered no sample in time"); return;
    case Cause::NoDistance:
        line.add("%d of the samples counted had no distance (saturated or too weak): nothing was measured", a.detail);
        return;
    case Cause::TargetMismatch: line.add("the target reads %d mm", a.detail); return;
    case Cause::AddressTaken: line.add("another device answers at 0x%02x on %s", a.detail, where.bus); return;
    case Cause::NotMoved: {
        const unsigned to = static_cast<unsigned>(a.detail) & kMaxAddr;
        const bool old_answers = (a.detail & kAnswersOld) != 0, new_answers = (a.detail & kAnswersNew) != 0;
        if (old_answers && new_answers)
            line.add("after the move devices answer at both 0x%02x and 0x%02x on %s", where.addr, to, where.bus);
        else if (old_answers)
            line.add("the sensor still answers at 0x%02x and not at 0x%02x on %s", where.addr, to, where.bus);
        else
            line.add("after the move the sensor answers neither at 0x%02x nor at 0x%02x on %s", where.addr, to,
                     where.bus);
        return;
    }
    case Cause::Core: add_status(line, a.status); return;
    case Cause::BadArgument:
    case Cause::NoBoot:
    case Cause::Interrupted:
    case Cause::SetupUnchecked:
    case Cause::VerifyFailed:
    case Cause::ImplausibleBlock:
    case Cause::ReadBack:
    case Cause::BelowZero:
    case Cause::None: break;
    }
    line.add("%s", cause_text(a.cause));
}

// Reasons that name their step themselves, and steps a caller names in its
// own words first ("calibration failed: ...", "the sensor stopped answering: ...").
bool step_goes_without_saying(const Account &a) {
    return a.step == Step::BootProbe || a.step == Step::Calibration || a.step == Step::Sample ||
           a.step == Step::Temperature || a.cause == Cause::NoFrequency ||
           (a.step == Step::Frequency && a.cause == Cause::OtpTimeout);
}

// Every failure after a put-back that gave up says what the sensor needs.
void add_state(Line &line) {
    if (needs_init()) line.add("; %s", needs_init_text());
}

}  // namespace

size_t status_text(int status, char *out, size_t size) {
    Line line(out, size);
    add_status(line, status);
    return line.len;
}

size_t reason_text(const Account &a, const Where &where, char *out, size_t size) {
    Line line(out, size);
    add_reason(line, a, where);
    add_state(line);
    return line.len;
}

size_t explain(const Account &a, const Where &where, char *out, size_t size) {
    Line line(out, size);
    if (!step_goes_without_saying(a)) line.add("%s: ", step_name(a.step));
    add_reason(line, a, where);
    add_state(line);
    return line.len;
}

}  // namespace rq57host
