// crosstalk.cpp - crosstalk of the cover glass: a phasor of phase zero whose
// length grows with the 3D exposure. Calibration measures its length at
// 12000 us against a target at 0.8 m; correction removes it from each sample.
//
// Every step names its precision: float steps stay float (1000.0f), double
// steps are written in double, and each conversion is spelled out, so that
// the results are the same bit for bit on every target.
#include <math.h>

#include "internal.h"

namespace {

constexpr uint32_t kCalibExposureUs = 12000;
constexpr uint32_t kDiscardedSamples = 2;
constexpr uint32_t kCountedSamples = 10;
// 5 ms after each discarded sample, in 10 us units.
constexpr uint32_t kDiscardWait10us = 500;

constexpr double kPi = 3.1415926;
constexpr double kFullTurn = 6.2831853;
constexpr double kFourPi = 12.5663704;
constexpr double kLightMPerUs = 300.0;
constexpr double kPeriodRaw = 30000.0;
constexpr int32_t kPeriodRawInt = 30000;
// Ten periods added before the modulo bring phases down to -10 turns into
// the period.
constexpr int64_t kTenPeriods = 300000;
// 4 x pi x 0.8 m, the 0.8 first rounded to single and the product in double.
constexpr double kRefFactor = 10.053096469802808;

// The sample's raw distance with the crosstalk taken out; the record knows a frequency.
uint16_t corrected_dist(const RQ57_Dev_t *dev, uint16_t dist, uint16_t amp_code) {
    const uint8_t f = dev->freq_mhz;

    const uint16_t mm = rq57::raw_to_mm(dist, f);
    const float metres = static_cast<float>(mm) / 1000.0f;
    const float phase = static_cast<float>(static_cast<double>(metres) * kPi * f * 4.0 / kLightMPerUs);
    float sin_p = 0.0f, cos_p = 0.0f;
    sincosf(phase, &sin_p, &cos_p);

    // -K x E / 12000: the crosstalk scaled to the current exposure, negated.
    const uint32_t xt_amp_val = rq57::block_u32(dev, RQ57_CALIB_OFS_XT_AMP_VAL);
    const double neg_k = static_cast<double>(static_cast<float>(xt_amp_val)) / -100.0;
    const double exp_ratio =
        static_cast<double>(static_cast<float>(dev->exp3d_us) / static_cast<float>(kCalibExposureUs));
    const float k = static_cast<float>(neg_k * exp_ratio);

    const float amp = static_cast<float>(amp_code);
    const float x = k + cos_p * amp;
    const float y = sin_p * amp;
    float theta = atan2f(y, x);
    // Targets in the second half of the period keep their place in it.
    if (theta < 0.0f) theta = static_cast<float>(static_cast<double>(theta) + kFullTurn);

    const double mm_corrected =
        static_cast<double>(theta * 300.0f) / (f * kFourPi) * 1000.0;
    const uint32_t raw = rq57::trunc_sat<uint32_t>(mm_corrected) * f / 5u;
    return static_cast<uint16_t>(raw);
}

}  // namespace

using rq57::trunc_sat;

extern "C" {

int XTalk_Calibration(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Without a frequency nothing can be converted: leave sensor and block alone.
    if (dev->freq_mhz == 0) return RQ57_ERR_NO_FREQ;
    const uint8_t f = dev->freq_mhz;

    int s = RQ57_Set3dExp(dev, kCalibExposureUs);

    // The first samples after the exposure change are not trusted.
    RQ57_RangingData_t sample{};
    for (uint32_t i = 0; i < kDiscardedSamples; ++i) {
        (void)RQ57_StartMeasurement(dev);
        (void)RQ57_GetRangingData(dev, &sample);
        rq57::wait_10us(kDiscardWait10us);
    }

    uint32_t sum_dist = 0, sum_amp = 0;
    for (uint32_t i = 0; i < kCountedSamples; ++i) {
        s |= RQ57_StartMeasurement(dev);
        s |= RQ57_GetRangingData(dev, &sample);
        sum_dist += sample.dist;
        sum_amp += sample.amp;
    }

    // Ten times the mean distance in millimetres.
    const uint32_t mm10 = sum_dist * 5u / f;
    const float phase =
        static_cast<float>(static_cast<double>(mm10) / 10000.0 * 4.0 * kPi * f / kLightMPerUs);
    float sin_p = 0.0f, cos_p = 0.0f;
    sincosf(phase, &sin_p, &cos_p);
    const float amp = static_cast<float>(sum_amp / 10.0);
    const float im = sin_p * amp;
    const float ref_phase = static_cast<float>(f * kRefFactor / kLightMPerUs);
    const float tan_ref = tanf(ref_phase);
    // The target's own phasor has the reference phase, so its real part is
    // Im / tan(ref); what remains on the real axis is crosstalk.
    const float xtalk = cos_p * amp - im / tan_ref;
    rq57::set_block_u32(dev, RQ57_CALIB_OFS_XT_AMP_VAL, trunc_sat<uint32_t>(xtalk * 100.0f));
    return s;
}

void XTalk_Correction(RQ57_Dev_t *dev, RQ57_RangingData_t *data) {
    RQ57_REQUIRE_PTRS(, dev, data);
    // Without a frequency the sample cannot be converted: leave it as it is.
    if (dev->freq_mhz == 0) return;
    data->dist = corrected_dist(dev, data->dist, data->amp);
}

void XTalk_Main(RQ57_Dev_t *dev, uint16_t *dist, uint16_t *amp) {
    RQ57_REQUIRE_PTRS(, dev, dist, amp);
    // Sentinel codes are not distances.
    if (*dist >= RQ57_DIST_NO_TARGET || dev->freq_mhz == 0) return;
    *dist = corrected_dist(dev, *dist, *amp);
}

double XTalk_Dist2Phase(uint16_t dist) { return dist * kFullTurn / kPeriodRaw; }

uint16_t XTalk_Phase2Dist(double phase) {
    const int32_t n = trunc_sat<int32_t>(phase * kPeriodRaw / kFullTurn);
    // The sum is formed wide so that no phase overflows it; the remainder
    // takes the sign of the dividend.
    const int64_t r = (static_cast<int64_t>(n) + kTenPeriods) % kPeriodRawInt;
    return static_cast<uint16_t>(r);
}

void RQ57_SetXTalkFlag(RQ57_Dev_t *dev, uint8_t on) {
    RQ57_REQUIRE_DEV(dev, );
    dev->xtalk_enable = on;
}

uint8_t RQ57_GetXtStatus(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, 0);
    return dev->xtalk_enable;
}

uint16_t RQ57_GetXtAmpVal(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, 0);
    return static_cast<uint16_t>(rq57::block_u32(dev, RQ57_CALIB_OFS_XT_AMP_VAL));
}

}  // extern "C"
