// calibration.cpp - the three calibrations with their save and restore, and
// the checks a caller makes before one.
#include <cstring>

#include "rq57/rq57_regs.h"
#include "watch.h"

namespace rq57host {
namespace {

constexpr uint32_t kBoxDefaultMm = 150;
constexpr uint32_t kStepDefaultMm = 800;
constexpr uint32_t kXtalkTargetMm = 800;
// The crosstalk calibration throws its first two samples away.
constexpr uint32_t kXtalkDiscarded = 2;
// The first measurement: auto-exposure settles over the first half.
constexpr uint32_t kCheckSamples = 10;
constexpr uint32_t kCheckSettle = 5;

// Counts the samples without a distance among those a crosstalk run counts,
// reading the distance word off the bus (high byte first, then low).
struct SentinelCounter {
    ObserverScope scope;
    uint32_t samples = 0, without_distance = 0;
    uint8_t high = 0;
    SentinelCounter() : scope(&SentinelCounter::observe, this) {}

    static void observe(const BusEvent &e, void *context) {
        auto *self = static_cast<SentinelCounter *>(context);
        if (!e.write && e.status == 0 && e.reg == RQ57_REG_DIST + 1) self->high = e.value;
        if (!e.write && e.reg == RQ57_REG_DIST) {
            const uint16_t dist = static_cast<uint16_t>(self->high << 8 | (e.status == 0 ? e.value : 0));
            if (self->samples++ >= kXtalkDiscarded && (e.status != 0 || dist >= RQ57_DIST_NO_TARGET))
                ++self->without_distance;
        }
        // Whoever watched before goes on seeing every access.
        if (self->scope.previous_observer != nullptr)
            self->scope.previous_observer(e, self->scope.previous_context);
    }
};

int run_core(RQ57_Dev_t &dev, CalibKind kind) {
    switch (kind) {
    case CalibKind::Drnu: return RQ57_Calibration(&dev);
    case CalibKind::Xtalk: return XTalk_Calibration(&dev);
    case CalibKind::Steplsb: return RQ57_SteplsbCalibration(&dev);
    }
    return -1;
}

}  // namespace

const char *calib_name(CalibKind kind) {
    switch (kind) {
    case CalibKind::Drnu: return "drnu";
    case CalibKind::Xtalk: return "xtalk";
    case CalibKind::Steplsb: return "steplsb";
    }
    return "?";
}

uint32_t calib_target_mm(CalibKind kind, uint32_t requested_mm) {
    switch (kind) {
    case CalibKind::Drnu: return requested_mm != 0 ? requested_mm : kBoxDefaultMm;
    case CalibKind::Xtalk: return kXtalkTargetMm;
    case CalibKind::Steplsb: return requested_mm != 0 ? requested_mm : kStepDefaultMm;
    }
    return 0;
}

int check_target_arg(const RQ57_Dev_t &dev, CalibKind kind, uint32_t target_mm, Account &account) {
    const BusMark mark = mark_bus();
    if (dev.freq_mhz == 0) {
        record(account, Step::Arguments, Cause::NoFrequency, RQ57_ERR_NO_FREQ, mark);
        return RQ57_ERR_NO_FREQ;
    }
    // One modulation period: raw 30000 is 150000 / MHz millimetres.
    const uint32_t unambiguous_mm = RQ57_PHASE_PERIOD * 5u / dev.freq_mhz;
    const uint32_t mm = calib_target_mm(kind, target_mm);
    if (mm < kMinTargetMm || mm >= unambiguous_mm) {
        record(account, Step::Arguments, Cause::BadArgument, -1, mark, static_cast<int>(mm));
        return -1;
    }
    return 0;
}

int check_target_position(RQ57_Dev_t &dev, uint32_t target_mm, Account &account) {
    uint32_t sum = 0, valid = 0, without = 0;
    for (uint32_t i = 0; i < kCheckSamples; ++i) {
        const Sample s = take_sample(dev);
        // Any failure counts, one in auto-exposure too: it is named, never
        // taken for samples without a distance.
        if (!s.account.ok()) {
            record(account, Step::TargetCheck, s.account.cause, s.account.status, mark_bus());
            account.bus_errno = s.account.bus_errno;
            account.failed_accesses += s.account.failed_accesses;
            return s.account.status != 0 ? s.account.status : -1;
        }
        if (i < kCheckSettle) continue;
        if (s.has_distance()) {
            sum += s.dist;
            ++valid;
        } else {
            ++without;
        }
    }
    if (valid == 0) {
        record(account, Step::TargetCheck, Cause::NoDistance, RQ57_ERR_NO_SAMPLE, mark_bus(), static_cast<int>(without));
        return RQ57_ERR_NO_SAMPLE;
    }
    const uint32_t seen = sum / valid;
    const uint32_t tolerance = target_mm / 5 > 50 ? target_mm / 5 : 50;
    const uint32_t off = seen > target_mm ? seen - target_mm : target_mm - seen;
    if (off > tolerance) {
        record(account, Step::TargetCheck, Cause::TargetMismatch, -1, mark_bus(), static_cast<int>(seen));
        return -1;
    }
    return 0;
}

int calibrate(RQ57_Dev_t &dev, CalibKind kind, const CalibOptions &options, Account &account) {
    account = Account{};
    // Without a frequency the core refuses at once and touches nothing: there
    // is nothing to put back either (no bus traffic at all).
    if (dev.freq_mhz == 0) {
        record(account, Step::Calibration, Cause::NoFrequency, RQ57_ERR_NO_FREQ, mark_bus());
        return RQ57_ERR_NO_FREQ;
    }
    // A calibration measures the chip as the host set it.
    if (const int s = put_back(dev, account)) return s;
    // The lengths are the core's process-wide state: a run without a length
    // takes the default again, not what an earlier run in the process chose.
    if (kind == CalibKind::Drnu) RQ57_SetCalibBoxLen(static_cast<uint16_t>(calib_target_mm(kind, options.target_mm)));
    if (kind == CalibKind::Steplsb) RQ57_SetStepCalibLen(calib_target_mm(kind, options.target_mm));
    uint8_t saved_block[sizeof dev.calib];
    std::memcpy(saved_block, dev.calib, sizeof saved_block);
    const uint8_t saved_range_mode = dev.range_mode;
    const uint8_t saved_sample_mode = dev.low_sample_mode;
    const uint16_t saved_exposure = dev.exp3d_us;

    int status = 0;
    uint32_t without_distance = 0;
    bool abandoned = false;
    {
        // Once asked to stop, every access fails at once: the core returns promptly.
        const StopScope stop(options.abandon);
        SentinelCounter counter;
        run_step(account, Step::Calibration, [&] { return status = run_core(dev, kind); });
        if (kind == CalibKind::Xtalk) without_distance = counter.without_distance;
        abandoned = stop_requested();
    }
    if (abandoned) {
        account = Account{};
        record(account, Step::Calibration, Cause::Interrupted, -1, mark_bus());
    } else if (account.ok() && without_distance != 0) {
        // The crosstalk value of saturated or too weak samples means nothing.
        status = RQ57_ERR_NO_SAMPLE;
        record(account, Step::Calibration, Cause::NoDistance, status, mark_bus(), static_cast<int>(without_distance));
    }
    if (account.ok()) {
        keeper_settled();
        return status;
    }

    // Put the chip back as it ranged before: the old block, and the settings
    // the calibration changed (the range mode, the sample mode and exposure
    // of its auto-exposure runs, 3D mode after a gray capture, the DLL step),
    // measuring afresh when it measured.
    std::memcpy(dev.calib, saved_block, sizeof saved_block);
    dev.range_mode = saved_range_mode;
    dev.low_sample_mode = saved_sample_mode;
    dev.exp3d_us = saved_exposure;
    keeper_doubt(true);
    put_back(dev, account);
    return status != 0 ? status : -1;
}

}  // namespace rq57host
