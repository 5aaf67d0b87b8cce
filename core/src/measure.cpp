// measure.cpp - measurement control: start/stop, range and sample mode, the
// buffer-valid handshake, samples, 3D/2D selection, exposures, gray values,
// the exposure ceiling and the small accessors.
#include <algorithm>
#include <array>

#include "internal.h"

namespace {

// Sample-mode value sets, written in this register order.
constexpr std::array<uint8_t, 4> kSampleModeRegs = {RQ57_TOF_SAMPLE_0D, RQ57_TOF_SAMPLE_0E, RQ57_TOF_SAMPLE_11,
                                                    RQ57_TOF_SAMPLE_2B};
constexpr std::array<std::array<uint8_t, 4>, 2> kSampleModeValues = {{
    {0x28, 0x34, 0x18, 0x26},  // sample mode 0
    {0x18, 0x24, 0x26, 0x34},  // sample mode 1
}};

// 24-bit TOF values, lowest byte first.
constexpr std::array<uint8_t, 3> kExp2dRegs = {RQ57_TOF_EXP2D_0, RQ57_TOF_EXP2D_1, RQ57_TOF_EXP2D_2};
constexpr std::array<uint8_t, 3> kExp3dRegs = {RQ57_TOF_EXP3D_0, RQ57_TOF_EXP3D_1, RQ57_TOF_EXP3D_2};

constexpr uint8_t kModeSelOn = 0x01;
constexpr uint8_t kModeSelOff = 0x00;
constexpr uint32_t kExp2dScale = 4;   // the core counts 2D exposure in quarters
constexpr uint32_t kGrayExp2d = 1;

// Exposure ceiling.
constexpr uint32_t kMaxExpCapUs = 8000;
constexpr uint32_t kMaxExpMinUs = 1000;
constexpr uint32_t kMaxExpMaxUs = 12000;

// Writes bits 0..23 of n to the three registers, lowest byte first.
int write_tof24(RQ57_Dev_t *dev, const std::array<uint8_t, 3> &regs, uint32_t n) {
    int s = 0;
    for (unsigned i = 0; i < regs.size(); ++i) s |= RQ57_TOFWriteByte(dev, regs[i], static_cast<uint8_t>(n >> (8 * i)));
    return s;
}

// Whether a measurement is running (direct 0x3E bit 0), read into a byte
// that starts at 0; the read's status goes into *status.
bool measurement_running(RQ57_Dev_t *dev, int *status) {
    uint8_t ctrl = 0;
    *status |= rq57::read_direct(dev, RQ57_REG_MEAS_CTRL, &ctrl);
    return (ctrl & RQ57_MEAS_RUN) != 0;
}

}  // namespace

using namespace rq57;

extern "C" {

int RQ57_StartMeasurement(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return rmw_direct(dev, RQ57_REG_MEAS_CTRL, 0, RQ57_MEAS_RUN);
}

int RQ57_StopMeasurement(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return rmw_direct(dev, RQ57_REG_MEAS_CTRL, RQ57_MEAS_RUN, 0);
}

int RQ57_SetRangeMode(RQ57_Dev_t *dev, uint8_t mode) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    if (mode == dev->range_mode) return RQ57_OK;
    int s = write_direct(dev, RQ57_REG_RANGE_MODE, mode);
    if (s == 0) dev->range_mode = mode;
    // Continuous mode starts at once, also when the old mode stayed. Leaving
    // continuous mode does not stop a running measurement.
    if (dev->range_mode & RQ57_RANGE_CONTINUOUS) (void)RQ57_StartMeasurement(dev);
    return s;
}

uint8_t RQ57_GetRangeMode(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, 0);
    return dev->range_mode;
}

int RQ57_SetSampleMode(RQ57_Dev_t *dev, uint8_t mode) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    if (mode >= kSampleModeValues.size()) return RQ57_OK;
    int s = 0;
    for (unsigned i = 0; i < kSampleModeRegs.size(); ++i)
        s |= RQ57_TOFWriteByte(dev, kSampleModeRegs[i], kSampleModeValues[mode][i]);
    return s;
}

int RQ57_WaitDistAmpBufReady(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // A failed read counts as not ready; its status is not reported.
    bool ready = poll_direct(dev, RQ57_REG_MEAS_STATUS, kFlagPolls, PollShape::ReadTestWait,
                             [](uint8_t b) { return (b & RQ57_MEAS_BUF_VALID) != 0; }, nullptr, nullptr);
    return ready ? RQ57_OK : RQ57_ERR_NO_SAMPLE;
}

int RQ57_ClearBufValidFlag(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return rmw_direct(dev, RQ57_REG_MEAS_STATUS, RQ57_MEAS_BUF_VALID, 0);
}

int RQ57_GetRangingData(RQ57_Dev_t *dev, RQ57_RangingData_t *data) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, data);
    // Single-shot: every sample needs its own trigger (status not used).
    if (!(dev->range_mode & RQ57_RANGE_CONTINUOUS)) (void)RQ57_StartMeasurement(dev);
    // After a time-out the registers are still read and the flag cleared.
    int s = RQ57_WaitDistAmpBufReady(dev);
    s |= RQ57_ReadHalfWord(dev, RQ57_REG_DIST, &data->dist);
    s |= RQ57_ReadHalfWord(dev, RQ57_REG_AMP, &data->amp);
    s |= RQ57_ClearBufValidFlag(dev);
    return s;
}

int RQ57_Set3dMode(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    int s = RQ57_TOFWriteByte(dev, RQ57_TOF_MODE_SEL0, kModeSelOn);
    wait_ms(1);
    return s | RQ57_TOFWriteByte(dev, RQ57_TOF_MODE_SEL1, kModeSelOff);
}

int RQ57_Set2dMode(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    int s = RQ57_TOFWriteByte(dev, RQ57_TOF_MODE_SEL0, kModeSelOff);
    return s | RQ57_TOFWriteByte(dev, RQ57_TOF_MODE_SEL1, kModeSelOn);
}

int RQ57_Set2dExp(RQ57_Dev_t *dev, uint32_t exp) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // The full argument against the 16-bit mirror: 65536 + x differs from x.
    if (exp == dev->exp2d) return RQ57_OK;
    dev->exp2d = static_cast<uint16_t>(exp);
    return write_tof24(dev, kExp2dRegs, exp * kExp2dScale);
}

int RQ57_Set3dExp(RQ57_Dev_t *dev, uint32_t exp_us) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    int s = 0;
    // While measuring, the change waits for the pending sample and discards it.
    const bool running = measurement_running(dev, &s);
    if (running) s |= RQ57_WaitDistAmpBufReady(dev);
    dev->exp3d_us = static_cast<uint16_t>(exp_us);
    // The core counts the exposure in modulation periods (full argument).
    s |= write_tof24(dev, kExp3dRegs, exp_us * dev->freq_mhz);
    if (running) s |= RQ57_ClearBufValidFlag(dev);
    s |= RQ57_WriteHalfWord(dev, RQ57_REG_EXP3D, dev->exp3d_us);
    return s;
}

int RQ57_GetGrayData(RQ57_Dev_t *dev, uint16_t *gray) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, gray);
    int s = 0;
    const bool running = measurement_running(dev, &s);
    if (running) s |= RQ57_WaitDistAmpBufReady(dev);
    s |= RQ57_Set2dMode(dev);
    s |= RQ57_Set2dExp(dev, kGrayExp2d);
    // The capture request stays set; the sensor does not need it cleared.
    s |= rmw_direct(dev, RQ57_REG_MEAS_CTRL, 0, RQ57_MEAS_GRAY);
    // Every poll read is counted. A gray value that never comes gives -2,
    // and the sensor is still put back into 3D mode below.
    if (!poll_direct(dev, RQ57_REG_MEAS_STATUS, kFlagPolls, PollShape::ReadTestWait,
                     [](uint8_t b) { return (b & RQ57_MEAS_GRAY) != 0; }, nullptr, &s))
        s |= RQ57_ERR_NO_SAMPLE;
    s |= RQ57_ReadHalfWord(dev, RQ57_REG_GRAY, gray);
    s |= rmw_direct(dev, RQ57_REG_MEAS_STATUS, RQ57_MEAS_GRAY, 0);
    s |= RQ57_Set3dMode(dev);
    if (running) s |= RQ57_ClearBufValidFlag(dev);
    return s;
}

int RQ57_SetMaxMeasurementTimingBudgetMS(RQ57_Dev_t *dev, uint32_t budget_ms) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Bit 1 of the range mode makes a frame four exposures long.
    const uint32_t k = (dev->range_mode & RQ57_RANGE_MODE_BIT1) ? 4u : 1u;
    const uint32_t min_budget_ms = (k == 4u) ? 60u : 30u;
    const uint32_t b = std::max(budget_ms, min_budget_ms);
    // Unsigned 32-bit throughout, truncating.
    const uint32_t q = (b * 1000u - 10000u * k - 3000u) / (4u * k);
    dev->max_exp_us = std::min(q, kMaxExpCapUs);
    return RQ57_OK;
}

int RQ57_SetMaxExpValUS(RQ57_Dev_t *dev, uint32_t exp_us) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    dev->max_exp_us = std::clamp(exp_us, kMaxExpMinUs, kMaxExpMaxUs);
    return RQ57_OK;
}

uint32_t RQ57_GetMaxExpValUS(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, 0);
    return dev->max_exp_us;
}

int RQ57_SetAmpTh(RQ57_Dev_t *dev, uint16_t threshold) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return RQ57_WriteHalfWord(dev, RQ57_REG_AMP_TH, threshold);
}

uint16_t RQ57_GetCurrentExp(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, 0);
    return dev->exp3d_us;
}

uint8_t RQ57_GetCurentFreq(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, 0);
    return dev->freq_mhz;
}

int RQ57_GetTemperatureFromRQ57(RQ57_Dev_t *dev, uint16_t *temp) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, temp);
    return RQ57_ReadHalfWord(dev, RQ57_REG_TEMPERATURE, temp);
}

}  // extern "C"
