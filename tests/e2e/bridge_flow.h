// bridge_flow.h - the Android bridge's init flow, run by the core on the virtual RQ57.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"
#include "sim_scene.h"

namespace rq57e2e {

using rq57test::scene_of;

// init(bus, mode): probe direct 0x20 until 1 (2000 tries, 1 ms apart), bring-up,
// configuration, 3D mode, auto-exposure on, range mode | 2, calibration block from
// the chip. Returns the OR of the statuses, or -1 when the sensor never booted.
inline int bridge_init(RQ57_Dev_t &dev, uint8_t mode) {
    std::memset(&dev, 0, sizeof dev);
    dev.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
    uint8_t boot = 0;
    for (int i = 0; i < 2000 && boot != 1; ++i) {
        i2c_read_byte_lib(dev.i2c_addr, RQ57_REG_BOOT_STATUS, &boot);
        if (boot != 1) Delay1msLib(1);
    }
    if (boot != 1) return -1;
    int s = RQ57_InitDevice(&dev);
    s |= RQ57_config(&dev);
    s |= RQ57_Set3dMode(&dev);
    RQ57_SetAeFlag(&dev, 1);
    s |= RQ57_SetRangeMode(&dev, static_cast<uint8_t>(mode | 2));
    s |= RQ57_ReadCalibDataFromRQ57(&dev);
    return s;
}

// One ranging request as the bridge serves it: sample, crosstalk, auto-exposure.
inline RQ57_RangingData_t bridge_sample(RQ57_Dev_t &dev, int *status = nullptr) {
    RQ57_RangingData_t d{};
    const int s = RQ57_GetRangingData(&dev, &d);
    if (status) *status = s;
    XTalk_Main(&dev, &d.dist, &d.amp);
    if (RQ57_GetAeStatus(&dev) == 1) AE_MainFunc(&dev, d.dist, d.amp, 1500, 700);
    return d;
}

// Mean error in mm of the valid samples among the last half of n ranging requests
// (the first half lets auto-exposure settle).
inline double mean_error_mm(rq57sim::Sensor &sensor, RQ57_Dev_t &dev, int n = 40) {
    double sum = 0;
    int valid = 0;
    for (int i = 0; i < n; ++i) {
        const RQ57_RangingData_t d = bridge_sample(dev);
        if (i >= n / 2 && d.dist < RQ57_DIST_NO_TARGET) {
            sum += d.dist * 5.0 / dev.freq_mhz;
            ++valid;
        }
    }
    EXPECT_GT(valid, 0);
    return valid ? sum / valid - sensor.truth().distance_mm : 1e9;
}

// Mean absolute error in mm over the targets, each ranged as mean_error_mm does.
template <size_t N>
double mean_abs_error_mm(rq57sim::Sensor &sensor, RQ57_Dev_t &dev, const double (&targets_mm)[N]) {
    double sum = 0;
    for (double mm : targets_mm) {
        sensor.scene().distance_mm = mm;
        sum += std::fabs(mean_error_mm(sensor, dev));
    }
    return sum / N;
}

// setCalibData(bytes): the block cleared, the stored bytes copied in, sent to the chip.
inline int bridge_set_calib(RQ57_Dev_t &dev, const uint8_t *bytes, size_t len) {
    std::memset(dev.calib, 0, sizeof dev.calib);
    std::memcpy(dev.calib, bytes, len);
    return RQ57_UpdateCalibData2RQ57(&dev);
}

inline uint16_t block16(const RQ57_Dev_t &dev, unsigned ofs) {
    return static_cast<uint16_t>(dev.calib[ofs] | (dev.calib[ofs + 1] << 8));
}

}  // namespace rq57e2e
