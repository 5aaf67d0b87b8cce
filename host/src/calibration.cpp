// calibration.cpp - the three calibrations with their save and restore, and
// the argument check a caller makes before one.
#include <cstring>

#include "calib_watch.h"

namespace rq57host {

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
    const CalibDescriptor &d = calib_descriptor(kind);
    if (d.set_length != nullptr) d.set_length(calib_target_mm(kind, options.target_mm));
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
        const CalibWatch watch(d, options.progress, options.progress_context);
        run_step(account, Step::Calibration, [&] { return status = d.run(&dev); });
        if (d.needs_every_distance) without_distance = watch.without_distance();
        abandoned = stop_requested();
    }
    if (abandoned) {
        account = Account{};
        record(account, Step::Calibration, Cause::Interrupted, -1, mark_bus());
    } else if (account.ok() && without_distance != 0) {
        // A crosstalk value from saturated or too weak samples means nothing.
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
