// bringup.cpp - from power-on to a configured ranging core, and the
// device-level switches: thermal compensation, temperature update interval,
// slave address, VCSEL, low power, sleep and wake-up.
#include <algorithm>
#include <array>

#include "internal.h"

namespace {

constexpr uint8_t kThermCompOn = 0x01;     // bit 0 of direct 0x21
constexpr uint8_t kTempUpdateInvMax = 15;
constexpr uint8_t kTofResetStart = 0x01;   // direct 0x12
constexpr uint8_t kLowPowerMode = 0x02;    // direct 0x11
constexpr uint8_t kMaxSlaveAddr = 0x7F;    // 7-bit I2C addresses
constexpr uint8_t kCore88Default = 0x83;   // TOF 0x88 after configuration and wake-up
constexpr uint32_t kInitExpUs = 100;
constexpr uint32_t kInitMaxExpUs = 8000;
constexpr uint32_t kStopSettleMs = 150;    // the core finishes its frame after a stop
constexpr uint32_t kTofResetMs = 100;

// Modulation frequency by OTP code 1..4; other codes name none.
constexpr std::array<uint8_t, 4> kFreqByCode = {12, 18, 24, 36};

// Fixed TOF writes of the configuration, each followed by its wait.
enum class Wait : uint8_t { None, Us10, Ms1 };
struct TofWrite {
    uint8_t reg;
    uint8_t value;
    Wait wait;
};

// Before the ranging-core reset: the exposure count's low byte, then the
// access sequence that opens the core for the reset.
constexpr TofWrite kBeforeReset[] = {
    {RQ57_TOF_EXP3D_0, 0x24, Wait::None},
    {RQ57_TOF_ACCESS, 0xF4, Wait::Us10},
    {RQ57_TOF_ACCESS, 0xF2, Wait::Us10},
    {RQ57_TOF_ACCESS, 0xF3, Wait::Ms1},
};

constexpr TofWrite kAfterReset[] = {
    {RQ57_TOF_ACCESS, 0xF2, Wait::Us10},
    {RQ57_TOF_VCSEL, 0x27, Wait::Us10},
    {RQ57_TOF_CORE_88, kCore88Default, Wait::Us10},
    {RQ57_TOF_DLL_STEP, 0x01, Wait::Us10},
    {RQ57_TOF_CORE_8A, 0x9F, Wait::Us10},
};

void wait_for(Wait w) {
    if (w == Wait::Us10) rq57::wait_10us(1);
    else if (w == Wait::Ms1) rq57::wait_ms(1);
}

template <size_t N>
int write_tof_steps(RQ57_Dev_t *dev, const TofWrite (&steps)[N]) {
    int s = 0;
    for (const TofWrite &w : steps) {
        s |= RQ57_TOFWriteByte(dev, w.reg, w.value);
        wait_for(w.wait);
    }
    return s;
}

// A configuration step that reads a TOF register into the shared work byte,
// sets it to (work & keep) | set and writes it back, with 10 us after the
// read and after the write.
struct TofMerge {
    uint8_t reg;
    uint8_t keep;
    uint8_t set;
};

uint32_t be32(const uint8_t *b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

using namespace rq57;

extern "C" {

int RQ57_InitDevice(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    dev->drnu_enable = 1;
    dev->low_sample_mode = 0;
    dev->ae_enable = 1;
    dev->xtalk_enable = 1;
    dev->reserved_flag = 1;
    dev->therm_comp = 1;
    dev->temp_update_inv = 2;
    // Only this read is reported; the rest of the start-up is best effort.
    int s = read_direct(dev, RQ57_REG_RANGE_MODE, &dev->range_mode);
    (void)RQ57_SetThermCompenstation(dev, dev->therm_comp);
    (void)RQ57_SetUpdateTempInv(dev, dev->temp_update_inv);
    RQ57_GetDevInfo(dev);
    (void)RQ57_ReadOTPCalibData(dev, &module_state.otp_calib_data);
    return s;
}

void RQ57_GetDevInfo(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, );
    // Every read is made; a value is stored only when all of its reads
    // succeeded, otherwise the field keeps what it had. A lost OTP address
    // write leaves the data register holding the previous byte: taken as
    // read, it could name another modulation frequency than the chip's.
    uint8_t fw[2] = {0, 0};
    if (RQ57_GetFirmwareVersion(dev, fw) == 0) {
        dev->fw_version[0] = fw[0];
        dev->fw_version[1] = fw[1];
    }

    uint8_t word0[4] = {0, 0, 0, 0};
    if (RQ57_GetOtpData(dev, word0, RQ57_OTP_WORD0, RQ57_OTP_WORD0 + 3) == 0) dev->otp_word0 = be32(word0);

    uint8_t revision[2] = {0, 0};
    if (RQ57_GetRevisionVersionData(dev, revision, RQ57_OTP_REVISION, RQ57_OTP_REVISION + 1) == 0) {
        dev->otp_revision[0] = revision[0];
        dev->otp_revision[1] = revision[1];
    }

    uint8_t byte4 = 0;
    if (RQ57_GetOtpData(dev, &byte4, RQ57_OTP_BYTE4, RQ57_OTP_BYTE4) == 0) dev->otp_byte4 = byte4;

    // Codes 1..4 name a frequency; any other code, or a failed read, leaves
    // freq_mhz as it was (0 on a fresh record).
    uint8_t code = 0;
    if (RQ57_GetOtpData(dev, &code, RQ57_OTP_FREQ_CODE, RQ57_OTP_FREQ_CODE) == 0 && code >= 1 &&
        code <= kFreqByCode.size())
        dev->freq_mhz = kFreqByCode[code - 1];

    uint8_t word8[4] = {0, 0, 0, 0};
    if (RQ57_GetOtpData(dev, word8, RQ57_OTP_WORD8, RQ57_OTP_WORD8 + 3) == 0) dev->otp_word8 = be32(word8);
}

int RQ57_config(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // The stop is not counted in the result.
    (void)RQ57_StopMeasurement(dev);
    wait_ms(kStopSettleMs);

    int s = write_tof_steps(dev, kBeforeReset);
    s |= RQ57_TofReset(dev);
    s |= write_tof_steps(dev, kAfterReset);

    // The frequency field is 7 bits wide: MHz - 2, wrapping.
    const TofMerge merges[] = {
        {RQ57_TOF_FREQ, 0x80, static_cast<uint8_t>((dev->freq_mhz - 2) & 0x7F)},
        {RQ57_TOF_CORE_88, 0xC0, 0x03},
        {RQ57_TOF_CORE_80, 0xF1, 0x00},
    };
    // One work byte for all three, changed in place before each write: after
    // a failed read it holds what the previous step wrote (the value is taken
    // only from a read that succeeded: a transport may store 0 on failure).
    uint8_t work = 0;
    for (const TofMerge &m : merges) {
        uint8_t read = work;
        const int rs = RQ57_TOFReadByte(dev, m.reg, &read);
        if (rs == 0) work = read;
        s |= rs;
        wait_10us(1);
        work = static_cast<uint8_t>((work & m.keep) | m.set);
        s |= RQ57_TOFWriteByte(dev, m.reg, work);
        wait_10us(1);
    }

    // The initial exposure's status is not counted either.
    (void)RQ57_Set3dExp(dev, kInitExpUs);
    dev->max_exp_us = kInitMaxExpUs;
    // Without a frequency code the core now runs at a meaningless setting.
    if (dev->freq_mhz == 0) s |= RQ57_ERR_NO_FREQ;
    return s;
}

int RQ57_TofReset(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    int s = write_direct(dev, RQ57_REG_TOF_RESET, kTofResetStart);
    wait_ms(kTofResetMs);
    return s;
}

int RQ57_SetThermCompenstation(RQ57_Dev_t *dev, uint8_t on) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Only 1 switches it on; the field keeps the value as given (2 stays 2).
    int s = rmw_direct(dev, RQ57_REG_THERM_COMP, kThermCompOn, on == 1 ? kThermCompOn : 0);
    if (s == 0) dev->therm_comp = on;
    return s;
}

int RQ57_SetUpdateTempInv(RQ57_Dev_t *dev, uint8_t interval) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    uint8_t v = std::min(interval, kTempUpdateInvMax);
    dev->temp_update_inv = v;
    return write_direct(dev, RQ57_REG_TEMP_UPDATE_INV, v);
}

int RQ57_SetSlaveAddr(RQ57_Dev_t *dev, uint8_t addr) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // I2C addresses have seven bits: the sensor would take the byte and then
    // answer at no address the host can reach until it is powered off.
    if (addr > kMaxSlaveAddr) return RQ57_ERR_TIMEOUT;
    // Sent to the old address; from now on the sensor answers at the new one.
    int s = write_direct(dev, RQ57_REG_SLAVE_ADDR, addr);
    dev->i2c_addr = addr;
    return s;
}

int RQ57_set_vcsel(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return rmw_tof(dev, RQ57_TOF_VCSEL, 0, RQ57_VCSEL_BIT);
}

int RQ57_reset_vcsel(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return rmw_tof(dev, RQ57_TOF_VCSEL, RQ57_VCSEL_BIT, 0);
}

int RQ57_LowPowerMode(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return write_direct(dev, RQ57_REG_POWER_MODE, kLowPowerMode);
}

void RQ57_SleepModePreSetup(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, );
    (void)rmw_direct(dev, RQ57_REG_MEAS_STATUS, 0, RQ57_MEAS_BUF_VALID);
}

void RQ57_WakeupSetup(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, );
    (void)rmw_direct(dev, RQ57_REG_MEAS_STATUS, RQ57_MEAS_BUF_VALID, 0);
    (void)RQ57_TOFWriteByte(dev, RQ57_TOF_CORE_88, kCore88Default);
}

}  // extern "C"
