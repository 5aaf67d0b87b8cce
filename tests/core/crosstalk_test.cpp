// Crosstalk: the conversions, the correction of one sample and the
// calibration against a target at 0.8 m.
//
// Exact words were worked out offline by replaying the steps in binary64
// with single-precision rounding where a step is single, calling the same
// libm single-precision functions; the hex floats in the comments are the
// intermediate values of that replay.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal.h"
#include "scripted_bus.h"
#include "trace_helpers.h"

using rq57test::ScriptedBus;

namespace {

// A sensor that always has a sample ready with the given words.
struct SampleBus {
    ScriptedBus bus;
    explicit SampleBus(uint16_t dist, uint16_t amp) {
        bus.mailbox = true;
        set(dist, amp);
        bus.on_read = [this](uint8_t reg) {
            if (reg == RQ57_REG_MEAS_STATUS) bus.regs[reg] |= RQ57_MEAS_BUF_VALID;
        };
    }
    void set(uint16_t dist, uint16_t amp) {
        bus.regs[RQ57_REG_DIST] = static_cast<uint8_t>(dist);
        bus.regs[RQ57_REG_DIST + 1] = static_cast<uint8_t>(dist >> 8);
        bus.regs[RQ57_REG_AMP] = static_cast<uint8_t>(amp);
        bus.regs[RQ57_REG_AMP + 1] = static_cast<uint8_t>(amp >> 8);
    }
    // Samples taken: reads of the distance's high byte.
    size_t samples() const {
        size_t n = 0;
        for (const auto &a : bus.trace)
            n += a.kind == rq57test::Access::Read && a.reg == RQ57_REG_DIST + 1;
        return n;
    }
};

uint16_t corrected(RQ57_Dev_t &dev, uint16_t dist, uint16_t amp) {
    RQ57_RangingData_t s{dist, amp};
    XTalk_Correction(&dev, &s);
    EXPECT_EQ(s.amp, amp) << "the amplitude word never changes";
    return s.dist;
}

RQ57_Dev_t dev_with(uint8_t freq, uint16_t exp_us, uint32_t xt_amp_val) {
    RQ57_Dev_t dev = rq57test::make_dev(freq);
    dev.exp3d_us = exp_us;
    rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, xt_amp_val);
    return dev;
}

// ---- conversions ----------------------------------------------------------

TEST(XTalkConversions, Phase2Dist) {
    EXPECT_EQ(XTalk_Phase2Dist(-0.1), 30000 - 477);  // -477.46 truncates toward zero
    EXPECT_EQ(XTalk_Phase2Dist(6.2831853), 0);
    EXPECT_EQ(XTalk_Phase2Dist(3.1415926), 14999);  // the product falls just short of 15000
    EXPECT_EQ(XTalk_Phase2Dist(0.0), 0);
    EXPECT_EQ(XTalk_Phase2Dist(-6.2831853 * 10), 0);  // ten turns down is still in range
}

TEST(XTalkConversions, Phase2DistOfNonFinitePhasesIsDefined) {
    // NaN truncates to 0; infinities saturate the 32-bit count, and the
    // sum with ten periods is formed wide: (2^31 - 1 + 300000) % 30000 and
    // (-2^31 + 300000) % 30000 = -23648, kept to 16 bits.
    EXPECT_EQ(XTalk_Phase2Dist(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(XTalk_Phase2Dist(INFINITY), 23647);
    EXPECT_EQ(XTalk_Phase2Dist(-INFINITY), 65536 - 23648);
}

TEST(XTalkConversions, Dist2Phase) {
    EXPECT_DOUBLE_EQ(XTalk_Dist2Phase(15000), 6.2831853 / 2);
    EXPECT_EQ(XTalk_Dist2Phase(0), 0.0);
    EXPECT_EQ(XTalk_Dist2Phase(7), 7 * 6.2831853 / 30000.0);  // product first
    // Round trip lands on the word or one below (truncation of the phase).
    for (uint32_t d = 0; d < 30000; d += 7) {
        const uint16_t back = XTalk_Phase2Dist(XTalk_Dist2Phase(static_cast<uint16_t>(d)));
        EXPECT_TRUE(back == d || back + 1u == d) << d << " -> " << back;
    }
}

// ---- correction -------------------------------------------------------------

TEST(XTalkCorrection, WithoutCrosstalkRequantisesToWholeMillimetresNeverHigher) {
    // Every distance of the period at every frequency: the word comes back as
    // whole millimetres, exact or one millimetre lower, and so a distance in
    // the second half of the period stays there.
    for (uint8_t f : {12, 18, 24, 36}) {
        RQ57_Dev_t dev = dev_with(f, 1000, 0);
        int lower = 0;
        for (uint32_t d = 0; d < 30000; ++d) {
            const uint32_t mm = d * 5 / f;
            const uint32_t exact = mm * f / 5;
            const uint32_t one_less = mm == 0 ? 0 : (mm - 1) * f / 5;
            const uint16_t got = corrected(dev, static_cast<uint16_t>(d), 1000);
            ASSERT_TRUE(got == exact || got == one_less) << "f=" << int(f) << " d=" << d << " got " << got;
            lower += got != exact;
        }
        // Both outcomes occur: the single-precision phase does fall short.
        EXPECT_GT(lower, 0) << int(f);
    }
}

TEST(XTalkCorrection, ExactWords) {
    struct Case {
        uint8_t f;
        uint16_t dist, amp, exp_us;
        uint32_t xt;
        uint16_t expected;
        const char *why;
    };
    const Case cases[] = {
        {24, 1000, 1000, 1000, 0, 993,
         "208 mm: theta 0x1.ac3eeep-3 gives 207.99999 mm, one millimetre lower"},
        {24, 65299, 500, 1000, 0, 5289,
         "13603 mm folds into the period: theta 0x1.1bddf6p+0, 1102.999 mm"},
        {24, 1000, 0, 1000, 5000, 15000,
         "amplitude 0: y = +0, x = k = -0x1.0aaaacp+2, theta = pi (float), 3125.0002 mm"},
        {24, 20000, 0, 1000, 5000, 14995,
         "amplitude 0, negative sine: y = -0, theta = -pi + 2pi rounds below pi, 3124.9998 mm"},
        {24, 3840, 1000, 1500, 5000, 3859,
         "800 mm, K = 50 at 1500 us: k = -6.25, theta 0x1.9e1702p-1, 804.50 mm"},
        {24, 3840, 1000, 12000, 5000, 4017,
         "800 mm, K = 50 at 12000 us: k = -50, theta 0x1.aede52p-1, 837.10 mm"},
        {12, 7500, 400, 6000, 123456, 12254,
         "3125 mm at 12 MHz, a quarter turn: k = -617.28, theta 0x1.488710p+1, 5106.13 mm"},
    };
    for (const Case &c : cases) {
        RQ57_Dev_t dev = dev_with(c.f, c.exp_us, c.xt);
        EXPECT_EQ(corrected(dev, c.dist, c.amp), c.expected) << c.why;
    }
}

TEST(XTalkCorrection, RemovesCrosstalkScaledToExposure) {
    // Against a binary64 model of the phasor subtraction: the single-precision
    // result agrees within the millimetre quantisation.
    const uint8_t f = 24;
    for (uint16_t exp_us : {100, 1500, 6000, 12000}) {
        for (uint32_t xt : {0u, 2000u, 10000u, 40000u}) {
            RQ57_Dev_t dev = dev_with(f, exp_us, xt);
            for (uint16_t d = 100; d < 30000; d += 997) {
                const uint16_t amp = 800;
                const double mm = d * 5 / f;
                const double phi = 4 * M_PI * f * (mm / 1000) / 300;
                const double k = xt / 100.0 * exp_us / 12000.0;
                double theta = std::atan2(amp * std::sin(phi), amp * std::cos(phi) - k);
                if (theta < 0) theta += 2 * M_PI;
                const double model_raw = std::floor(theta * 300 / (4 * M_PI * f) * 1000) * f / 5;
                const uint16_t got = corrected(dev, d, amp);
                EXPECT_NEAR(got, model_raw, 2.0 * f / 5 + 1) << "d=" << d << " exp=" << exp_us << " xt=" << xt;
            }
        }
    }
}

TEST(XTalkCorrection, WithoutFrequencyLeavesTheSample) {
    RQ57_Dev_t dev = dev_with(0, 1000, 5000);
    EXPECT_EQ(corrected(dev, 1234, 567), 1234);
}

TEST(XTalkMain, SentinelsPassUntouchedAndTheLastDistanceIsCorrected) {
    RQ57_Dev_t dev = dev_with(24, 1000, 5000);
    for (uint16_t sentinel : {uint16_t{65300}, uint16_t{65500}, uint16_t{65535}}) {
        uint16_t d = sentinel, a = 0;
        XTalk_Main(&dev, &d, &a);
        EXPECT_EQ(d, sentinel);
        EXPECT_EQ(a, 0);
    }
    RQ57_Dev_t plain = dev_with(24, 1000, 0);
    uint16_t d = 65299, a = 500;
    XTalk_Main(&plain, &d, &a);
    EXPECT_EQ(d, 5289);
    EXPECT_EQ(a, 500);
}

TEST(XTalkFlags, FlagAndStoredValue) {
    RQ57_Dev_t dev = dev_with(24, 1000, 0x12345678u);
    EXPECT_EQ(RQ57_GetXtAmpVal(&dev), 0x5678);  // modulo 65536
    RQ57_SetXTalkFlag(&dev, 1);
    EXPECT_EQ(RQ57_GetXtStatus(&dev), 1);
    RQ57_SetXTalkFlag(&dev, 0);
    EXPECT_EQ(RQ57_GetXtStatus(&dev), 0);
    // A null record does nothing and reads as 0.
    RQ57_SetXTalkFlag(nullptr, 1);
    EXPECT_EQ(RQ57_GetXtStatus(nullptr), 0);
    EXPECT_EQ(RQ57_GetXtAmpVal(nullptr), 0);
}

// ---- calibration ------------------------------------------------------------

uint32_t stored_xt(const RQ57_Dev_t &dev) { return rq57::block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL); }

TEST(XTalkCalibration, StoresCrosstalkOfTheMeanSample) {
    struct Case {
        uint8_t f;
        uint16_t dist, amp;
        uint32_t expected;
        const char *why;
    };
    const Case cases[] = {
        {24, 3000, 800, 19438, "625 mm, closer than 0.8 m: K = 0x1.84c5fcp+7 = 194.387"},
        {36, 5000, 600, 10182, "694 mm at 36 MHz: K = 0x1.975078p+6 = 101.829"},
        {24, 4500, 800, 0, "937 mm, farther than 0.8 m: K = -153.03, stored as 0"},
        {24, 3840, 900, 0, "exactly 0.8 m: K = 0x1p-14, 0.0061 truncates to 0"},
    };
    for (const Case &c : cases) {
        SampleBus s(c.dist, c.amp);
        RQ57_Dev_t dev = rq57test::make_dev(c.f);
        rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, 0xDEADBEEFu);
        EXPECT_EQ(XTalk_Calibration(&dev), 0) << c.why;
        EXPECT_EQ(stored_xt(dev), c.expected) << c.why;
        EXPECT_EQ(dev.exp3d_us, 12000) << "the calibration exposure stays set";
    }
}

TEST(XTalkCalibration, ValueIsLittleEndianAtItsOffset) {
    SampleBus s(3000, 800);
    RQ57_Dev_t dev = rq57test::make_dev(24);
    ASSERT_EQ(XTalk_Calibration(&dev), 0);
    // 19438 = 0x4BEE
    EXPECT_EQ(dev.calib[56], 0xEE);
    EXPECT_EQ(dev.calib[57], 0x4B);
    EXPECT_EQ(dev.calib[58], 0x00);
    EXPECT_EQ(dev.calib[59], 0x00);
    EXPECT_EQ(dev.calib[55], 0x00);
    EXPECT_EQ(dev.calib[60], 0x00);
}

TEST(XTalkCalibration, SetsExposureThenTwoDiscardedAndTenCountedSamples) {
    SampleBus s(3000, 800);
    RQ57_Dev_t dev = rq57test::make_dev(24);
    ASSERT_EQ(XTalk_Calibration(&dev), 0);
    EXPECT_EQ(s.samples(), 12u);
    // The exposure goes out before the first sample: 12000 us x 24 MHz =
    // 0x046500 periods.
    EXPECT_EQ(s.bus.tof_writes_to(RQ57_TOF_EXP3D_0), (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(s.bus.tof_writes_to(RQ57_TOF_EXP3D_1), (std::vector<uint8_t>{0x65}));
    EXPECT_EQ(s.bus.tof_writes_to(RQ57_TOF_EXP3D_2), (std::vector<uint8_t>{0x04}));
    EXPECT_TRUE(rq57test::in_order(s.bus, {"W 55 4f 70", "W 55 50 04", "R 55 23 -> 0b"}));
    // A 5 ms wait follows each discarded sample, and only those.
    std::vector<size_t> wait_at, sample_at;
    for (size_t i = 0; i < s.bus.trace.size(); ++i) {
        const auto &a = s.bus.trace[i];
        if (a.kind == rq57test::Access::Wait10us) {
            EXPECT_EQ(a.count, 500u);
            wait_at.push_back(sample_at.size());
        }
        if (a.kind == rq57test::Access::Read && a.reg == RQ57_REG_DIST + 1) sample_at.push_back(i);
    }
    EXPECT_EQ(wait_at, (std::vector<size_t>{1, 2}));  // after sample 1 and after sample 2
}

// The crosstalk value of a calibration on a sensor that always returns this
// sample, with `setup` applied to the bus first; the status goes to *status.
uint32_t calibrate_on(uint16_t dist, uint16_t amp, int *status,
                      const std::function<void(ScriptedBus &)> &setup = {}) {
    SampleBus s(dist, amp);
    if (setup) setup(s.bus);
    RQ57_Dev_t dev = rq57test::make_dev(24);
    *status = XTalk_Calibration(&dev);
    return stored_xt(dev);
}

TEST(XTalkCalibration, FailuresOfCountedSamplesAreReportedButTheValueIsStored) {
    int st = 0;
    // Every amplitude low-byte read fails; the high byte still arrives, so
    // each sample reads as amplitude 0x0300 = 768.
    const uint32_t failed = calibrate_on(3000, 800, &st, [](ScriptedBus &b) { b.fail_reg(RQ57_REG_AMP, -9); });
    EXPECT_EQ(st, -9);
    int clean_st = 0;
    const uint32_t clean = calibrate_on(3000, 768, &clean_st);
    ASSERT_EQ(clean_st, 0);
    EXPECT_EQ(failed, clean);
    EXPECT_NE(failed, 0u);
}

TEST(XTalkCalibration, FailuresOfDiscardedSamplesAreIgnored) {
    // The first access of the second discarded sample: in single-shot mode
    // each sample starts with the trigger's read of the control register.
    size_t index = 0;
    {
        SampleBus s(3000, 800);
        RQ57_Dev_t dev = rq57test::make_dev(24);
        ASSERT_EQ(XTalk_Calibration(&dev), 0);
        size_t n = 0, samples = 0;
        for (const auto &a : s.bus.trace) {
            if (a.kind == rq57test::Access::Wait10us && ++samples == 1) index = n;
            if (a.kind == rq57test::Access::Read || a.kind == rq57test::Access::Write) ++n;
        }
    }
    ASSERT_GT(index, 0u);
    for (size_t i = index; i < index + 8; ++i) {  // trigger, polls, words, flag
        int st = 0;
        const uint32_t xt = calibrate_on(3000, 800, &st, [i](ScriptedBus &b) { b.fail_access(i, -9); });
        EXPECT_EQ(st, 0) << "access " << i;
        EXPECT_EQ(xt, 19438u) << "access " << i;
    }
}

TEST(XTalkCalibration, WithoutFrequencyReturnsAtOnce) {
    SampleBus s(3000, 800);
    RQ57_Dev_t dev = rq57test::make_dev(0);
    dev.exp3d_us = 777;
    rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, 4242);
    EXPECT_EQ(XTalk_Calibration(&dev), RQ57_ERR_NO_FREQ);
    EXPECT_TRUE(s.bus.trace.empty());
    EXPECT_EQ(stored_xt(dev), 4242u);
    EXPECT_EQ(dev.exp3d_us, 777);
    EXPECT_EQ(XTalk_Calibration(nullptr), RQ57_ERR_TIMEOUT);
}

}  // namespace
