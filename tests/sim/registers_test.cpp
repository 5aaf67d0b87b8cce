// The register file behind the bus: mailbox latency, OTP busy time, boot, the
// slave-address change and the ranging-core reset.
#include <gtest/gtest.h>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"
#include "sim_scene.h"

using namespace rq57sim;

namespace {

// Checks the virtual sensor's register behaviour in virtual time, in several tests by stepping to
// one microsecond before a delay ends and then over it. Tests touch the sensor in two ways: raw
// read and write calls that carry the bus address, and the core's RQ57_ functions, which reach the
// sensor through a CoreBinding declared before them. The clock moves when a test calls advance_us
// or when the core waits.
constexpr uint8_t kAddr = 0x55;

using rq57test::scene_of;

uint8_t rd(Sensor &s, uint8_t reg) {
    // A read that reports success but stores nothing hands back 0xEE, not a plausible 0 or 1.
    uint8_t v = 0xEE;
    EXPECT_EQ(s.read(kAddr, reg, &v), 0);
    return v;
}

// A booted sensor at time 0 of the test.
struct Booted {
    explicit Booted(const char *text = "") : sensor(scene_of(text)) { sensor.advance_us(5000); }
    Sensor sensor;
};

}  // namespace

TEST(SimRegisters, BootFlagRisesAfterBootTime) {
    Sensor s(scene_of("boot_ms=3"));
    EXPECT_EQ(rd(s, RQ57_REG_BOOT_STATUS), 0);
    s.advance_us(2999);
    EXPECT_EQ(rd(s, RQ57_REG_BOOT_STATUS), 0);
    // Before boot nothing is stored.
    ASSERT_EQ(s.write(kAddr, RQ57_REG_AMP_TH, 0x77), 0);
    s.advance_us(1);
    EXPECT_EQ(rd(s, RQ57_REG_BOOT_STATUS), 1);
    // The early write was acknowledged with 0, so only this readback shows that its value was
    // dropped.
    EXPECT_NE(rd(s, RQ57_REG_AMP_TH), 0x77);

    Sensor never(scene_of("fault=never_boot"));
    never.advance_us(10'000'000);
    EXPECT_EQ(rd(never, RQ57_REG_BOOT_STATUS), 0);
}

TEST(SimRegisters, TofReadAnswersAfterMailboxLatency) {
    Booted b("mailbox_us=700");
    Sensor &s = b.sensor;
    ASSERT_EQ(s.write(kAddr, RQ57_REG_TOF_READ_ADDR, RQ57_TOF_VCSEL), 0);
    s.advance_us(699);
    EXPECT_EQ(rd(s, RQ57_REG_READ_STATUS), 0);
    s.advance_us(1);
    // For mailbox reads a non-zero status means the data is ready; this is the opposite of OTP
    // reads, where the status falls to 0.
    EXPECT_NE(rd(s, RQ57_REG_READ_STATUS), 0);
    EXPECT_EQ(rd(s, RQ57_REG_READ_DATA), 0x27);  // power-on value of TOF 0x8B

    // A TOF write is two writes, no latency.
    ASSERT_EQ(s.write(kAddr, RQ57_REG_TOF_WRITE_ADDR, RQ57_TOF_DLL_STEP), 0);
    ASSERT_EQ(s.write(kAddr, RQ57_REG_TOF_WRITE_DATA, 0x35), 0);
    EXPECT_EQ(s.tof(RQ57_TOF_DLL_STEP), 0x35);
}

TEST(SimRegisters, MailboxThatNeverAnswersTimesOutInTheCore) {
    Booted b("fault=mailbox_never");
    CoreBinding bind(b.sensor);
    RQ57_Dev_t dev{};
    dev.i2c_addr = kAddr;
    uint8_t v = 0x5A;
    EXPECT_EQ(RQ57_TOFReadByte(&dev, RQ57_TOF_VCSEL, &v), RQ57_ERR_TIMEOUT);
    EXPECT_EQ(v, 0x5A);
    // 5000 us from Booted plus 201 waits of 1 ms gives 206000 us, which pins the length of the
    // core's poll loop exactly.
    EXPECT_EQ(b.sensor.now_us(), 5000u + 201u * 1000u);
}

TEST(SimRegisters, OtpReadIsBusyForItsTimeThenDelivers) {
    Booted b("otp_us=2500,freq=36");
    Sensor &s = b.sensor;
    ASSERT_EQ(s.write(kAddr, RQ57_REG_OTP_ADDR, RQ57_OTP_FREQ_CODE), 0);
    s.advance_us(2499);
    EXPECT_EQ(rd(s, RQ57_REG_READ_STATUS), RQ57_OTP_BUSY);
    s.advance_us(1);
    EXPECT_EQ(rd(s, RQ57_REG_READ_STATUS), 0);
    EXPECT_EQ(rd(s, RQ57_REG_READ_DATA), 4);  // code of 36 MHz

    // Through the core: 1 ms after the request the first poll still sees busy, the
    // second does not.
    CoreBinding bind(s);
    RQ57_Dev_t dev{};
    dev.i2c_addr = kAddr;
    uint8_t id = 0;
    // The raw read above already logged one busy status; without clearing, the count below would
    // be 3 instead of 2.
    s.clear_trace();
    EXPECT_EQ(RQ57_OTPReadByte(&dev, 0, &id), 0);
    EXPECT_EQ(id, s.otp(0));
    unsigned busy = 0;
    for (const TraceEntry &e : s.trace())
        if (e.kind == TraceEntry::Read && e.reg == RQ57_REG_READ_STATUS && e.value == RQ57_OTP_BUSY) ++busy;
    EXPECT_EQ(busy, 2u);  // polls at 1 ms and 2 ms; the one at 3 ms is done
}

TEST(SimRegisters, OtpFaultsBusyForeverAndBlankFrequency) {
    Booted busy("fault=otp_busy");
    ASSERT_EQ(busy.sensor.write(kAddr, RQ57_REG_OTP_ADDR, 0), 0);
    busy.sensor.advance_us(60'000'000);
    EXPECT_EQ(rd(busy.sensor, RQ57_REG_READ_STATUS), RQ57_OTP_BUSY);

    Booted blank("fault=otp_blank_freq");
    EXPECT_EQ(blank.sensor.otp(RQ57_OTP_FREQ_CODE), 0);
    CoreBinding bind(blank.sensor);
    RQ57_Dev_t dev{};
    dev.i2c_addr = kAddr;
    RQ57_GetDevInfo(&dev);
    EXPECT_EQ(dev.freq_mhz, 0);
    // Word 0 still arrives intact, so the zero frequency comes from the blank code and not from a
    // failed OTP read.
    EXPECT_EQ(dev.otp_word0, 0x52513537u);
}

TEST(SimRegisters, SlaveAddressChangeMovesTheSensor) {
    Booted b;
    Sensor &s = b.sensor;
    CoreBinding bind(s);
    RQ57_Dev_t dev{};
    dev.i2c_addr = kAddr;
    ASSERT_EQ(RQ57_SetSlaveAddr(&dev, 0x29), 0);
    EXPECT_EQ(s.addr(), 0x29);
    uint8_t v = 0;
    EXPECT_NE(s.read(kAddr, RQ57_REG_BOOT_STATUS, &v), 0);  // old address: no answer
    // The test never touches dev.i2c_addr after the change, so this read succeeds only if
    // RQ57_SetSlaveAddr also stored the new address in the record.
    EXPECT_EQ(RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 1);
    const TraceEntry &last = s.trace().back();
    EXPECT_EQ(last.addr, 0x29);
}

TEST(SimRegisters, CoreResetRestoresTofRegistersAndHoldsTheMailbox) {
    Booted b("mailbox_us=300");
    Sensor &s = b.sensor;
    ASSERT_EQ(s.write(kAddr, RQ57_REG_TOF_WRITE_ADDR, RQ57_TOF_VCSEL), 0);
    ASSERT_EQ(s.write(kAddr, RQ57_REG_TOF_WRITE_DATA, 0x2F), 0);
    ASSERT_EQ(s.write(kAddr, RQ57_REG_TOF_RESET, 0x01), 0);
    EXPECT_EQ(s.tof(RQ57_TOF_VCSEL), 0x27);
    ASSERT_EQ(s.write(kAddr, RQ57_REG_TOF_READ_ADDR, RQ57_TOF_VCSEL), 0);
    // 1000 us is past the 300 us mailbox latency, so a status still at 0 comes from the reset
    // hold.
    s.advance_us(1000);
    EXPECT_EQ(rd(s, RQ57_REG_READ_STATUS), 0);  // the core is still resetting
    // The request made during the reset is kept: the status rises without a second write of the
    // address.
    s.advance_us(50'000);
    EXPECT_NE(rd(s, RQ57_REG_READ_STATUS), 0);
}

TEST(SimRegisters, FactoryCalibrationRegistersArePlausible) {
    Booted b("freq=24");
    RQ57_Dev_t dev{};
    dev.i2c_addr = kAddr;
    dev.freq_mhz = 24;
    CoreBinding bind(b.sensor);
    ASSERT_EQ(RQ57_ReadCalibDataFromRQ57(&dev), 0);
    // Block values are 16 bits wide, low byte first: bytes 0xD0 0x02 give 0xD0 + 0x200 = 720.
    auto u16 = [&](unsigned ofs) { return dev.calib[ofs] | (dev.calib[ofs + 1] << 8); };
    EXPECT_EQ(u16(RQ57_CALIB_OFS_BOXLEN), 720);
    EXPECT_EQ(u16(RQ57_CALIB_OFS_TEMPCOE), 24 * 78);
    EXPECT_EQ(u16(RQ57_CALIB_OFS_AMPTH), 30);
    EXPECT_LE(u16(RQ57_CALIB_OFS_CT_AMP), 50);
    EXPECT_GT(u16(RQ57_CALIB_OFS_STEPLSB), 1700);
    EXPECT_LT(u16(RQ57_CALIB_OFS_STEPLSB), 2000);
    EXPECT_EQ(u16(RQ57_CALIB_OFS_OFFSET), u16(RQ57_CALIB_OFS_DRNU));
    for (unsigned i = 0; i + 1 < 10; ++i)
        EXPECT_LT(u16(RQ57_CALIB_OFS_DRNU + 2 * i), u16(RQ57_CALIB_OFS_DRNU + 2 * i + 2)) << i;
}
