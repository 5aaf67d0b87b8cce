// sample.cpp - one ranging request: the sample, crosstalk correction,
// auto-exposure, millimetres.
#include "watch.h"

namespace rq57host {
namespace {

bool is_sentinel(uint16_t dist) { return dist == RQ57_DIST_NO_TARGET || dist == RQ57_DIST_SATURATED; }

SampleStatus status_of(uint16_t raw) {
    if (raw == RQ57_DIST_NO_TARGET) return SampleStatus::NoTarget;
    if (raw == RQ57_DIST_SATURATED) return SampleStatus::Saturated;
    if (raw >= RQ57_PHASE_PERIOD) return SampleStatus::BeyondRange;
    return SampleStatus::Ok;
}

}  // namespace

const char *sample_status_name(SampleStatus status) {
    switch (status) {
    case SampleStatus::Ok: return "ok";
    case SampleStatus::NoTarget: return "no_target";
    case SampleStatus::Saturated: return "saturated";
    case SampleStatus::BeyondRange: return "beyond_range";
    case SampleStatus::Failed: return "failed";
    }
    return "?";
}

const char *reading_status_name(SampleStatus status, Cause cause) {
    if (status != SampleStatus::Failed) return sample_status_name(status);
    switch (cause) {
    case Cause::BusError: return "bus_error";
    case Cause::PollTimeout: return "timeout";
    default: return "failed";
    }
}

namespace {

// The two parts of a sample, called apart by a host of several sensors and
// inlined whole into take_sample, the bridge's path for every reading.
bool reading_part(RQ57_Dev_t &dev, Xtalk xtalk, Sample &out, RQ57_RangingData_t &data) {
    // A chip in doubt is put back before it measures again; until that has
    // gone through, a reading is a failed one with the put-back's cause.
    if (put_back_due() && put_back(dev, out.account) != 0) {
        out.exp_us = RQ57_GetCurrentExp(&dev);
        RQ57_Delay1ms(kSentinelPauseMs);
        return false;
    }
    data = RQ57_RangingData_t{0, 0};
    if (!run_step(out.account, Step::Sample, [&] { return RQ57_GetRangingData(&dev, &data); })) {
        // Stale registers or a dead bus: no distance, and nothing for the
        // corrections to learn from.
        if (out.account.failed_accesses == 0) keeper_doubt(false);  // a time-out
        out.exp_us = RQ57_GetCurrentExp(&dev);
        RQ57_Delay1ms(kSentinelPauseMs);
        return false;
    }
    if (xtalk == Xtalk::Always || RQ57_GetXtStatus(&dev)) XTalk_Main(&dev, &data.dist, &data.amp);
    return true;
}

void finish_part(RQ57_Dev_t &dev, Sample &out, const RQ57_RangingData_t &data) {
    if (dev.ae_enable == 1) {
        const uint16_t exposure = dev.exp3d_us;
        const uint8_t sample_mode = dev.low_sample_mode;
        if (!run_step(out.account, Step::AutoExposure,
                      [&] { return AE_MainFunc(&dev, data.dist, data.amp, kAeTargetAmp, kAeAmpTolerance); })) {
            // Its decision may rest on a failed read (a gray value, a second
            // sample): the chip goes back to the settings of this good sample.
            dev.exp3d_us = exposure;
            dev.low_sample_mode = sample_mode;
            keeper_doubt(false);
        }
    }
    out.status = status_of(data.dist);
    out.raw = data.dist;
    out.amp = data.amp;
    out.exp_us = dev.exp3d_us;
    if (is_sentinel(data.dist)) {
        RQ57_Delay1ms(kSentinelPauseMs);
        out.dist = data.dist;
    } else {
        const uint8_t f = dev.freq_mhz;
        // Without a frequency there is no distance (bring-up refuses such a sensor).
        out.dist = f != 0 ? static_cast<uint16_t>(static_cast<uint32_t>(data.dist) * 5u / f)
                          : static_cast<uint16_t>(RQ57_DIST_NO_TARGET);
        if (f == 0) out.status = SampleStatus::NoTarget;
    }
}

}  // namespace

bool sample_reading(RQ57_Dev_t &dev, Xtalk xtalk, Sample &out, RQ57_RangingData_t &data) {
    return reading_part(dev, xtalk, out, data);
}

void sample_finish(RQ57_Dev_t &dev, Sample &out, const RQ57_RangingData_t &data) { finish_part(dev, out, data); }

__attribute__((flatten)) Sample take_sample(RQ57_Dev_t &dev, Xtalk xtalk) {
    Sample out;
    RQ57_RangingData_t data{0, 0};
    if (reading_part(dev, xtalk, out, data)) finish_part(dev, out, data);
    return out;
}

}  // namespace rq57host
