// drnu_calib.cpp - DRNU and offset calibration: sweep the sixteen DLL steps
// against a target at the calibration box length, unwrap the averages into a
// rising table, fit its slope, and build, check and send the calibration
// block. Also the DLL step setter and the least-squares fit behind the slope.
#include "internal.h"

using namespace rq57;

namespace {

constexpr uint32_t kSettleMs = 100;          // after clearing the calibration registers
constexpr int kBadPixelAmpTarget = 600;
constexpr int kSweepAmpTarget = 1000;
constexpr uint32_t kDllSettleMs = 10;        // around the DLL register write
constexpr uint32_t kStepSettleMs = 1;        // after a DLL step
constexpr unsigned kDiscardedSamples = 2;
constexpr unsigned kAveragedSamples = 30;
constexpr uint32_t kSampleWait10us = 500;    // 5 ms after every sample
constexpr int kMaxTempSpread = 7;            // a spread of 8 restarts the sweep
constexpr unsigned kMaxRestarts = 9;
constexpr uint16_t kCalibAmpTh = 30;
constexpr uint16_t kTempCoeFactor = 78;
constexpr uint8_t kFinalDllStep = 1;
constexpr uint8_t kDrnuCoreBit = 0x80;       // TOF 0x88 bit 7 for the sweep
constexpr uint8_t kDllStepMask = 0x0F;
constexpr unsigned kReservedOfs = RQ57_CALIB_OFS_DRNU + 2 * kDllSteps;  // bytes 50..53
constexpr unsigned kReservedLen = 4;

constexpr unsigned kRenewMaxPoints = 50;
constexpr uint32_t kFitMaxDegree = 5;

// The work area of the module state.
constexpr DrnuWork &work = module_state.drnu;

uint16_t add_period(uint16_t d) { return static_cast<uint16_t>(d + RQ57_PHASE_PERIOD); }

// One DLL step: two samples to settle, then the unwrapped average of thirty.
// A sample below the previous step's average has wrapped past one period.
void measure_step(RQ57_Dev_t *dev, unsigned step) {
    (void)rq57_dll_step(dev, static_cast<uint8_t>(step));
    wait_ms(kStepSettleMs);
    RQ57_RangingData_t sample{};
    for (unsigned i = 0; i < kDiscardedSamples; ++i) {
        (void)RQ57_GetRangingData(dev, &sample);
        wait_10us(kSampleWait10us);
    }
    uint32_t sum = 0;
    for (unsigned i = 0; i < kAveragedSamples; ++i) {
        (void)RQ57_GetRangingData(dev, &sample);
        uint16_t d = sample.dist;
        if (step > 0 && d < work.drnu_step_avg[step - 1]) d = add_period(d);
        wait_10us(kSampleWait10us);
        sum += d;
    }
    work.drnu_step_avg[step] = static_cast<uint16_t>(sum / kAveragedSamples);
}

// A step-0 average up to twice the box's raw distance has wrapped as well.
void wrap_step0(const RQ57_Dev_t *dev) {
    int32_t twice_box = static_cast<int32_t>(dev->freq_mhz) * static_cast<int32_t>(module_state.calib_box_len_mm) * 4;
    double quotient = static_cast<double>(twice_box) / 10.0;
    if (quotient >= static_cast<double>(work.drnu_step_avg[0])) work.drnu_step_avg[0] = add_period(work.drnu_step_avg[0]);
}

// The sweep over all DLL steps. The chip's temperature must stay within a
// spread of 7 for the whole sweep, or the sweep starts over; the tenth
// sweep that drifts gives up. Leaves the mean temperature in the work area.
int sweep(RQ57_Dev_t *dev) {
    work.temp_calib_acc = 0;
    unsigned restarts = 0;
    uint16_t t_min = 0, t_max = 0;
    unsigned step = 0;
    while (step < kDllSteps) {
        measure_step(dev, step);
        uint16_t t = 0;
        (void)RQ57_GetTemperatureFromRQ57(dev, &t);
        work.temp_calib_acc = static_cast<uint16_t>(work.temp_calib_acc + t);
        if (step == 0) {
            t_min = t_max = t;
        } else {
            if (t < t_min) t_min = t;
            if (t > t_max) t_max = t;
        }
        if (t_max - t_min > kMaxTempSpread) {
            work.temp_calib_acc = 0;
            if (restarts == kMaxRestarts) return RQ57_ERR_TEMP_DRIFT;
            ++restarts;
            step = 0;
            continue;
        }
        if (step == 0) wrap_step0(dev);
        ++step;
    }
    work.temp_calib_acc = static_cast<uint16_t>(work.temp_calib_acc >> 4);  // mean of sixteen
    return RQ57_OK;
}

// The new block from the sweep. Bytes 54..55 and 60..95 are the host's.
void fill_block(RQ57_Dev_t *dev) {
    uint32_t freq = dev->freq_mhz;
    set_block_u16(dev, RQ57_CALIB_OFS_STEPLSB, work.drnu_steplsb);
    set_block_u16(dev, RQ57_CALIB_OFS_TEMPCALIB, work.temp_calib_acc);
    set_block_u16(dev, RQ57_CALIB_OFS_TOFBAD, module_state.tof_bad_mask);
    set_block_u16(dev, RQ57_CALIB_OFS_OFFSET, work.drnu_step_avg[0]);
    set_block_u16(dev, RQ57_CALIB_OFS_AMPTH, kCalibAmpTh);
    set_block_u16(dev, RQ57_CALIB_OFS_BOXLEN, static_cast<uint16_t>(freq * module_state.calib_box_len_mm * 2u / 10u));
    set_block_u16(dev, RQ57_CALIB_OFS_TEMPCOE, static_cast<uint16_t>(freq * kTempCoeFactor));
    set_block_u16(dev, RQ57_CALIB_OFS_CT_DIST, 0);
    set_block_u16(dev, RQ57_CALIB_OFS_CT_AMP, 0);
    for (unsigned i = 0; i < kDllSteps; ++i) set_block_u16(dev, RQ57_CALIB_OFS_DRNU + 2 * i, work.drnu_step_avg[i]);
    std::memset(dev->calib + kReservedOfs, 0, kReservedLen);
    // A new calibration discards an earlier crosstalk value.
    set_block_u32(dev, RQ57_CALIB_OFS_XT_AMP_VAL, 0);
}

// Everything between saving and restoring the range mode; the status of the
// step where the run ended.
int run_calibration(RQ57_Dev_t *dev) {
    // Measure the chip as it is: no threshold, no masked pixel, no DRNU correction.
    int s = RQ57_SetRangeMode(dev, 0);
    s |= RQ57_SetAmpTh(dev, 0);
    s |= RQ57_WriteHalfWord(dev, RQ57_REG_TOF_BAD, 0);
    s |= RQ57_WriteHalfWord(dev, RQ57_REG_STEPLSB, 0);
    wait_ms(kSettleMs);

    s |= auto_set_exp(dev, kBadPixelAmpTarget);
    if (s != 0) return s;
    s = RQ57_FindBadPixel(dev);
    s |= auto_set_exp(dev, kSweepAmpTarget);
    if (s != 0) return s;

    (void)rmw_tof(dev, RQ57_TOF_CORE_88, 0, kDrnuCoreBit);
    s = sweep(dev);
    if (s != 0) return s;

    // A failed fit leaves the slope 0, which the block then carries.
    (void)RQ57_RenewDRNU(work.drnu_step_avg, kDllSteps);
    fill_block(dev);
    // A rejected table stays in the block for the host but is not sent.
    s = RQ57_CheckDrnuData(dev);
    if (s != 0) return s;
    return RQ57_UpdateCalibData2RQ57(dev);
}

}  // namespace

extern "C" {

int RQ57_Calibration(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Without a modulation frequency nothing can be converted: touch nothing.
    if (dev->freq_mhz == 0) return RQ57_ERR_NO_FREQ;
    dev->saved_range_mode = dev->range_mode;
    int s = run_calibration(dev);
    (void)rq57_dll_step(dev, kFinalDllStep);
    return s | RQ57_SetRangeMode(dev, dev->saved_range_mode);
}

int rq57_dll_step(RQ57_Dev_t *dev, uint8_t step) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    uint8_t v = 0;
    int s = RQ57_TOFReadByte(dev, RQ57_TOF_DLL_STEP, &v);
    wait_ms(kDllSettleMs);
    v = static_cast<uint8_t>((v & ~kDllStepMask) | (step & kDllStepMask));
    s |= RQ57_TOFWriteByte(dev, RQ57_TOF_DLL_STEP, v);
    wait_ms(kDllSettleMs);
    return s;
}

int RQ57_RenewDRNU(const uint16_t *values, uint8_t count) {
    // The work arrays hold 50 points; a longer table, or none, is not read at all.
    if (values == nullptr || count > kRenewMaxPoints) {
        work.drnu_steplsb = 0;
        return RQ57_ERR_TIMEOUT;
    }
    float x[kRenewMaxPoints];
    float y[kRenewMaxPoints];
    for (unsigned i = 0; i < count; ++i) {
        x[i] = static_cast<float>(static_cast<int>(i));
        y[i] = static_cast<float>(values[i]);
    }
    float coef[2] = {0.0f, 0.0f};
    int s = polyfit(x, y, count, 1, coef);
    // A negative slope gives 0; the 32-bit result is kept to 16 bits.
    work.drnu_steplsb = static_cast<uint16_t>(trunc_sat<uint32_t>(coef[1]));
    return s;
}

int polyfit(const float *x, const float *y, uint32_t count, uint32_t degree, float *coef) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, x, y, coef);
    if (count <= degree || degree > kFitMaxDegree) return RQ57_ERR_TIMEOUT;
    const uint32_t n = degree;
    const uint32_t rows = n + 1;
    const uint32_t cols = 2 * rows;

    // Right-hand side B_k = sum y x^k and power sums S_j = sum x^j. Every
    // product is rounded to single before it is added.
    float b[kFitMaxDegree + 1] = {};
    float sums[2 * kFitMaxDegree + 3] = {};
    for (uint32_t i = 0; i < count; ++i) {
        float p = 1.0f;
        for (uint32_t k = 0; k <= n; ++k) {
            b[k] = b[k] + y[i] * p;
            p = x[i] * p;
        }
    }
    sums[0] = static_cast<float>(count);
    for (uint32_t i = 0; i < count; ++i) {
        float p = x[i];
        for (uint32_t j = 1; j <= 2 * n + 2; ++j) {
            sums[j] = p + sums[j];
            p = x[i] * p;
        }
    }

    // Normal matrix augmented by the unit matrix, inverted by Gauss-Jordan
    // without row exchanges.
    float m[kFitMaxDegree + 1][2 * (kFitMaxDegree + 1)] = {};
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < rows; ++c) m[r][c] = sums[r + c];
        m[r][rows + r] = 1.0f;
    }
    for (uint32_t i = 0; i < rows; ++i) {
        float pivot = m[i][i];
        if (pivot == 0.0f) return RQ57_ERR_TIMEOUT;
        for (uint32_t c = 0; c < cols; ++c) m[i][c] = m[i][c] / pivot;
        for (uint32_t r = 0; r < rows; ++r) {
            if (r == i) continue;
            float f = m[r][i];
            for (uint32_t c = 0; c < cols; ++c) m[r][c] = m[r][c] - f * m[i][c];
        }
    }

    for (uint32_t i = 0; i < rows; ++i) {
        float c = 0.0f;
        for (uint32_t k = 0; k < rows; ++k) c = c + m[i][rows + k] * b[k];
        coef[i] = c;
    }
    return RQ57_OK;
}

}  // extern "C"
