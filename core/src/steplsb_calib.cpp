// steplsb_calib.cpp - step-LSB calibration: a closed loop that moves the
// block's Steplsb by a third of the ranging error until a target at the step
// calibration length reads as that length.
#include "internal.h"

namespace {

constexpr uint8_t kCalibRangeMode = 2;
constexpr unsigned kWarmupSamples = 15;
constexpr uint16_t kAeTarget = 1500;
constexpr uint16_t kAeTolerance = 700;
constexpr unsigned kMaxIterations = 30;
constexpr unsigned kSamplesPerMean = 10;
constexpr uint32_t kAcceptFactor = 4;  // final bound: 4 x freq_mhz raw units (20 mm)

// The step calibration length as a raw phase distance: length x freq / 5.
uint32_t target_raw(const RQ57_Dev_t *dev) {
    double t = static_cast<double>(rq57::module_state.step_calib_len_mm) / 10.0;
    t = t * static_cast<double>(dev->freq_mhz);
    t = t + t;
    return rq57::trunc_sat<uint32_t>(t);
}

// The mean of ten crosstalk-corrected samples; statuses do not count, a
// failed read feeds whatever the record holds.
uint32_t measure_mean(RQ57_Dev_t *dev, RQ57_RangingData_t *sample) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < kSamplesPerMean; ++i) {
        (void)RQ57_GetRangingData(dev, sample);
        XTalk_Main(dev, &sample->dist, &sample->amp);
        sum += sample->dist;
    }
    return sum / kSamplesPerMean;
}

}  // namespace

using namespace rq57;

extern "C" {

int RQ57_SteplsbCalibration(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Without a modulation frequency there is no target: touch nothing.
    if (dev->freq_mhz == 0) return RQ57_ERR_NO_FREQ;
    dev->saved_range_mode = dev->range_mode;
    const uint32_t target = target_raw(dev);
    int s1 = RQ57_SetRangeMode(dev, kCalibRangeMode);

    // Let auto-exposure settle on the target first.
    RQ57_RangingData_t sample{};
    for (unsigned i = 0; i < kWarmupSamples; ++i) {
        (void)RQ57_GetRangingData(dev, &sample);
        (void)AE_MainFunc(dev, sample.dist, sample.amp, kAeTarget, kAeTolerance);
    }

    bool converged = false;
    int32_t error = 0;
    for (unsigned it = 0; it < kMaxIterations; ++it) {
        uint32_t mean = measure_mean(dev, &sample);
        error = static_cast<int32_t>(target - mean);
        if (abs_diff(static_cast<uint16_t>(target), static_cast<uint16_t>(mean)) < dev->freq_mhz) {
            converged = true;
            break;
        }
        int32_t step = trunc_sat<int32_t>(static_cast<double>(error) / 3.0);
        uint16_t steplsb = block_u16(dev, RQ57_CALIB_OFS_STEPLSB);
        set_block_u16(dev, RQ57_CALIB_OFS_STEPLSB, static_cast<uint16_t>(steplsb + static_cast<uint32_t>(step)));
        (void)RQ57_UpdateCalibData2RQ57(dev);
    }

    int s2 = RQ57_SetRangeMode(dev, dev->saved_range_mode);
    // Too far off on either side of the target after thirty rounds.
    int64_t miss = error < 0 ? -static_cast<int64_t>(error) : error;
    if (!converged && miss > static_cast<int64_t>(kAcceptFactor) * dev->freq_mhz) return RQ57_ERR_STEPLSB;
    return s1 | s2;
}

}  // extern "C"
