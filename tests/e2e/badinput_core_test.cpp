// Bad input at the core's boundaries: calibration blocks of any content
// through the transfer and the checks, every value of the 16-bit setters, and
// a sensor whose OTP names no frequency, through every operation.
#include <random>

#include "fault_ops.h"

namespace rq57fault {
namespace {

uint16_t le16(const uint8_t *b, unsigned ofs) { return static_cast<uint16_t>(b[ofs] | (b[ofs + 1] << 8)); }

uint16_t chip16(const rq57sim::Sensor &s, uint8_t reg) {
    return static_cast<uint16_t>(s.direct(reg) | (s.direct(static_cast<uint8_t>(reg + 1)) << 8));
}

// The DRNU check by its definition: strictly rising, then the spread of the
// steps against 2 x freq.
int drnu_check(const uint8_t *block, uint8_t freq) {
    int32_t dmax = INT32_MIN, dmin = INT32_MAX;
    for (unsigned i = 0; i < 15; ++i) {
        const uint16_t a = le16(block, RQ57_CALIB_OFS_DRNU + 2 * i), b = le16(block, RQ57_CALIB_OFS_DRNU + 2 * i + 2);
        if (a >= b) return RQ57_ERR_DRNU_ORDER;
        const int32_t d = static_cast<int32_t>(b) - static_cast<int32_t>(a);
        dmax = std::max(dmax, d);
        dmin = std::min(dmin, d);
    }
    return (dmax - dmin) / (2 * static_cast<int32_t>(freq)) > 15 ? RQ57_ERR_DRNU_STEP : 0;
}

// A device after the host's bring-up on a virtual sensor (healthy unless the
// scene says otherwise).
struct Device : FaultRig {
    explicit Device(const std::string &scene = "distance=800", int mode = 0) : FaultRig(scene, mode) {}
};

// Blocks: all zero, all 0xFF, a valid rising table, and random bytes of every
// length the bridge accepts (the rest of the block cleared, as it does).
std::vector<std::vector<uint8_t>> blocks() {
    std::vector<std::vector<uint8_t>> v;
    v.push_back(std::vector<uint8_t>(96, 0x00));
    v.push_back(std::vector<uint8_t>(96, 0xFF));
    std::vector<uint8_t> rising(96, 0);
    for (unsigned i = 0; i < 16; ++i) {
        const uint16_t d = static_cast<uint16_t>(1000 + 1900 * i);
        rising[RQ57_CALIB_OFS_DRNU + 2 * i] = static_cast<uint8_t>(d);
        rising[RQ57_CALIB_OFS_DRNU + 2 * i + 1] = static_cast<uint8_t>(d >> 8);
    }
    v.push_back(rising);
    std::mt19937 rng(57);
    for (unsigned n = 1; n <= 96; ++n) {
        for (int rep = 0; rep < 4; ++rep) {
            std::vector<uint8_t> b(96, 0);
            for (unsigned i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(rng());
            if (rep == 3) b[RQ57_CALIB_OFS_CT_AMP] = b[RQ57_CALIB_OFS_CT_AMP + 1] = 0xFF;  // the fallback
            v.push_back(b);
        }
    }
    return v;
}

TEST(BadCalibrationBlocks, AnyContentReachesTheChipAndTheChecksFollowTheirDefinitions) {
    const auto all_blocks = blocks();
    for (const auto &given : all_blocks) {
        Device d;
        const RQ57_CalibrateData_t otp = rq57::module_state.otp_calib_data;
        std::memcpy(d.dev.calib, given.data(), 96);
        ASSERT_EQ(RQ57_UpdateCalibData2RQ57(&d.dev), 0);

        const bool fallback = le16(given.data(), RQ57_CALIB_OFS_CT_DIST) == 0xFFFF ||
                              le16(given.data(), RQ57_CALIB_OFS_CT_AMP) == 0xFFFF;
        std::vector<uint8_t> expect = given;
        if (fallback) {
            expect[RQ57_CALIB_OFS_CT_DIST] = static_cast<uint8_t>(otp.ct_calib_dist);
            expect[RQ57_CALIB_OFS_CT_DIST + 1] = static_cast<uint8_t>(otp.ct_calib_dist >> 8);
            expect[RQ57_CALIB_OFS_CT_AMP] = static_cast<uint8_t>(otp.ct_calib_amp);
            expect[RQ57_CALIB_OFS_CT_AMP + 1] = static_cast<uint8_t>(otp.ct_calib_amp >> 8);
        }
        ASSERT_EQ(0, std::memcmp(d.dev.calib, expect.data(), 96)) << "the transfer changed the block";
        const uint8_t regs[] = {RQ57_REG_STEPLSB, RQ57_REG_TEMP_CALIB, RQ57_REG_TOF_BAD, RQ57_REG_OFFSET, RQ57_REG_AMP_TH,
                                RQ57_REG_BOX_LEN, RQ57_REG_TEMP_COE, RQ57_REG_CT_DIST, RQ57_REG_CT_AMP};
        for (unsigned f = 0; f < std::size(regs); ++f) EXPECT_EQ(chip16(d.sensor, regs[f]), le16(expect.data(), 2 * f)) << f;
        for (unsigned i = 0; i < RQ57_REG_DRNU_ENTRIES; ++i)
            EXPECT_EQ(chip16(d.sensor, static_cast<uint8_t>(RQ57_REG_DRNU + 2 * i)), le16(expect.data(), RQ57_CALIB_OFS_DRNU + 2 * i));

        EXPECT_EQ(RQ57_CheckDrnuData(&d.dev), drnu_check(expect.data(), d.dev.freq_mhz));
        EXPECT_EQ(RQ57_CheckXTalkData(&d.dev), le16(expect.data(), RQ57_CALIB_OFS_CT_AMP) > 50 ? RQ57_ERR_XTALK : 0);
        d.dev.freq_mhz = 0;  // no frequency: the DRNU check cannot judge the steps
        EXPECT_EQ(RQ57_CheckDrnuData(&d.dev), RQ57_ERR_NO_FREQ);
        EXPECT_EQ(0, std::memcmp(d.dev.calib, expect.data(), 96)) << "a check changed the block";
    }
}

// A transfer whose every access fails still leaves the block as handed in and
// reports the failure (the chip is then partly written; there is no roll-back).
TEST(BadCalibrationBlocks, AFailingBusLeavesTheBlockAsTheTransfersSay) {
    for (const auto &given : blocks()) {
        Device d;
        std::memcpy(d.dev.calib, given.data(), 96);
        d.sensor.scene().fail_rate = 1.0;
        EXPECT_NE(RQ57_UpdateCalibData2RQ57(&d.dev), 0);
        EXPECT_NE(RQ57_ReadCalibDataFromRQ57(&d.dev), 0);
        // A failed read stores what the halfword read left: zero bytes.
        for (unsigned i = 0; i < 38; ++i) EXPECT_EQ(d.dev.calib[i], 0) << i;
        EXPECT_EQ(0, std::memcmp(d.dev.calib + 38, given.data() + 38, 96 - 38)) << "bytes 38..95 moved";
    }
}

// ---- every value of the 16-bit setters -------------------------------------
TEST(Every16BitArgument, AmplitudeThresholdReachesTheChipAsWritten) {
    Device d;
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        ASSERT_EQ(RQ57_SetAmpTh(&d.dev, static_cast<uint16_t>(v)), 0);
        ASSERT_EQ(chip16(d.sensor, RQ57_REG_AMP_TH), v);
    }
}

TEST(Every16BitArgument, ThreeDExposureSetsRecordRegisterAndPeriodCount) {
    for (const char *scene : {"freq=12", "freq=36"}) {
        Device d(scene);
        const uint32_t f = d.dev.freq_mhz;
        for (uint32_t v = 0; v <= 0xFFFF; ++v) {
            ASSERT_EQ(RQ57_Set3dExp(&d.dev, v), 0);
            ASSERT_EQ(d.dev.exp3d_us, v);
            ASSERT_EQ(chip16(d.sensor, RQ57_REG_EXP3D), v);
            const uint32_t periods = d.sensor.tof(RQ57_TOF_EXP3D_0) | (d.sensor.tof(RQ57_TOF_EXP3D_1) << 8) |
                                     (d.sensor.tof(RQ57_TOF_EXP3D_2) << 16);
            ASSERT_EQ(periods, (v * f) & 0xFFFFFFu) << v;
        }
    }
}

TEST(Every16BitArgument, TwoDExposureAndTheCeilingsStayInRange) {
    Device d;
    // 0 last: the zeroed record already holds 0, and an unchanged value is skipped.
    for (uint32_t i = 1; i <= 0x10000; ++i) {
        const uint32_t v = i & 0xFFFFu;
        ASSERT_EQ(RQ57_Set2dExp(&d.dev, v), 0);
        const uint32_t x4 = d.sensor.tof(RQ57_TOF_EXP2D_0) | (d.sensor.tof(RQ57_TOF_EXP2D_1) << 8) |
                            (d.sensor.tof(RQ57_TOF_EXP2D_2) << 16);
        ASSERT_EQ(x4, v * 4u);
        ASSERT_EQ(RQ57_SetMaxExpValUS(&d.dev, v), 0);
        ASSERT_EQ(d.dev.max_exp_us, std::clamp<uint32_t>(v, 1000, 12000));
        ASSERT_EQ(RQ57_SetMaxMeasurementTimingBudgetMS(&d.dev, v), 0);
        ASSERT_LE(d.dev.max_exp_us, 8000u);
    }
}

TEST(Every16BitArgument, CrosstalkCorrectionKeepsAmplitudesAndSentinels) {
    for (uint8_t f : {12, 18, 24, 36}) {
        RQ57_Dev_t dev{};
        dev.freq_mhz = f;
        dev.exp3d_us = 1000;
        rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, 4000);
        for (uint32_t v = 0; v <= 0xFFFF; ++v) {
            uint16_t dist = static_cast<uint16_t>(v), amp = static_cast<uint16_t>(v ^ 0x5A5A);
            XTalk_Main(&dev, &dist, &amp);
            ASSERT_EQ(amp, static_cast<uint16_t>(v ^ 0x5A5A));
            if (v > 65299) {
                ASSERT_EQ(dist, v);
            } else {
                ASSERT_LT(dist, RQ57_PHASE_PERIOD + f) << v;  // one period, re-quantised through millimetres
            }
        }
    }
}

TEST(Every8BitArgument, SwitchesAcceptAnyValue) {
    Device d;
    for (unsigned v = 0; v <= 0xFF; ++v) {
        const uint8_t b = static_cast<uint8_t>(v);
        ASSERT_EQ(RQ57_SetUpdateTempInv(&d.dev, b), 0);
        ASSERT_EQ(d.sensor.direct(RQ57_REG_TEMP_UPDATE_INV), std::min(v, 15u));
        ASSERT_EQ(RQ57_SetThermCompenstation(&d.dev, b), 0);
        ASSERT_EQ(d.sensor.direct(RQ57_REG_THERM_COMP) & 1u, v == 1 ? 1u : 0u);
        ASSERT_EQ(RQ57_SetSampleMode(&d.dev, b), 0);
        ASSERT_EQ(rq57_dll_step(&d.dev, b), 0);
        ASSERT_EQ(d.sensor.tof(RQ57_TOF_DLL_STEP) & 0x0Fu, v & 0x0Fu);
    }
}

// The lengths the calibrations use, at their extremes: the runs end in time
// and without undefined behaviour, whatever they conclude.
TEST(Every16BitArgument, CalibrationLengthsAtTheirExtremes) {
    for (uint32_t len : {0u, 1u, 65535u}) {
        for (int which = 0; which < 2; ++which) {
            Device d(which == 0 ? "distance=150" : "distance=800", static_cast<uint8_t>(which));
            RQ57_SetCalibBoxLen(static_cast<uint16_t>(len));
            RQ57_SetStepCalibLen(which == 0 ? len : len * 65537u);
            const OpCase &c = op_named(which == 0 ? kDrnuCalibration : kSteplsbCalibration);
            d.bus.arm(Inject::None, 0, bound_us(c.budget, 0), UINT64_MAX / 2, c.name + " at length " + std::to_string(len));
            const int s = c.op(d.dev);
            EXPECT_TRUE(s == 0 || s < 0) << c.name << " " << len << ": " << s;
        }
    }
}

// ---- a blank frequency code through every operation -------------------------
class BlankFrequency : public testing::TestWithParam<size_t> {};

TEST_P(BlankFrequency, EveryOperationEndsInTimeAndRefusesWhatNeedsAFrequency) {
    const OpCase &c = operations()[GetParam()];
    const Outcome healthy = run_op(c, RunSpec{});
    OpCase blank = c;
    blank.scene += ",fault=otp_blank_freq";
    RunSpec r;
    r.bound_us = bound_us(c.budget, healthy.us);
    r.max_accesses = bound_accesses(c.budget, healthy.log.size());
    const Outcome o = run_op(blank, r);
    // Bring-up stops at the frequency check: the operation runs on a sensor
    // that was never configured, as after an init whose -1 was ignored.
    EXPECT_EQ(o.bring_up, -1);
    EXPECT_EQ(o.bring_up_account.cause, rq57host::Cause::NoFrequency);

    if (&c == &op_named("RQ57_config")) {
        EXPECT_NE(o.status, 0) << "configuring without a frequency must fail";
    }
    if (&c == &op_named(kDrnuCalibration) || &c == &op_named(kXtalkCalibration) || &c == &op_named(kSteplsbCalibration)) {
        EXPECT_EQ(o.status, RQ57_ERR_NO_FREQ);
        EXPECT_TRUE(o.log.empty()) << c.name << " talked to the sensor without a frequency";
    }
    if (&c == &op_named("AE_algo_func (on the sample taken)")) {
        EXPECT_EQ(o.status, 0) << "auto-exposure proposed an exposure without a frequency";
    }
    std::printf("blank frequency: %s: status %d, %zu accesses, %llu us\n", c.name.c_str(), o.status, o.log.size(),
                static_cast<unsigned long long>(o.us));
}

INSTANTIATE_TEST_SUITE_P(Core, BlankFrequency, testing::Range<size_t>(0, operations().size()),
                         [](const testing::TestParamInfo<size_t> &info) { return case_name(operations()[info.param].name); });

TEST(BlankFrequencyCalibrations, LeaveTheBlockUntouched) {
    Device d("distance=150,fault=otp_blank_freq");
    EXPECT_EQ(d.status, -1);
    ASSERT_EQ(d.dev.freq_mhz, 0);
    for (unsigned i = 0; i < 96; ++i) d.dev.calib[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t before[96];
    std::memcpy(before, d.dev.calib, 96);
    EXPECT_EQ(RQ57_Calibration(&d.dev), RQ57_ERR_NO_FREQ);
    EXPECT_EQ(XTalk_Calibration(&d.dev), RQ57_ERR_NO_FREQ);
    EXPECT_EQ(RQ57_SteplsbCalibration(&d.dev), RQ57_ERR_NO_FREQ);
    EXPECT_EQ(RQ57_CheckDrnuData(&d.dev), RQ57_ERR_NO_FREQ);
    EXPECT_EQ(0, std::memcmp(before, d.dev.calib, 96));
    RQ57_RangingData_t s{1234, 500};
    XTalk_Correction(&d.dev, &s);
    EXPECT_EQ(s.dist, 1234) << "no frequency: the sample stays as it is";
}

}  // namespace
}  // namespace rq57fault
