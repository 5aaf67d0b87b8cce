// Step-LSB calibration: the target, the third-of-the-error steps, strict
// convergence, the final bound on both sides, and the range mode restored.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "sensor_world.h"

using namespace rq57test;

namespace {

constexpr uint16_t kStartSteplsb = 1000;
constexpr uint8_t kSavedRangeMode = 1;
constexpr uint16_t kAmp = 1500;  // in the auto-exposure window
constexpr unsigned kWarmup = 15;
constexpr unsigned kPerMean = 10;

// Ten raw distances whose crosstalk-corrected mean (as the calibration forms
// it) is exactly `mean`, for the record as it stands now.
std::array<uint16_t, kPerMean> raws_for_mean(RQ57_Dev_t *dev, uint16_t mean) {
    std::map<uint16_t, uint16_t> raw_of;  // corrected value -> a raw distance giving it
    for (unsigned d = 0; d < RQ57_PHASE_PERIOD; ++d) {
        uint16_t dist = static_cast<uint16_t>(d), amp = kAmp;
        XTalk_Main(dev, &dist, &amp);
        raw_of.emplace(dist, static_cast<uint16_t>(d));
    }
    auto hi = raw_of.lower_bound(mean);
    auto lo = hi;
    if (hi == raw_of.end() || hi->first != mean) {
        if (hi == raw_of.begin() || hi == raw_of.end()) ADD_FAILURE() << "mean " << mean << " out of reach";
        else --lo;
    }
    std::array<uint16_t, kPerMean> raws{};
    for (unsigned k = 0; k <= kPerMean; ++k) {  // k samples of the upper value
        uint32_t sum = k * hi->first + (kPerMean - k) * lo->first;
        if (sum / kPerMean == mean) {
            for (unsigned j = 0; j < kPerMean; ++j) raws[j] = j < k ? hi->second : lo->second;
            return raws;
        }
    }
    ADD_FAILURE() << "mean " << mean << " cannot be mixed";
    return raws;
}

unsigned writes_of(const ScriptedBus &bus, uint8_t reg) {
    unsigned n = 0;
    for (auto [r, v] : bus.writes()) n += (r == reg);
    return n;
}

// A target in front of the sensor: warm-up samples at a steady distance,
// then per iteration ten samples whose corrected mean `mean_at` gives.
struct SteplsbCalibration : ::testing::Test {
    SensorWorld w;
    RQ57_Dev_t dev = make_dev(24);
    std::function<uint16_t(unsigned iteration)> mean_at = [this](unsigned) { return target(); };
    std::array<uint16_t, kPerMean> plan{};
    std::vector<uint32_t> raw_means;

    void SetUp() override {
        RQ57_SetStepCalibLen(800);
        dev.range_mode = kSavedRangeMode;
        w.bus.regs[RQ57_REG_RANGE_MODE] = kSavedRangeMode;
        rq57::set_block_u16(&dev, RQ57_CALIB_OFS_STEPLSB, kStartSteplsb);
        w.sample = [this](unsigned n, unsigned) {
            if (n < kWarmup) return RQ57_RangingData_t{3000, kAmp};
            unsigned i = (n - kWarmup) % kPerMean;
            if (i == 0) {
                plan = raws_for_mean(&dev, mean_at((n - kWarmup) / kPerMean));
                uint32_t sum = 0;
                for (auto r : plan) sum += r;
                raw_means.push_back(sum / kPerMean);
            }
            return RQ57_RangingData_t{plan[i], kAmp};
        };
    }

    uint16_t target() const { return static_cast<uint16_t>(160 * dev.freq_mhz); }  // 800 mm
    uint16_t steplsb() const { return rq57::block_u16(&dev, RQ57_CALIB_OFS_STEPLSB); }
    unsigned updates() const { return writes_of(w.bus, RQ57_REG_DRNU); }  // one per block sent
    unsigned iterations() const { return (w.samples - kWarmup) / kPerMean; }

    void expect_range_mode_restored() {
        EXPECT_EQ(dev.saved_range_mode, kSavedRangeMode);
        EXPECT_EQ(dev.range_mode, kSavedRangeMode);
        EXPECT_EQ(w.bus.regs[RQ57_REG_RANGE_MODE], kSavedRangeMode);
        // Mode 2 for the run, then the saved mode back.
        std::vector<uint8_t> modes;
        for (auto [r, v] : w.bus.writes())
            if (r == RQ57_REG_RANGE_MODE) modes.push_back(v);
        EXPECT_EQ(modes, (std::vector<uint8_t>{2, kSavedRangeMode}));
    }
};

}  // namespace

TEST_F(SteplsbCalibration, ConvergedAtOnceChangesNothing) {
    EXPECT_EQ(RQ57_SteplsbCalibration(&dev), 0);

    EXPECT_EQ(steplsb(), kStartSteplsb);
    EXPECT_EQ(updates(), 0u);
    EXPECT_EQ(w.samples, kWarmup + kPerMean);
    expect_range_mode_restored();
}

struct StepCase {
    const char *name;
    uint16_t start;
    int error;  // target - mean of the first iteration
    uint16_t after;
};

class SteplsbStep : public SteplsbCalibration, public ::testing::WithParamInterface<StepCase> {};

TEST_P(SteplsbStep, MovesByATruncatedThirdOfTheError) {
    const StepCase &c = GetParam();
    rq57::set_block_u16(&dev, RQ57_CALIB_OFS_STEPLSB, c.start);
    mean_at = [this, &c](unsigned it) { return static_cast<uint16_t>(it == 0 ? target() - c.error : target()); };

    EXPECT_EQ(RQ57_SteplsbCalibration(&dev), 0);

    EXPECT_EQ(steplsb(), c.after);
    const unsigned moved = c.after != c.start;
    EXPECT_EQ(iterations(), 1u + moved);
    EXPECT_EQ(updates(), moved);
    if (moved) {  // the chip got the new value
        EXPECT_EQ(w.bus.regs[RQ57_REG_STEPLSB] | (w.bus.regs[RQ57_REG_STEPLSB + 1] << 8), c.after);
    }
    expect_range_mode_restored();
}

INSTANTIATE_TEST_SUITE_P(Cases, SteplsbStep,
                         ::testing::Values(StepCase{"Plus50", 1000, 50, 1016},
                                           StepCase{"Minus50", 1000, -50, 984},
                                           StepCase{"ExactlyFreqIsNotConverged", 1000, 24, 1008},
                                           StepCase{"MinusFreqIsNotConverged", 1000, -24, 992},
                                           StepCase{"BelowFreqConverges", 1000, 23, 1000},
                                           StepCase{"WrapsAbove65535", 65530, 50, 10},
                                           StepCase{"WrapsBelowZero", 5, -50, 65525}),
                         [](const auto &info) { return std::string(info.param.name); });

struct FinalCase {
    const char *name;
    int error;  // target - mean in every iteration
    int result;
    uint16_t after;
};

class SteplsbGivesUp : public SteplsbCalibration, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(SteplsbGivesUp, FailsOnlyBeyondFourTimesFreqOnEitherSide) {
    const FinalCase &c = GetParam();
    mean_at = [this, &c](unsigned) { return static_cast<uint16_t>(target() - c.error); };

    EXPECT_EQ(RQ57_SteplsbCalibration(&dev), c.result);

    // Thirty rounds, each adjustment sent, the last one not measured again.
    EXPECT_EQ(iterations(), 30u);
    EXPECT_EQ(updates(), 30u);
    EXPECT_EQ(steplsb(), c.after);
    expect_range_mode_restored();
}

INSTANTIATE_TEST_SUITE_P(Cases, SteplsbGivesUp,
                         ::testing::Values(FinalCase{"ShortfallAtBound", 96, 0, 1000 + 30 * 32},
                                           FinalCase{"ShortfallBeyond", 97, RQ57_ERR_STEPLSB, 1000 + 30 * 32},
                                           FinalCase{"OvershootAtBound", -96, 0, 1000 - 30 * 32},
                                           FinalCase{"OvershootBeyond", -97, RQ57_ERR_STEPLSB, 1000 - 30 * 32}),
                         [](const auto &info) { return std::string(info.param.name); });

struct TargetCase {
    uint8_t freq;
    uint32_t len_mm;
    uint16_t target;
    int offset;  // mean - target in the first iteration
};

class SteplsbTarget : public SteplsbCalibration, public ::testing::WithParamInterface<TargetCase> {};

// A mean within freq - 1 of the target on either side converges at once; one
// freq away it takes a step first. Both edges together pin the target.
TEST_P(SteplsbTarget, IsTheLengthAsRawDistanceTruncated) {
    const TargetCase &c = GetParam();
    dev.freq_mhz = c.freq;
    RQ57_SetStepCalibLen(c.len_mm);
    mean_at = [&c](unsigned it) { return static_cast<uint16_t>(it == 0 ? c.target + c.offset : c.target); };

    EXPECT_EQ(RQ57_SteplsbCalibration(&dev), 0);

    const bool converges_at_once = std::abs(c.offset) < c.freq;
    EXPECT_EQ(updates(), converges_at_once ? 0u : 1u);
}

std::vector<TargetCase> target_cases() {
    const TargetCase bases[] = {
        {24, 800, 3840, 0},
        {36, 800, 5760, 0},
        {24, 1000, 4800, 0},
        {18, 333, 1198, 0},  // 33.3 x 18 x 2 = 1198.8
        {12, 5, 12, 0},
    };
    std::vector<TargetCase> out;
    for (TargetCase b : bases) {
        const int f = b.freq;
        for (int ofs : {-(f - 1), f - 1, -f, f}) {
            b.offset = ofs;
            out.push_back(b);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SteplsbTarget, ::testing::ValuesIn(target_cases()), [](const auto &info) {
    const TargetCase &c = info.param;
    return std::to_string(c.freq) + "MHz_" + std::to_string(c.len_mm) + "mm_" + (c.offset < 0 ? "minus" : "plus") +
           std::to_string(std::abs(c.offset));
});

TEST(SteplsbCalibrationNoFreq, ReturnsAtOnceWithoutBusTraffic) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev(0);
    dev.range_mode = 1;
    dev.saved_range_mode = 5;
    dev.calib[0] = 0x77;

    EXPECT_EQ(RQ57_SteplsbCalibration(&dev), RQ57_ERR_NO_FREQ);

    EXPECT_TRUE(bus.trace.empty());
    EXPECT_EQ(dev.saved_range_mode, 5);
    EXPECT_EQ(dev.calib[0], 0x77);
    EXPECT_EQ(RQ57_SteplsbCalibration(nullptr), RQ57_ERR_TIMEOUT);
    EXPECT_TRUE(bus.trace.empty());
}

TEST_F(SteplsbCalibration, CountedSamplesAreCrosstalkCorrected) {
    dev.exp3d_us = 12000;
    rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, 50000);  // a strong cover-glass echo

    EXPECT_EQ(RQ57_SteplsbCalibration(&dev), 0);

    // Only the corrected mean was on target; the raw one was far off.
    ASSERT_EQ(raw_means.size(), 1u);
    EXPECT_GT(std::abs(static_cast<int>(raw_means[0]) - target()), 4 * dev.freq_mhz);
    EXPECT_EQ(updates(), 0u);
}
