// bringup.cpp - bring-up and the per-sample path, the same calls in the same
// order as the bridge's init and ranging natives.
#include "bringup.h"

#include <cstdio>

#include "failure.h"
#include "status_text.h"
#include "rq57/rq57_regs.h"

namespace rq57tool {
namespace {

constexpr uint32_t kBootProbes = 2000;
constexpr uint16_t kAeTargetAmp = 1500;
constexpr uint16_t kAeAmpTolerance = 700;
// A sample without a distance paces a caller that polls in a loop.
constexpr uint32_t kSentinelPauseMs = 5;

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFFu);
    return buf;
}

// Returns false when OTP named no modulation frequency (configuration skipped).
bool run_bring_up(Session &s, bool continuous) {
    RQ57_Dev_t *dev = &s.dev;
    probe_boot(s);
    // Each step's status is deliberately not looked at, as in the bridge.
    RQ57_InitDevice(dev);
    if (dev->freq_mhz == 0) return false;  // configuring would program a meaningless frequency
    RQ57_config(dev);
    RQ57_Set3dMode(dev);
    RQ57_SetAeFlag(dev, 1);
    const uint8_t mode = continuous ? RQ57_RANGE_CONTINUOUS : 0u;
    RQ57_SetRangeMode(dev, static_cast<uint8_t>(mode | RQ57_RANGE_MODE_BIT1));
    RQ57_ReadCalibDataFromRQ57(dev);
    return true;
}

}  // namespace

void probe_boot(Session &s) {
    RQ57_Dev_t *dev = &s.dev;
    for (uint32_t i = 0; i < kBootProbes; ++i) {
        RQ57_ReadByte(dev, RQ57_REG_BOOT_STATUS, &dev->boot_status);  // status not looked at
        RQ57_Delay1ms(1);
        if (dev->boot_status == 1) return;
    }
    throw Failure("no RQ57 booted at " + hex2(dev->i2c_addr) + " on " + s.backend.name() +
                  " (direct register 0x20 never read 1 in 2000 probes)");
}

void bring_up(Session &s, bool continuous) {
    if (!run_bring_up(s, continuous)) {
        uint8_t code = 0;
        RQ57_OTPReadByte(&s.dev, RQ57_OTP_FREQ_CODE, &code);
        throw Failure("OTP holds no valid modulation frequency code (byte 7 = " + std::to_string(code) +
                      "); the sensor cannot range");
    }
}

bool bring_up_tolerant(Session &s, bool continuous) { return run_bring_up(s, continuous); }

void hand_in_block(Session &s, const CalibBlock &block) {
    std::copy(block.begin(), block.end(), s.dev.calib);
    const int st = RQ57_UpdateCalibData2RQ57(&s.dev);
    if (st != 0) throw Failure("sending the calibration block failed: " + describe_status(st));
}

const char *sentinel_name(uint16_t dist) {
    if (dist == RQ57_DIST_NO_TARGET) return "no_target";
    if (dist == RQ57_DIST_SATURATED) return "saturated";
    return "";
}

Reading take_reading(Session &s) {
    RQ57_Dev_t *dev = &s.dev;
    RQ57_RangingData_t sample = {0, 0};
    Reading r{};
    r.status = RQ57_GetRangingData(dev, &sample);
    if (RQ57_GetXtStatus(dev)) XTalk_Main(dev, &sample.dist, &sample.amp);
    if (RQ57_GetAeStatus(dev) == 1) AE_MainFunc(dev, sample.dist, sample.amp, kAeTargetAmp, kAeAmpTolerance);
    r.amp = sample.amp;
    r.exp = RQ57_GetCurrentExp(dev);
    if (is_sentinel(sample.dist)) {
        RQ57_Delay1ms(kSentinelPauseMs);
        r.dist = sample.dist;
    } else {
        // freq_mhz is non-zero here: bring_up refused a sensor without one.
        r.dist = static_cast<uint16_t>(static_cast<uint32_t>(sample.dist) * 5u / RQ57_GetCurentFreq(dev));
    }
    return r;
}

}  // namespace rq57tool
