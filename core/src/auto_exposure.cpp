// auto_exposure.cpp - steers the 3D exposure from sample to sample so that
// the amplitude stays in a window around a target.
//
// AE_algo_func decides for one sample; AE_MainFunc applies the decision or,
// on a stable distance, runs the exposure probe; auto_set_exp is the closed
// loop of the calibrations. All integer arithmetic except the 98 % step.
#include <algorithm>

#include "internal.h"

using namespace rq57;

namespace {

// The auto-exposure state of the module: one set for the process, shared by
// every device record; bring-up leaves it alone.
constexpr AeState &ae = module_state.ae;

constexpr uint16_t kNoTarget = RQ57_DIST_NO_TARGET;
constexpr uint16_t kSaturated = RQ57_DIST_SATURATED;

constexpr uint16_t kGrayDim = 2000;        // up to here the caller's window holds
constexpr uint16_t kGrayBright = 2119;     // above here: bright light
constexpr uint16_t kMaxWeakAmp = 39;       // at or below: no valid distance
constexpr uint16_t kHysteresisMm = 10;
constexpr uint16_t kApproachMinMm = 81;    // sudden-approach cut only for
constexpr uint16_t kApproachMaxMm = 1500;  // targets last seen in this range
constexpr uint16_t kHighAmpMinMm = 220;    // ratio rule for strong near-ish targets
constexpr int32_t kMinExposure = 3;

constexpr uint16_t kProbeAmpRise = 30;
constexpr double kProbeFactor = 0.98;

constexpr uint16_t kSettleAmp = 30;
constexpr int kSettleSamples = 99;

// Exposure by distance: the first row whose lower bound M reaches.
struct DistRow {
    uint16_t min_mm;
    uint16_t exp_us;
};
constexpr DistRow kFirstTable[] = {{401, 13000}, {351, 5000}, {301, 4000}, {251, 2000},
                                   {201, 1500},  {101, 800},  {71, 300},   {0, 150}};
constexpr DistRow kSecondTable[] = {{251, 13000}, {201, 7000}, {151, 6000},
                                    {101, 4000},  {61, 1500},  {0, 550}};
constexpr uint16_t kNoTargetExposure = 10000;

template <size_t N>
constexpr int32_t look_up(const DistRow (&table)[N], uint16_t mm) {
    for (const DistRow &row : table)
        if (mm >= row.min_mm) return row.exp_us;
    return table[N - 1].exp_us;
}

// Target, tolerance and exposure ceiling after the adaptation to the gray value.
struct Window {
    uint16_t target;
    uint16_t tolerance;
    uint16_t max_exp;
};
// Above the dim limit the window is fixed; max_exp caps the device's ceiling.
constexpr Window kGrayMid = {700, 300, 3000};           // gray 2001..2119
constexpr Window kBrightNear = {900, 100, 1600};        // brighter, M below 100
constexpr Window kBrightFar = {400, 200, 1600};         // brighter, M 100 or more
constexpr uint16_t kBrightNearMm = 100;

Window window_for_gray(const RQ57_Dev_t *dev, uint16_t target, uint16_t tolerance, uint16_t mm) {
    // The ceiling is compared with 16-bit exposures; a larger one saturates.
    const uint16_t ceiling = static_cast<uint16_t>(std::min<uint32_t>(dev->max_exp_us, 0xFFFFu));
    Window w = {target, tolerance, ceiling};
    if (ae.gray > kGrayBright) w = mm < kBrightNearMm ? kBrightNear : kBrightFar;
    else if (ae.gray > kGrayDim) w = kGrayMid;
    w.max_exp = std::min(w.max_exp, ceiling);
    return w;
}

bool in_window(uint16_t amp, const Window &w) { return abs_diff(amp, w.target) <= w.tolerance; }

// The interpolation rules run in signed 32-bit arithmetic; each step wraps
// on overflow (as the reference arithmetic does) instead of being undefined.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(v); }
int32_t mul32(int32_t a, int32_t b) { return wrap32(static_cast<int64_t>(a) * b); }
int32_t add32(int32_t a, int32_t b) { return wrap32(static_cast<int64_t>(a) + b); }
int32_t sub32(int32_t a, int32_t b) { return wrap32(static_cast<int64_t>(a) - b); }
int32_t div32(int32_t a, int32_t b) { return wrap32(static_cast<int64_t>(a) / b); }

// Interpolation towards the distance tables. False when the divisor is 0:
// the rule then proposes nothing.
bool table_rule(uint16_t mm, uint16_t amp, uint16_t target, uint16_t exp, int32_t *candidate) {
    const int32_t e1 = mm == kNoTarget ? kNoTargetExposure : look_up(kFirstTable, mm);
    int32_t eset = e1;
    if (!(exp + e1 / 5 < e1)) eset = mm == kNoTarget ? kNoTargetExposure : look_up(kSecondTable, mm);
    const int32_t den = sub32(mul32(2, target), amp);
    if (den == 0) return false;
    *candidate = sub32(eset, div32(mul32(sub32(eset, exp), target), den));
    return true;
}

// Reference exposure of the ratio rule, in 32 bits.
int32_t reference_exposure(uint16_t mm, uint16_t exp) {
    if (ae.gray > kGrayDim) {
        if (mm > 200) return (mm / 100) * 1000 - 1000;
        if (mm > 100) return 500;
        return 100;
    }
    return mm >= 50 ? 3000 + 2 * exp : 500;
}

// Ratio rule. False when a divisor is 0: the rule then proposes nothing.
bool ratio_rule(uint16_t mm, uint16_t amp, const Window &w, uint16_t exp, int32_t *candidate) {
    const int32_t eref = reference_exposure(mm, exp);
    if (exp == 0) return false;
    const int32_t q = div32(mul32(eref, w.target), exp);
    const int32_t den = add32(sub32(w.target, amp), q);
    if (den == 0) return false;
    *candidate = div32(mul32(eref, sub32(mul32(2, w.target), amp)), den);
    return true;
}

uint16_t limit(int32_t candidate, uint16_t max_exp) {
    int32_t p = candidate;
    if (p <= kMinExposure) p = kMinExposure;
    if (p > max_exp) p = max_exp;
    return static_cast<uint16_t>(p);
}

void refresh_gray(RQ57_Dev_t *dev) {
    if (ae.gray_count >= kGrayEvery) {
        ae.gray_count = 0;
        // A failed capture feeds whatever it left into the decision.
        (void)RQ57_GetGrayData(dev, &ae.gray);
    } else {
        ++ae.gray_count;
    }
}

}  // namespace

extern "C" {

int AE_algo_func(RQ57_Dev_t *dev, uint16_t dist, uint16_t amp, uint16_t target,
                 uint16_t tolerance, uint16_t exp_us, uint16_t *proposal) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, proposal);
    // Without a frequency no distance is known: propose nothing.
    if (dev->freq_mhz == 0) return 0;
    const uint16_t e = exp_us;

    uint16_t mm = raw_to_mm(dist, dev->freq_mhz);
    refresh_gray(dev);
    const Window w = window_for_gray(dev, target, tolerance, mm);

    if (abs_diff(ae.last_mm, mm) <= kHysteresisMm) mm = ae.last_mm;

    // A weak signal has no valid distance; a saturated one is taken as it is.
    uint16_t d = dist;
    if (dist != kSaturated && amp <= kMaxWeakAmp) {
        mm = kNoTarget;
        d = kNoTarget;
    }

    if (d < kNoTarget && in_window(amp, w)) {
        // In the window: only a target that came closer by more than a
        // quarter cuts the exposure to a third.
        int result = 0;
        if (ae.last_mm >= kApproachMinMm && ae.last_mm <= kApproachMaxMm &&
            mm + ae.last_mm / 4 < ae.last_mm) {
            *proposal = static_cast<uint16_t>(e / 3);
            result = 1;
        }
        ae.last_mm = mm;
        ae.cut_flag = static_cast<uint8_t>(result);
        return result;
    }

    // Sample mode 1 while no valid distance is seen. Switching in takes a new
    // sample at once and decides on it; the statuses are dropped.
    if (d == kNoTarget && dev->low_sample_mode == 0) {
        (void)RQ57_SetSampleMode(dev, 1);
        RQ57_RangingData_t sample{};
        (void)RQ57_GetRangingData(dev, &sample);
        dev->low_sample_mode = 1;
        d = sample.dist;
        amp = sample.amp;
        mm = raw_to_mm(d, dev->freq_mhz);
    } else if (d < kNoTarget && dev->low_sample_mode == 1) {
        (void)RQ57_SetSampleMode(dev, 0);
        dev->low_sample_mode = 0;
    }

    bool proposed = false;
    uint16_t p = 0;
    int result = 0;
    if (d == kSaturated) {
        if (e >= 2) {
            ae.cut_flag = 1;
            p = static_cast<uint16_t>(e / 3);
        } else {
            p = e;
        }
        proposed = true;
        result = 1;
    } else {
        const bool amp_high = d != kNoTarget && 3 * amp > 2 * (e + 50) && mm > kHighAmpMinMm;
        const bool use_ratio = amp_high || ae.cut_flag != 0 || ae.gray > kGrayDim;
        int32_t candidate = 0;
        proposed = use_ratio ? ratio_rule(mm, amp, w, e, &candidate)
                             : table_rule(mm, amp, target, e, &candidate);
        if (proposed) {
            p = limit(candidate, w.max_exp);
            // Possible after the new sample, or with a sentinel distance.
            if (in_window(amp, w)) {
                p = e;
                result = 0;
            } else {
                result = 1;
            }
        }
    }

    if (proposed) *proposal = p;
    ae.last_mm = mm;
    // Already at the ceiling and staying there: nothing to do, and no cut.
    if (proposed && w.max_exp == e && p == e) {
        ae.cut_flag = 0;
        result = 0;
    }
    return result;
}

int AE_MainFunc(RQ57_Dev_t *dev, uint16_t dist, uint16_t amp, uint16_t target,
                uint16_t tolerance) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    uint16_t proposal = 2000;
    const int decided = AE_algo_func(dev, dist, amp, target, tolerance, dev->exp3d_us, &proposal);
    // A proposal right after the 98 % step is dropped: the probe finishes first.
    if (decided == 1 && ae.step != 2) {
        const int s = RQ57_Set3dExp(dev, proposal);
        ae.step = 0;
        return s;
    }

    // Exposure probe on a stable distance: lower to 98 %, then one sample
    // later divide by three if the amplitude rose, else restore.
    if (abs_diff(ae.last_dist, dist) >= kProbeRestartRaw) ae.step = 0;
    ae.last_dist = dist;
    ae.step = static_cast<uint8_t>(std::min(ae.step + 1, 4));
    if (ae.step == 2) {
        ae.saved_exp = dev->exp3d_us;
        ae.saved_amp = amp;
        return RQ57_Set3dExp(dev, static_cast<uint32_t>(dev->exp3d_us * kProbeFactor));
    }
    if (ae.step == 3) {
        if (amp > ae.saved_amp + kProbeAmpRise) return RQ57_Set3dExp(dev, dev->exp3d_us / 3u);
        return RQ57_Set3dExp(dev, ae.saved_exp);
    }
    return 0;
}

int auto_set_exp(RQ57_Dev_t *dev, int target) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    const uint16_t t = static_cast<uint16_t>(target);
    RQ57_RangingData_t sample{};
    for (int i = 0; i < kSettleSamples; ++i) {
        (void)RQ57_GetRangingData(dev, &sample);
        if (abs_diff(sample.amp, t) <= kSettleAmp) return 0;
        (void)AE_MainFunc(dev, sample.dist, sample.amp, t, kSettleAmp);
    }
    return RQ57_ERR_AE;
}

void RQ57_SetAeFlag(RQ57_Dev_t *dev, uint8_t on) {
    RQ57_REQUIRE_DEV(dev, );
    dev->ae_enable = on;
    ae.step = 0;
}

uint8_t RQ57_GetAeStatus(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, 0);
    return dev->ae_enable;
}

}  // extern "C"
