// instant_bus.cpp - register file behind callbacks that never make anyone wait.
#include "instant_bus.h"

#include <array>
#include <cstring>

#include "internal.h"

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"

namespace rq57bench {
namespace {

// Emulates the sensor's registers with a 256-byte array behind the driver's callbacks.
// install_instant_bus stores a sample there and hands the callbacks to the library, and
// make_hot_path_device adds a filled-in record on top. The array and rq57::module_state are
// global, so all records share them and a new install replaces the previous sample.
std::array<uint8_t, 256> g_regs{};

int instant_write(uint8_t, uint8_t reg, uint8_t value) {
    g_regs[reg] = value;
    return 0;
}

int instant_read(uint8_t, uint8_t reg, uint8_t *value) {
    // These three status registers answer with constants whatever was written to them; other
    // addresses return the stored byte.
    switch (reg) {
    case RQ57_REG_MEAS_STATUS: *value = RQ57_MEAS_BUF_VALID | RQ57_MEAS_DCS | RQ57_MEAS_GRAY; break;
    case RQ57_REG_READ_STATUS: *value = 1; break;  // TOF data ready, OTP not busy
    case RQ57_REG_BOOT_STATUS: *value = 1; break;
    default: *value = g_regs[reg]; break;
    }
    return 0;
}

void instant_wait(uint32_t) {}

// Stores the low byte first: 3840 is 0x0F00, so reg gets 0x00 and reg + 1 gets 0x0F. reg must be
// at most 254.
void put16(uint8_t reg, uint16_t v) {
    g_regs[reg] = static_cast<uint8_t>(v & 0xFFu);
    g_regs[reg + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void install_instant_bus(uint16_t dist, uint16_t amp, uint16_t gray) {
    put16(RQ57_REG_DIST, dist);
    put16(RQ57_REG_AMP, amp);
    put16(RQ57_REG_GRAY, gray);
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{instant_write, instant_read, instant_wait, instant_wait});
}

RQ57_Dev_t make_hot_path_device() {
    RQ57_Dev_t dev;
    std::memset(&dev, 0, sizeof dev);
    dev.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
    dev.freq_mhz = 24;
    dev.exp3d_us = 1000;
    dev.exp2d = 1;
    dev.max_exp_us = 8000;
    dev.range_mode = RQ57_RANGE_CONTINUOUS | RQ57_RANGE_MODE_BIT1;
    dev.ae_enable = 1;
    rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, kHotXtAmpVal);
    install_instant_bus(kHotDist, kHotAmp, kHotGray);
    return dev;
}

void settle_auto_exposure(RQ57_Dev_t &dev) {
    rq57::module_state.ae.gray_count = 0;
    rq57::module_state.ae.gray = kHotGray;
    rq57::module_state.ae.step = 4;
    rq57::module_state.ae.cut_flag = 0;
    rq57::module_state.ae.last_dist = kHotDist;
    rq57::module_state.ae.last_mm = rq57::raw_to_mm(kHotDist, dev.freq_mhz);
    dev.low_sample_mode = 0;
}

}  // namespace rq57bench
