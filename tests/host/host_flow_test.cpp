// host_flow_test.cpp - the host layer's flows on the virtual RQ57: what each
// returns, and the account it gives when the sensor misbehaves.
#include <gtest/gtest.h>

#include <cstring>

#include "rq57/rq57_regs.h"
#include "rq57host/host.h"
#include "host_world.h"

namespace {

using rq57host::Account;
using rq57host::Cause;
using rq57host::SampleStatus;
using rq57host::Step;
using rq57test::HostWorld;

// Both valid modes must give a sensor that ranges, with a fresh world for each, so the second
// bring-up gains nothing from the first.
TEST(HostBringUp, HealthySensorComesUpAndRanges) {
    for (int mode : {0, 1}) {
        HostWorld w("distance=800,seed=3");
        Account a;
        ASSERT_EQ(w.bring_up(mode, a), 0) << rq57host::step_name(a.step);
        EXPECT_TRUE(a.ok());
        EXPECT_EQ(w.dev.freq_mhz, 24);
        // Bit 1 is set in either mode: mode 0 leaves 2 here and mode 1 leaves 3.
        EXPECT_EQ(w.dev.range_mode, (mode | 2));
        for (int i = 0; i < 20; ++i) {
            const rq57host::Sample s = rq57host::take_sample(w.dev);
            ASSERT_EQ(s.status, SampleStatus::Ok) << i;
            EXPECT_NEAR(s.dist, 800, 30);
        }
    }
}

// The two modes lie just outside 0 and 1. The zero access count shows that the argument is refused
// before the first bus access, so a bad call cannot disturb a running sensor.
TEST(HostBringUp, InvalidModeTouchesNothing) {
    for (int mode : {2, -1}) {
        HostWorld w("");
        Account a;
        EXPECT_EQ(w.bring_up(mode, a), -1);
        EXPECT_EQ(a.cause, Cause::BadArgument);
        EXPECT_EQ(w.sensor.reads() + w.sensor.writes(), 0u);
    }
}

// Each fault names its cause, and bring-up never reports success.
TEST(HostBringUp, FaultsNameTheirCause) {
    struct Case {
        const char *scene;
        Step step;
        Cause cause;
    } cases[] = {
        {"fault=never_boot", Step::BootProbe, Cause::NoBoot},
        {"fault=otp_blank_freq", Step::Frequency, Cause::NoFrequency},
        {"fault=otp_busy", Step::Frequency, Cause::OtpTimeout},
        {"drop_ms=0", Step::BootProbe, Cause::BusError},
    };
    // A fault belongs to its scene, so each case builds its own world. The step is checked beside
    // the cause because two cases stop at the same step for different causes.
    for (const Case &c : cases) {
        HostWorld w(c.scene);
        Account a;
        EXPECT_EQ(w.bring_up(0, a), -1) << c.scene;
        EXPECT_EQ(a.step, c.step) << c.scene << ": " << rq57host::step_name(a.step);
        EXPECT_EQ(a.cause, c.cause) << c.scene << ": " << rq57host::cause_text(a.cause);
    }
}

// One lost access anywhere in bring-up fails it; it never leaves a wrong frequency.
TEST(HostBringUp, EveryLostAccessFailsBringUp) {
    // The fault-free run measures how many accesses bring-up makes. Up to the injected fault a run
    // repeats this one, so an index below that count falls inside bring-up.
    HostWorld healthy("");
    Account a;
    ASSERT_EQ(healthy.bring_up(0, a), 0);
    const uint64_t accesses = healthy.sensor.reads() + healthy.sensor.writes();
    // The probe retries a failed read (the sensor boots in 5 ms, about six
    // probes); every access after it counts.
    for (uint64_t at = 10; at < accesses; at += 7) {
        // The index counts reads and writes together. The loop tries 10, 17, 24 and so on, one
        // world for each.
        HostWorld w("fail_at=" + std::to_string(at));
        Account b;
        const int st = w.bring_up(0, b);
        EXPECT_EQ(st, -1) << "access " << at;
        EXPECT_EQ(b.cause, Cause::BusError) << "access " << at;
        EXPECT_NE(b.bus_errno, 0);
        // 0 means the code was not read yet and 24 is the true value; a third value would mean
        // that a lost read had been decoded as data.
        EXPECT_TRUE(w.dev.freq_mhz == 0 || w.dev.freq_mhz == 24) << "access " << at;
    }
}

// The sensor is up before it leaves the bus at 1500 ms of virtual time, so the loop sees good
// samples first and failed ones after.
TEST(HostSample, DropOffIsNeverADistance) {
    HostWorld w("drop_ms=1500");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    int failed = 0;
    uint16_t exp_before_drop = 0;
    for (int i = 0; i < 30; ++i) {
        const rq57host::Sample s = rq57host::take_sample(w.dev);
        if (s.status == SampleStatus::Failed) {
            ++failed;
            EXPECT_EQ(s.dist, RQ57_DIST_NO_TARGET);
            EXPECT_EQ(s.amp, 0);
            EXPECT_EQ(s.account.cause, Cause::BusError);
            // 0 stands for "not taken yet". The first failed sample sets the reference, and each
            // later failure must report the same exposure.
            if (exp_before_drop == 0) exp_before_drop = s.exp_us;
            EXPECT_EQ(s.exp_us, exp_before_drop) << "auto-exposure ran on a failed sample";
        } else {
            // Once a sample has failed, the rest must fail too: a distance here would be an old
            // reading passed off as new.
            EXPECT_EQ(failed, 0) << "a reading after the drop";
        }
    }
    // Without a failure the checks in the loop's first branch would never have run, and the test
    // would pass for nothing.
    EXPECT_GT(failed, 0);
}

TEST(HostSample, StaleBufferIsNoSample) {
    HostWorld w("");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    // Set only after bring-up, so that the fault hits the sample alone. The bus still answers,
    // hence a poll timeout and not a bus error.
    w.sensor.scene().buf_never = true;
    const rq57host::Sample s = rq57host::take_sample(w.dev);
    EXPECT_EQ(s.status, SampleStatus::Failed);
    EXPECT_EQ(s.account.cause, Cause::PollTimeout);
}

// An app restart in continuous mode: the second init must leave the sensor measuring.
TEST(HostBringUp, SecondContinuousInitMeasures) {
    HostWorld w("");
    Account a;
    ASSERT_EQ(w.bring_up(1, a), 0);
    // A zeroed device struct plays the restarted app, while the virtual chip keeps running in the
    // mode the first init gave it. The world's own bring_up would reuse the old struct.
    RQ57_Dev_t again{};
    ASSERT_EQ(rq57host::bring_up(again, 1, a), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rq57host::take_sample(again).status, SampleStatus::Ok) << i;
}

TEST(HostBlock, SetBlockLengths) {
    HostWorld w("");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    uint8_t bytes[97] = {};
    // The fill makes a refused call visible: had it copied or cleared the block, the last byte
    // would no longer be 0xAB.
    std::memset(w.dev.calib, 0xAB, sizeof w.dev.calib);
    for (size_t len : {size_t{0}, size_t{97}}) {
        const uint64_t before = w.sensor.writes();
        EXPECT_EQ(rq57host::set_block(w.dev, bytes, len, a), -1);
        EXPECT_EQ(a.cause, Cause::BadArgument);
        EXPECT_EQ(w.sensor.writes(), before);
        EXPECT_EQ(w.dev.calib[95], 0xAB);
    }
    bytes[0] = 7;
    EXPECT_EQ(rq57host::set_block(w.dev, bytes, 20, a), 0);
    EXPECT_EQ(w.dev.calib[0], 7);
    // This byte held 0xAB before the call, so the 0 shows that a short block clears the tail
    // instead of keeping old calibration there.
    EXPECT_EQ(w.dev.calib[95], 0);
    // The block itself sent again: its first 20 bytes stay, the rest is cleared.
    for (size_t i = 0; i < sizeof w.dev.calib; ++i) w.dev.calib[i] = static_cast<uint8_t>(i + 1);
    // Source and destination are the same memory here, so clearing the block before copying would
    // wipe the 20 bytes to be kept.
    EXPECT_EQ(rq57host::set_block(w.dev, w.dev.calib, 20, a), 0);
    for (size_t i = 0; i < sizeof w.dev.calib; ++i) EXPECT_EQ(w.dev.calib[i], i < 20 ? i + 1 : 0) << i;
    // 1 is byte 0 of this second block; the first block had 7 there, so the value cannot be left
    // over from the earlier call.
    EXPECT_EQ(w.sensor.direct(RQ57_REG_STEPLSB), 1);  // the chip got them too
}

TEST(HostCalibration, SaturatedCrosstalkFailsAndRestores) {
    HostWorld w("distance=800,reflectivity=1.0");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    uint8_t before[96];
    // Taken after bring-up, so it holds the block that the failed calibration has to put back.
    std::memcpy(before, w.dev.calib, sizeof before);
    const int st = rq57host::calibrate(w.dev, rq57host::CalibKind::Xtalk, {}, a);
    EXPECT_EQ(st, RQ57_ERR_NO_SAMPLE);
    EXPECT_EQ(a.cause, Cause::NoDistance);
    EXPECT_EQ(std::memcmp(before, w.dev.calib, sizeof before), 0);
}

TEST(HostCalibration, DrnuAtTheBoxSucceeds) {
    HostWorld w("distance=150");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    ASSERT_EQ(rq57host::check_target_arg(w.dev, rq57host::CalibKind::Drnu, 150, a), 0) << rq57host::cause_text(a.cause);
    // Empty options mean the default box length, which matches the 150 mm target of this scene.
    EXPECT_EQ(rq57host::calibrate(w.dev, rq57host::CalibKind::Drnu, {}, a), 0) << rq57host::cause_text(a.cause);
    EXPECT_TRUE(a.ok());
}

TEST(HostCalibration, TargetChecks) {
    HostWorld w("distance=800");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    // In the block's length unit at 24 MHz, 14453 mm is 14453 * 24 / 5 = 69374. Cut to 16 bits
    // that is 3838, next to the 3840 of the real 800 mm target, so a check made after such a cut
    // would accept it.
    for (uint32_t mm : {1u, 6250u, 14453u}) {
        Account b;
        EXPECT_NE(rq57host::check_target_arg(w.dev, rq57host::CalibKind::Steplsb, mm, b), 0) << mm;
        EXPECT_EQ(b.cause, Cause::BadArgument);
    }
    Account c;
    EXPECT_EQ(rq57host::check_target_arg(w.dev, rq57host::CalibKind::Steplsb, 800, c), 0);
}

}  // namespace

namespace {

// The box length is the core's process-wide state: a run without a length
// must not inherit the one an earlier run chose.
TEST(HostCalibration, DefaultBoxLengthAfterAnotherOne) {
    HostWorld w("distance=200");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    rq57host::CalibOptions at200;
    at200.target_mm = 200;
    ASSERT_EQ(rq57host::calibrate(w.dev, rq57host::CalibKind::Drnu, at200, a), 0);
    // The length is stored low byte first, and the shift binds before the OR: 200 * 24 / 5 = 960
    // is kept as 0xC0, 0x03.
    EXPECT_EQ(w.dev.calib[RQ57_CALIB_OFS_BOXLEN] | w.dev.calib[RQ57_CALIB_OFS_BOXLEN + 1] << 8, 200 * 24 / 5);
    // Only the target moves; process and device stay the same, so a length of 960 left from the
    // first run would show up below instead of 720.
    w.sensor.scene().distance_mm = 150;
    ASSERT_EQ(rq57host::calibrate(w.dev, rq57host::CalibKind::Drnu, {}, a), 0);
    EXPECT_EQ(w.dev.calib[RQ57_CALIB_OFS_BOXLEN] | w.dev.calib[RQ57_CALIB_OFS_BOXLEN + 1] << 8, 150 * 24 / 5);
}

}  // namespace
