// account.cpp - the account of a flow: which step failed, and why in words.
#include "watch.h"

namespace rq57host {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new Step without a name. The result is a string literal, which the caller must not free.
const char *step_name(Step step) {
    switch (step) {
    case Step::None: return "none";
    case Step::Arguments: return "arguments";
    case Step::BootProbe: return "boot probe";
    case Step::InitDevice: return "device initialisation";
    case Step::Frequency: return "frequency";
    case Step::Config: return "configuration";
    case Step::Set3dMode: return "3D mode";
    case Step::AutoExposure: return "auto-exposure";
    case Step::RangeMode: return "range mode";
    case Step::StartMeasurement: return "start of measurement";
    case Step::StopMeasurement: return "stop of measurement";
    case Step::ReadBlock: return "reading the calibration block";
    case Step::SendBlock: return "sending the calibration block";
    case Step::Sample: return "sample";
    case Step::TargetCheck: return "target check";
    case Step::Calibration: return "calibration";
    case Step::Restore: return "restoring the sensor";
    case Step::Verification: return "verification";
    case Step::Temperature: return "temperature";
    case Step::Address: return "address change";
    }
    // Reached only by a value that matches no case, such as an integer cast to Step.
    return "?";
}

const char *cause_text(Cause cause) {
    switch (cause) {
    case Cause::None: return "no failure";
    case Cause::BadArgument: return "an argument the sensor cannot work with";
    case Cause::BusError: return "a bus transfer failed";
    case Cause::NoBoot: return "the sensor never reported booted (direct register 0x20 never read 1)";
    case Cause::OtpTimeout: return "the sensor's OTP or mailbox gave no data in time";
    case Cause::NoFrequency: return "the OTP names no valid modulation frequency";
    case Cause::PollTimeout: return "the sensor delivered no sample in time";
    case Cause::NoDistance: return "samples without a distance (saturated or too weak)";
    case Cause::TargetMismatch: return "the target is not at the distance the calibration needs";
    case Cause::Core: return "the library reported a failure";
    // This text and the one for VerifyFailed state a completed restore as fact, so these causes
    // fit only once the sensor or block is back.
    case Cause::Interrupted: return "interrupted; the sensor was put back as it was";
    case Cause::SetupUnchecked: return "the set-up could not be checked";
    case Cause::VerifyFailed: return "the new block read the target worse than the old one or off its distance; the old block is back";
    case Cause::ImplausibleBlock: return "a block no calibration can produce";
    case Cause::ReadBack: return "the sensor did not hold what was written to it";
    case Cause::BelowZero: return "the chip is at or below 0 degrees C, where the library's conversion gives no temperature";
    case Cause::AddressTaken: return "another device answers at the new address";
    case Cause::NotMoved: return "the sensor did not move to the new address";
    }
    return "?";
}

// `mark` sets where counting starts: bus failures after it belong to this step. Two calls given
// the same mark would add the same failures twice.
void record(Account &account, Step step, Cause cause, int status, const BusMark &mark, int detail) {
    const uint32_t failed = failures_since(mark);
    // Added before the early return, so later failures still count: 2 failed accesses in a step
    // and 3 more while restoring give 5, with step and cause still those of the first.
    account.failed_accesses += failed;
    if (!account.ok()) return;  // the first failure tells the story
    // None asks for the cause to be worked out here; a cause the caller names stands.
    if (cause == Cause::None) {
        // Bus failures come first because a failed transfer can itself lead to an error status: 1
        // failed access with RQ57_ERR_TIMEOUT gives BusError, not OtpTimeout.
        if (failed != 0) cause = Cause::BusError;
        else if (status == RQ57_ERR_NO_SAMPLE) cause = Cause::PollTimeout;
        else if (status == RQ57_ERR_NO_FREQ) cause = Cause::NoFrequency;
        else if (status == RQ57_ERR_TIMEOUT && step != Step::Calibration) cause = Cause::OtpTimeout;
        else cause = Cause::Core;
    }
    account.step = step;
    account.cause = cause;
    account.status = status;
    account.bus_errno = first_error_since(mark);
    // The meaning depends on the caller: set_block passes the rejected length, change_address the
    // address.
    account.detail = detail;
}

}  // namespace rq57host
