// Auto-exposure: single decisions, the exposure probe of AE_MainFunc, the
// closed loop of the calibrations and the switch.
//
// All at 24 MHz with an exposure ceiling of 8000 us unless a case says
// otherwise. Expected proposals are worked by hand from the rules; the
// comments show the arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"
#include "scripted_bus.h"

using rq57test::Access;
using rq57test::ScriptedBus;

namespace {

constexpr uint8_t kFreq = 24;
constexpr int kUntouched = -1;  // proposal: not written
constexpr uint16_t kSentinelProposal = 12345;

// The smallest raw distance that converts to mm at 24 MHz.
constexpr uint16_t raw(uint32_t mm) { return static_cast<uint16_t>((mm * kFreq + 4) / 5); }
static_assert(raw(500) * 5 / kFreq == 500 && raw(1124) * 5 / kFreq == 1124 && raw(99) * 5 / kFreq == 99);

class AutoExposure : public ::testing::Test {
protected:
    ScriptedBus bus;
    RQ57_Dev_t dev = rq57test::make_dev(kFreq);

    void SetUp() override {
        bus.mailbox = true;
        // A sample and a gray value are always ready.
        bus.on_read = [this](uint8_t reg) {
            if (reg == RQ57_REG_MEAS_STATUS) bus.regs[reg] |= RQ57_MEAS_BUF_VALID | RQ57_MEAS_GRAY;
        };
        dev.max_exp_us = 8000;
        dev.exp3d_us = 1000;
        // The state as the library loads it, except that no gray capture is due.
        rq57::reset_module_state();
        rq57::module_state.ae.gray_count = 0;
    }

    void set_word(uint8_t reg, uint16_t v) {
        bus.regs[reg] = static_cast<uint8_t>(v);
        bus.regs[reg + 1] = static_cast<uint8_t>(v >> 8);
    }
    // The sample the sensor hands out when asked.
    void set_sample(uint16_t dist, uint16_t amp) {
        set_word(RQ57_REG_DIST, dist);
        set_word(RQ57_REG_AMP, amp);
    }

    size_t reads_of(uint8_t reg) const {
        size_t n = 0;
        for (const Access &a : bus.trace) n += a.kind == Access::Read && a.reg == reg;
        return n;
    }
    size_t samples() const { return reads_of(RQ57_REG_DIST + 1); }
    size_t gray_captures() const { return reads_of(RQ57_REG_GRAY + 1); }
    // Exposures written with RQ57_Set3dExp: the low byte of direct 0x7D/0x7E
    // completes each write.
    size_t exposure_writes() const {
        size_t n = 0;
        for (const auto &w : bus.writes()) n += w.first == RQ57_REG_EXP3D;
        return n;
    }
};

// ---- AE_algo_func ------------------------------------------------------------

struct Decision {
    const char *name;
    // input
    uint16_t dist = raw(500);
    uint16_t amp = 1500;
    uint16_t target = 1500;
    uint16_t tolerance = 700;
    uint16_t exp = 1000;
    // state before
    uint16_t gray = 0;
    uint16_t last_mm = RQ57_DIST_NO_TARGET;
    uint8_t cut = 0;
    uint8_t low_mode = 0;
    uint32_t max_exp = 8000;
    // expected
    int result = 0;
    int proposal = kUntouched;
    int last_mm_after = -1;  // -1: not checked
    int cut_after = -1;      // -1: not checked
    int low_mode_after = -1; // -1: unchanged
};

class AeDecision : public AutoExposure, public ::testing::WithParamInterface<Decision> {};

TEST_P(AeDecision, Decides) {
    const Decision &c = GetParam();
    rq57::module_state.ae.gray = c.gray;
    rq57::module_state.ae.last_mm = c.last_mm;
    rq57::module_state.ae.cut_flag = c.cut;
    dev.low_sample_mode = c.low_mode;
    dev.max_exp_us = c.max_exp;
    uint16_t proposal = kSentinelProposal;
    EXPECT_EQ(AE_algo_func(&dev, c.dist, c.amp, c.target, c.tolerance, c.exp, &proposal), c.result);
    EXPECT_EQ(proposal, c.proposal == kUntouched ? kSentinelProposal : c.proposal);
    if (c.last_mm_after >= 0) {
        EXPECT_EQ(rq57::module_state.ae.last_mm, c.last_mm_after);
    }
    if (c.cut_after >= 0) {
        EXPECT_EQ(rq57::module_state.ae.cut_flag, c.cut_after);
    }
    EXPECT_EQ(dev.low_sample_mode, c.low_mode_after >= 0 ? c.low_mode_after : c.low_mode);
    if (c.low_mode_after < 0) {
        EXPECT_TRUE(bus.trace.empty()) << "no bus traffic expected";
    }
    EXPECT_EQ(rq57::module_state.ae.gray_count, 1);  // counted, no capture
}

std::string decision_name(const ::testing::TestParamInfo<Decision> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, AeDecision,
    ::testing::Values(
        // M 500, out of window; E1 13000, 1000 + 2600 < 13000: Eset 13000;
        // 13000 - 12000 * 1500 / 2500 = 5800.
        Decision{.name = "TableRule", .amp = 500, .result = 1, .proposal = 5800, .last_mm_after = 500,
                 .cut_after = 0},
        // T' 400, W' 200, Emax 1600; Eref 4000, q 1600; 4000 * 100 / 1300 = 307.
        Decision{.name = "RatioRuleInBrightLight", .amp = 700, .gray = 3000, .result = 1, .proposal = 307},
        Decision{.name = "SuddenApproachCutsToAThird", .dist = raw(700), .exp = 3000, .last_mm = 1000,
                 .result = 1, .proposal = 1000, .last_mm_after = 700, .cut_after = 1},
        Decision{.name = "ApproachByAQuarterOrLessCutsNothing", .dist = raw(760), .exp = 3000,
                 .last_mm = 1000, .cut = 1, .result = 0, .last_mm_after = 760, .cut_after = 0},
        Decision{.name = "SaturatedCutsToAThird", .dist = 65500, .amp = 0, .exp = 3000, .result = 1,
                 .proposal = 1000, .last_mm_after = 65500 * 5 / 24, .cut_after = 1}),
    decision_name);

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, AeDecision,
    ::testing::Values(
        // Validity: A 39 means no valid distance, M 65300; E1 10000,
        // 10000 - 9000 * 1500 / 2961 = 5441. Already in sample mode 1.
        Decision{.name = "Amp39HasNoValidDistance", .dist = 1000, .amp = 39, .low_mode = 1, .result = 1,
                 .proposal = 5441, .last_mm_after = 65300},
        // A 40 is valid: M 208 leaves sample mode 1; E1 1500, 1000 + 300 < 1500;
        // 1500 - 500 * 1500 / 2960 = 1247.
        Decision{.name = "Amp40IsValid", .dist = 1000, .amp = 40, .low_mode = 1, .result = 1,
                 .proposal = 1247, .last_mm_after = 208, .low_mode_after = 0},
        Decision{.name = "SaturatedTakesAnyAmplitude", .dist = 65500, .amp = 5, .result = 1, .proposal = 333,
                 .cut_after = 1},
        Decision{.name = "SaturatedWithExposure1", .dist = 65500, .amp = 0, .exp = 1, .result = 1,
                 .proposal = 1, .cut_after = 0},
        Decision{.name = "SaturatedAtTheCeilingKeeps", .dist = 65500, .amp = 0, .exp = 1, .max_exp = 1,
                 .result = 0, .proposal = 1, .cut_after = 0},
        // In-window cut needs ae_last_mm within 81..1500.
        Decision{.name = "NoCutFromBeyond1500", .dist = raw(700), .last_mm = 1600, .result = 0,
                 .last_mm_after = 700},
        Decision{.name = "NoCutFromTheInitialDistance", .dist = raw(700), .result = 0, .last_mm_after = 700},
        Decision{.name = "CutFrom81", .dist = raw(60), .last_mm = 81, .result = 1, .proposal = 333},
        Decision{.name = "NoCutFrom80", .dist = raw(50), .last_mm = 80, .result = 0},
        Decision{.name = "CutFrom1500", .dist = raw(1124), .last_mm = 1500, .result = 1, .proposal = 333},
        Decision{.name = "NoCutFrom1500ByExactlyAQuarter", .dist = raw(1125), .last_mm = 1500, .result = 0},
        // Hysteresis: within 10 mm the old distance stays.
        Decision{.name = "Within10mmKeepsLastAbove", .dist = raw(510), .last_mm = 500, .last_mm_after = 500},
        Decision{.name = "Beyond10mmTakesNewAbove", .dist = raw(511), .last_mm = 500, .last_mm_after = 511},
        Decision{.name = "Within10mmKeepsLastBelow", .dist = raw(490), .last_mm = 500, .last_mm_after = 500},
        Decision{.name = "Beyond10mmTakesNewBelow", .dist = raw(489), .last_mm = 500, .last_mm_after = 489},
        // At the ceiling: the ratio rule (cut flag) gives Eref 19000, q 3562,
        // 19000 * 2900 / 4962 = 11104, limited to 8000 = E: keep, flag cleared.
        Decision{.name = "AtTheCeilingKeepsAndClearsTheCut", .amp = 100, .exp = 8000, .cut = 1, .result = 0,
                 .proposal = 8000, .cut_after = 0}),
    decision_name);

INSTANTIATE_TEST_SUITE_P(
    Limits, AeDecision,
    ::testing::Values(
        // Table rule with 2T - A = 0 proposes nothing.
        Decision{.name = "TableDivisorZero", .amp = 200, .target = 100, .tolerance = 50, .result = 0,
                 .last_mm_after = 500},
        // Ratio rule with E = 0 proposes nothing.
        Decision{.name = "RatioExposureZero", .amp = 100, .exp = 0, .cut = 1, .result = 0},
        // Ratio rule with (T' - A) + q = 0: 400 - 2000 + 1600.
        Decision{.name = "RatioDivisorZero", .amp = 2000, .gray = 3000, .result = 0},
        // 4000 * (800 - 1000) / 1000 = -800 gives 3.
        Decision{.name = "NegativeCandidateGives3", .amp = 1000, .gray = 3000, .result = 1, .proposal = 3},
        // M 200: Eset = E2 6000; 6000 - 5000 * 1500 / -1 = 7506000, far beyond
        // 16 bits, gives the ceiling (not 7506000 mod 65536 = 34896).
        Decision{.name = "HugeCandidateGivesTheCeiling", .dist = raw(200), .amp = 3001, .max_exp = 40000,
                 .result = 1, .proposal = 40000},
        // A ceiling below 3 wins over the floor of 3.
        Decision{.name = "CeilingBelow3Wins", .amp = 500, .max_exp = 2, .result = 1, .proposal = 2},
        // Signed 32-bit steps wrap: (10000 - 65535) * 65535 wraps to
        // 655481071, / 131070 = 5001, 10000 - 5001 = 4999.
        Decision{.name = "ThirtyTwoBitProductWraps", .dist = 1000, .amp = 0, .target = 65535, .tolerance = 0,
                 .exp = 65535, .low_mode = 1, .max_exp = 65535, .result = 1, .proposal = 4999}),
    decision_name);

INSTANTIATE_TEST_SUITE_P(
    GrayRegimes, AeDecision,
    ::testing::Values(
        Decision{.name = "Gray2000KeepsTheCallersWindow", .amp = 1001, .gray = 2000, .result = 0},
        // T' 700, W' 300: Eref 4000, q 2800; 4000 * 399 / 2499 = 638.
        Decision{.name = "Gray2001", .amp = 1001, .gray = 2001, .result = 1, .proposal = 638},
        Decision{.name = "Gray2119", .amp = 1001, .gray = 2119, .result = 1, .proposal = 638},
        // T' 400, W' 200: 4000 * (800 - 1001) / 999 = -804 gives 3.
        Decision{.name = "Gray2120", .amp = 1001, .gray = 2120, .result = 1, .proposal = 3},
        // Below 100 mm: T' 900, W' 100, so 1000 is in the window.
        Decision{.name = "Gray2120Below100mm", .dist = raw(99), .amp = 1000, .gray = 2120, .result = 0,
                 .last_mm_after = 99},
        // At 100 mm: T' 400; Eref 100, q 40; 100 * -200 / -560 = 35.
        Decision{.name = "Gray2120At100mm", .dist = raw(100), .amp = 1000, .gray = 2120, .result = 1,
                 .proposal = 35},
        // The regime follows the distance before hysteresis: 100 mm picks
        // T' 400 although M becomes 95.
        Decision{.name = "RegimeBeforeHysteresis", .dist = raw(100), .amp = 1000, .gray = 2120, .last_mm = 95,
                 .result = 1, .proposal = 35, .last_mm_after = 95},
        // Ceiling 3000: Eref 4000, q 560; 4000 * 1100 / 960 = 4583.
        Decision{.name = "Gray2001Ceiling3000", .amp = 300, .exp = 5000, .gray = 2001, .result = 1,
                 .proposal = 3000},
        // Ceiling 1600: Eref 4000, q 320; 4000 * 700 / 620 = 4516.
        Decision{.name = "Gray2120Ceiling1600", .amp = 100, .exp = 5000, .gray = 2120, .result = 1,
                 .proposal = 1600}),
    decision_name);

// ---- AE_algo_func: sample-mode switching ------------------------------------

const std::vector<std::pair<uint8_t, uint8_t>> kSampleMode1 = {
    {RQ57_TOF_SAMPLE_0D, 0x18}, {RQ57_TOF_SAMPLE_0E, 0x24}, {RQ57_TOF_SAMPLE_11, 0x26}, {RQ57_TOF_SAMPLE_2B, 0x34}};
const std::vector<std::pair<uint8_t, uint8_t>> kSampleMode0 = {
    {RQ57_TOF_SAMPLE_0D, 0x28}, {RQ57_TOF_SAMPLE_0E, 0x34}, {RQ57_TOF_SAMPLE_11, 0x18}, {RQ57_TOF_SAMPLE_2B, 0x26}};

TEST_F(AutoExposure, NoTargetSwitchesToSampleMode1AndDecidesOnANewSample) {
    struct Case {
        const char *name;
        uint16_t new_dist, new_amp;
        int result, proposal, last_mm;
    };
    const Case cases[] = {
        // In the window after the new sample: keep, although the first was out.
        {"NewSampleInWindow", raw(500), 1500, 0, 1000, 500},
        // Out of window: the table rule as in the worked example.
        {"NewSampleOutOfWindow", raw(500), 500, 1, 5800, 500},
        // The new sample is taken as it is: 65300 is converted (13604 mm) and
        // not checked for validity; E1 13000, 13000 - 12000 * 1500 / 3000 = 7000.
        {"NewSampleNoTargetAgain", 65300, 0, 1, 7000, 65300 * 5 / 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bus.clear_trace();
        dev.low_sample_mode = 0;
        set_sample(c.new_dist, c.new_amp);
        uint16_t proposal = kSentinelProposal;
        EXPECT_EQ(AE_algo_func(&dev, 1000, 10, 1500, 700, 1000, &proposal), c.result);
        EXPECT_EQ(proposal, c.proposal);
        EXPECT_EQ(rq57::module_state.ae.last_mm, c.last_mm);
        EXPECT_EQ(dev.low_sample_mode, 1);
        EXPECT_EQ(bus.tof_writes(), kSampleMode1);
        EXPECT_EQ(samples(), 1u);
    }
}

TEST_F(AutoExposure, ValidDistanceLeavesSampleMode1OnceAndKeepsTheSample) {
    dev.low_sample_mode = 1;
    uint16_t proposal = kSentinelProposal;
    EXPECT_EQ(AE_algo_func(&dev, raw(500), 500, 1500, 700, 1000, &proposal), 1);
    EXPECT_EQ(proposal, 5800);
    EXPECT_EQ(dev.low_sample_mode, 0);
    EXPECT_EQ(bus.tof_writes(), kSampleMode0);
    EXPECT_EQ(samples(), 0u);
    // Staying in sample mode 0 costs nothing on the bus; so does the
    // in-window path while in sample mode 1.
    bus.clear_trace();
    EXPECT_EQ(AE_algo_func(&dev, raw(500), 500, 1500, 700, 1000, &proposal), 1);
    dev.low_sample_mode = 1;
    EXPECT_EQ(AE_algo_func(&dev, raw(500), 1500, 1500, 700, 1000, &proposal), 0);
    EXPECT_TRUE(bus.trace.empty());
    EXPECT_EQ(dev.low_sample_mode, 1);
}

TEST_F(AutoExposure, SaturatedDoesNotLeaveSampleMode1) {
    dev.low_sample_mode = 1;
    uint16_t proposal = 0;
    EXPECT_EQ(AE_algo_func(&dev, 65500, 0, 1500, 700, 3000, &proposal), 1);
    EXPECT_EQ(proposal, 1000);
    EXPECT_EQ(dev.low_sample_mode, 1);
    EXPECT_TRUE(bus.trace.empty());
}

// ---- AE_algo_func: gray capture and the odd cases ---------------------------

TEST_F(AutoExposure, GrayCaptureOnTheFirstDecisionThenEvery31st) {
    rq57::module_state.ae.gray_count = 30;  // as loaded
    set_word(RQ57_REG_GRAY, 3000);
    std::vector<int> captured_at;
    for (int call = 1; call <= 63; ++call) {
        const size_t before = gray_captures();
        uint16_t proposal = 0;
        const int r = AE_algo_func(&dev, raw(500), 700, 1500, 700, 1000, &proposal);
        if (gray_captures() != before) captured_at.push_back(call);
        if (call == 1) {
            // The value captured is used at once: bright light, ratio rule 307.
            EXPECT_EQ(rq57::module_state.ae.gray, 3000);
            EXPECT_EQ(r, 1);
            EXPECT_EQ(proposal, 307);
        }
    }
    EXPECT_EQ(captured_at, (std::vector<int>{1, 32, 63}));
}

TEST_F(AutoExposure, WithoutFrequencyProposesNothing) {
    dev.freq_mhz = 0;
    uint16_t proposal = kSentinelProposal;
    EXPECT_EQ(AE_algo_func(&dev, 65500, 0, 1500, 700, 3000, &proposal), 0);
    EXPECT_EQ(AE_algo_func(&dev, 1000, 10, 1500, 700, 3000, &proposal), 0);
    EXPECT_EQ(proposal, kSentinelProposal);
    EXPECT_TRUE(bus.trace.empty());
    EXPECT_EQ(rq57::module_state.ae.gray_count, 0);
    EXPECT_EQ(rq57::module_state.ae.last_mm, RQ57_DIST_NO_TARGET);
    EXPECT_EQ(rq57::module_state.ae.cut_flag, 0);
}

TEST_F(AutoExposure, NullRecord) {
    uint16_t proposal = kSentinelProposal;
    EXPECT_EQ(AE_algo_func(nullptr, 1000, 500, 1500, 700, 1000, &proposal), RQ57_ERR_TIMEOUT);
    EXPECT_EQ(AE_MainFunc(nullptr, 1000, 500, 1500, 700), RQ57_ERR_TIMEOUT);
    EXPECT_EQ(auto_set_exp(nullptr, 600), RQ57_ERR_TIMEOUT);
    rq57::module_state.ae.step = 3;
    RQ57_SetAeFlag(nullptr, 1);
    EXPECT_EQ(rq57::module_state.ae.step, 3);
    EXPECT_EQ(RQ57_GetAeStatus(nullptr), 0);
    EXPECT_EQ(proposal, kSentinelProposal);
    EXPECT_TRUE(bus.trace.empty());
    EXPECT_EQ(rq57::module_state.ae.gray_count, 0);
}

// ---- AE_MainFunc: applying decisions and the exposure probe ---------------

struct ProbeStep {
    uint16_t dist, amp;
    int written;  // exposure written, or -1 for none
};

class AeProbe : public AutoExposure {
protected:
    void run(const std::vector<ProbeStep> &steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            const size_t before = exposure_writes();
            EXPECT_EQ(AE_MainFunc(&dev, steps[i].dist, steps[i].amp, 1500, 700), 0);
            if (steps[i].written < 0) {
                EXPECT_EQ(exposure_writes(), before);
            } else {
                EXPECT_EQ(exposure_writes(), before + 1);
                EXPECT_EQ(dev.exp3d_us, steps[i].written);
            }
        }
    }
};

constexpr int kNone = -1;
constexpr uint16_t kD = raw(500);

TEST_F(AeProbe, StableDistanceLowersTo98PercentThenRestores) {
    run({{kD, 1500, kNone}, {kD, 1500, 980}, {kD, 1500, 1000}, {kD, 1500, kNone}, {kD, 1500, kNone},
         {kD, 1500, kNone}});
    EXPECT_EQ(rq57::module_state.ae.step, 4);
    EXPECT_EQ(rq57::module_state.ae.saved_exp, 1000);
    EXPECT_EQ(rq57::module_state.ae.saved_amp, 1500);
}

TEST_F(AeProbe, AmplitudeRiseOfMoreThan30DividesByThree) {
    run({{kD, 1500, kNone}, {kD, 1500, 980}, {kD, 1531, 326}, {kD, 1531, kNone}});
}

TEST_F(AeProbe, AmplitudeRiseOf30Restores) {
    run({{kD, 1500, kNone}, {kD, 1500, 980}, {kD, 1530, 1000}});
}

TEST_F(AeProbe, ProposalRightAfterThe98PercentStepIsDropped) {
    // Call 3 is out of window and would propose; the probe restores instead.
    // Call 4 proposes again and is applied: 13000 - 12000 * 1500 / 2900 = 6794.
    run({{kD, 1500, kNone}, {kD, 1500, 980}, {kD, 100, 1000}, {raw(520), 100, 6794}});
    EXPECT_EQ(rq57::module_state.ae.step, 0);
    EXPECT_EQ(rq57::module_state.ae.last_dist, kD) << "an applied decision does not count";
}

TEST_F(AeProbe, DistanceJumpOf360RestartsTheProbe) {
    run({{2400, 1500, kNone}, {2400, 1500, 980}, {2760, 1500, kNone}, {2760, 1500, 960}});
}

TEST_F(AeProbe, DistanceJumpOf359DoesNot) {
    run({{2400, 1500, kNone}, {2400, 1500, 980}, {2759, 1500, 1000}});
}

TEST_F(AeProbe, ReturnsTheStatusOfTheWrite) {
    bus.fail_reg(RQ57_REG_EXP3D, -9);
    EXPECT_EQ(AE_MainFunc(&dev, kD, 1500, 1500, 700), 0);   // nothing written
    EXPECT_EQ(AE_MainFunc(&dev, kD, 1500, 1500, 700), -9);  // the 98 % step
    EXPECT_EQ(AE_MainFunc(&dev, kD, 500, 1500, 700), -9);   // the restore
    EXPECT_EQ(AE_MainFunc(&dev, kD, 500, 1500, 700), -9);   // an applied proposal
}

TEST_F(AeProbe, AeFlagRestartsTheProbeButStopsNothing) {
    run({{kD, 1500, kNone}, {kD, 1500, 980}});
    RQ57_SetAeFlag(&dev, 0);
    EXPECT_EQ(RQ57_GetAeStatus(&dev), 0);
    EXPECT_EQ(rq57::module_state.ae.step, 0);
    // Still working when called: the probe starts over, proposals still apply
    // (from 980 us: 13000 - 12020 * 1500 / 2500 = 5788).
    run({{kD, 1500, kNone}, {kD, 500, 5788}});
    RQ57_SetAeFlag(&dev, 1);
    EXPECT_EQ(RQ57_GetAeStatus(&dev), 1);
    EXPECT_EQ(dev.ae_enable, 1);
}

// ---- auto_set_exp ---------------------------------------------------------

TEST_F(AutoExposure, AutoSetExpStopsAtTheFirstSampleWithin30) {
    for (uint16_t amp : {570, 600, 630}) {
        SCOPED_TRACE(amp);
        SetUp();
        bus.clear_trace();
        set_sample(raw(500), amp);
        EXPECT_EQ(auto_set_exp(&dev, 600), 0);
        EXPECT_EQ(samples(), 1u);
        EXPECT_EQ(rq57::module_state.ae.gray_count, 0) << "no decision for that sample";
        EXPECT_EQ(exposure_writes(), 0u);
    }
}

TEST_F(AutoExposure, AutoSetExpComparesIn16Bits) {
    set_sample(raw(500), 600);
    EXPECT_EQ(auto_set_exp(&dev, 65536 + 600), 0);
    EXPECT_EQ(samples(), 1u);
}

TEST_F(AutoExposure, AutoSetExpGivesUpAfter99Samples) {
    set_sample(raw(500), 631);
    EXPECT_EQ(auto_set_exp(&dev, 600), RQ57_ERR_AE);
    EXPECT_EQ(samples(), 99u);
    // 99 decisions from a count of 0: captures at decisions 31, 62 and 93,
    // then six more.
    EXPECT_EQ(gray_captures(), 3u);
    EXPECT_EQ(rq57::module_state.ae.gray_count, 6);
}

TEST_F(AutoExposure, AutoSetExpFeedsTheSampleToAutoExposure) {
    // First sample far off, decided with T 600 and W 30 (table rule:
    // 13000 - 12000 * 600 / 1100 = 6455), the second within 30 of the target.
    bus.script(RQ57_REG_AMP + 1, {0x00});
    bus.script(RQ57_REG_AMP, {100});
    set_sample(raw(500), 610);
    EXPECT_EQ(auto_set_exp(&dev, 600), 0);
    EXPECT_EQ(samples(), 2u);
    EXPECT_EQ(dev.exp3d_us, 6455);
}

}  // namespace
