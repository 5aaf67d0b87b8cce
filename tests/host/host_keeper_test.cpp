// host_keeper_test.cpp - the host puts the sensor back after a failure: a
// second fault during the put-back is retried, one that never ends leaves the
// sensor needing a new init (and every later reading says so, without bus
// traffic), and a stop request ends a calibration within 100 ms of virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_world.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"

namespace {

using rq57host::Account;
using rq57host::SampleStatus;
using rq57test::HostWorld;

uint16_t chip_word(const rq57sim::Sensor &s, uint8_t reg) {
    return static_cast<uint16_t>(s.direct(reg) | s.direct(static_cast<uint8_t>(reg + 1)) << 8);
}

// The first sample fails one access; the put-back in the next sample fails
// another, at each of its accesses in turn: it is tried again and the sensor
// ranges as before.
TEST(HostPutBack, ASecondFaultDuringThePutBackIsRetried) {
    uint64_t first_sample_end = 0;
    {
        HostWorld w("distance=800");
        Account a;
        ASSERT_EQ(w.bring_up(0, a), 0);
        w.sensor.scene().fail_at = {w.accesses() + 3};  // the first sample's trigger
        rq57host::take_sample(w.dev);
        first_sample_end = w.accesses();
    }
    for (uint64_t second = 0; second < 60; ++second) {
        HostWorld w("distance=800");
        Account a;
        ASSERT_EQ(w.bring_up(0, a), 0);
        const uint64_t at = w.accesses();
        w.sensor.scene().fail_at = {at + 3, first_sample_end + second};
        EXPECT_EQ(rq57host::take_sample(w.dev).status, SampleStatus::Failed);
        int ok = 0;
        for (int i = 0; i < 4; ++i) {
            const rq57host::Sample s = rq57host::take_sample(w.dev);
            ok += s.has_distance() && s.dist > 780 && s.dist < 820;
        }
        EXPECT_GE(ok, 3) << "second fault at put-back access " << second;
        EXPECT_FALSE(rq57host::needs_init()) << "second fault at put-back access " << second;
    }
}

TEST(HostPutBack, APutBackThatNeverGoesThroughLeavesTheSensorNeedingInit) {
    HostWorld w("distance=800");
    Account a;
    ASSERT_EQ(w.bring_up(1, a), 0);
    ASSERT_TRUE(rq57host::take_sample(w.dev).has_distance());
    // The sensor leaves the bus: the sample fails, the put-back fails three times.
    w.sensor.scene().drop_us = static_cast<int64_t>(w.sensor.now_us());
    EXPECT_EQ(rq57host::take_sample(w.dev).status, SampleStatus::Failed);
    const rq57host::Sample gave_up = rq57host::take_sample(w.dev);
    EXPECT_EQ(gave_up.status, SampleStatus::Failed);
    EXPECT_EQ(gave_up.account.step, rq57host::Step::Restore);
    EXPECT_EQ(gave_up.account.cause, rq57host::Cause::BusError);
    ASSERT_TRUE(rq57host::needs_init());

    // Later readings fail at once with the put-back's cause, and say so.
    const uint64_t before = w.accesses();
    const rq57host::Sample later = rq57host::take_sample(w.dev);
    EXPECT_EQ(later.status, SampleStatus::Failed);
    EXPECT_EQ(later.account.cause, rq57host::Cause::BusError);
    EXPECT_EQ(w.accesses(), before) << "a sensor that needs init is not asked again";
    char line[256];
    rq57host::explain(later.account, rq57host::Where{"the virtual RQ57", 0x55}, line, sizeof line);
    EXPECT_NE(std::string(line).find(rq57host::needs_init_text()), std::string::npos) << line;
    EXPECT_NE(rq57host::calibrate(w.dev, rq57host::CalibKind::Drnu, {}, a), 0);
    EXPECT_EQ(w.accesses(), before);

    // A new init mends it.
    w.sensor.scene().drop_us = -1;
    ASSERT_EQ(w.bring_up(1, a), 0);
    EXPECT_FALSE(rq57host::needs_init());
    EXPECT_TRUE(rq57host::take_sample(w.dev).has_distance());
}

// The stop request comes at the DRNU sweep's fourth DLL step: every access
// from then on fails without the bus and every wait is skipped, so the core
// returns at once; the put-back follows. All within 100 ms of virtual time.
TEST(HostStop, AStoppedCalibrationEndsWithin100msWithTheSensorPutBack) {
    HostWorld w("distance=150");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    const uint16_t steplsb = chip_word(w.sensor, RQ57_REG_STEPLSB);
    uint8_t block[RQ57_CALIB_BLOCK_SIZE];
    std::memcpy(block, w.dev.calib, sizeof block);

    struct Signal {
        HostWorld &w;
        volatile int stop = 0;
        unsigned dll_steps = 0;
        uint64_t at_us = 0;
        static void observe(const rq57host::BusEvent &e, void *c) {
            auto *self = static_cast<Signal *>(c);
            if (e.write && e.reg == RQ57_REG_TOF_WRITE_ADDR && e.value == RQ57_TOF_DLL_STEP && ++self->dll_steps == 4) {
                self->stop = 1;
                self->at_us = self->w.sensor.now_us();
            }
        }
    } signal{w};
    rq57host::CalibOptions options;
    options.abandon = &signal.stop;
    int status = 0;
    {
        const rq57host::ObserverScope scope(&Signal::observe, &signal);
        status = rq57host::calibrate(w.dev, rq57host::CalibKind::Drnu, options, a);
    }
    ASSERT_EQ(signal.stop, 1) << "the sweep never reached its fourth step";
    EXPECT_NE(status, 0);
    EXPECT_EQ(a.cause, rq57host::Cause::Interrupted);
    EXPECT_LE(w.sensor.now_us() - signal.at_us, 100000u) << "virtual us from the stop request to the end";
    EXPECT_EQ(std::memcmp(block, w.dev.calib, sizeof block), 0);
    EXPECT_EQ(chip_word(w.sensor, RQ57_REG_STEPLSB), steplsb);
    EXPECT_EQ(w.sensor.direct(RQ57_REG_RANGE_MODE), 0x02);
    EXPECT_FALSE(rq57host::needs_init());
    const rq57host::Sample s = rq57host::take_sample(w.dev);
    EXPECT_TRUE(s.has_distance() && s.dist > 130 && s.dist < 170) << s.dist;
}

}  // namespace
