// DRNU and offset calibration: the sweep, unwrapping, the step-0 wrap rule,
// temperature restarts, the block it builds, the early ends, the DLL step
// setter, the slope and the least-squares fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal.h"
#include "sensor_world.h"

using namespace rq57test;

namespace {

constexpr uint16_t kDllRaw = 1875;         // raw distance per DLL step (a sixteenth period)
constexpr uint8_t kDllHighNibble = 0xA0;   // kept by every DLL step write
constexpr uint8_t kCore88 = 0x03;
constexpr uint8_t kSavedRangeMode = 3;
constexpr uint8_t kHostByte = 0xA5;        // block bytes the calibration must not touch

size_t count_lines(const std::vector<std::string> &lines, const std::string &what) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), what));
}

std::vector<uint8_t> tof_values(const ScriptedBus &bus, uint8_t reg) {
    std::vector<uint8_t> out;
    for (auto [r, v] : bus.tof_writes())
        if (r == reg) out.push_back(v);
    return out;
}

bool wrote(const ScriptedBus &bus, uint8_t reg) {
    for (auto [r, v] : bus.writes())
        if (r == reg) return true;
    return false;
}

uint16_t reg16(const ScriptedBus &bus, uint8_t reg) {
    return static_cast<uint16_t>(bus.regs[reg] | (bus.regs[reg + 1] << 8));
}

// A sensor facing the calibration box. The first sample's amplitude suits
// the bad-pixel exposure (600), every later one the sweep's (1000); the
// distance follows the DLL step.
struct Calibration : ::testing::Test {
    SensorWorld w;
    RQ57_Dev_t dev = make_dev(24);
    std::function<uint16_t(unsigned step, unsigned since_dll)> dist = [](unsigned step, unsigned) {
        return static_cast<uint16_t>((5000 + kDllRaw * step) % 30000);
    };

    void SetUp() override {
        w.sample = [this](unsigned n, unsigned since_dll) {
            unsigned step = w.bus.tof[RQ57_TOF_DLL_STEP] & 0x0F;
            return RQ57_RangingData_t{dist(step, since_dll), static_cast<uint16_t>(n == 0 ? 600 : 1000)};
        };
        std::array<uint16_t, 16> amps{};
        amps.fill(1000);
        amps[6] = 500;  // one dim pixel
        w.set_pixel_amps(amps);
        w.bus.tof[RQ57_TOF_DLL_STEP] = kDllHighNibble;
        w.bus.tof[RQ57_TOF_CORE_88] = kCore88;
        w.bus.regs[RQ57_REG_RANGE_MODE] = kSavedRangeMode;
        dev.range_mode = kSavedRangeMode;
        RQ57_SetCalibBoxLen(150);
        std::fill(std::begin(dev.calib), std::end(dev.calib), kHostByte);
    }

    uint16_t field(unsigned ofs) const { return rq57::block_u16(&dev, ofs); }
    uint16_t drnu(unsigned i) const { return field(RQ57_CALIB_OFS_DRNU + 2 * i); }

    // Whatever the outcome: DLL step 1, the range mode restored.
    void expect_finished() {
        auto dll = tof_values(w.bus, RQ57_TOF_DLL_STEP);
        ASSERT_FALSE(dll.empty());
        EXPECT_EQ(dll.back(), kDllHighNibble | 1);
        EXPECT_EQ(dev.range_mode, kSavedRangeMode);
        EXPECT_EQ(dev.saved_range_mode, kSavedRangeMode);
        EXPECT_EQ(w.bus.regs[RQ57_REG_RANGE_MODE], kSavedRangeMode);
    }
    void expect_block_untouched() {
        for (unsigned i = 0; i < RQ57_CALIB_BLOCK_SIZE; ++i) ASSERT_EQ(dev.calib[i], kHostByte) << "byte " << i;
    }
};

}  // namespace

// ---- a complete run ------------------------------------------------------

struct FreqCase {
    uint8_t freq;
    uint16_t box_raw;
    uint16_t temp_coe;
};

class CalibrationAtFrequency : public Calibration, public ::testing::WithParamInterface<FreqCase> {};

TEST_P(CalibrationAtFrequency, BuildsChecksAndSendsTheBlock) {
    const FreqCase c = GetParam();
    dev.freq_mhz = c.freq;

    ASSERT_EQ(RQ57_Calibration(&dev), 0);

    // Steps 14 and 15 wrapped past one period and were unwrapped.
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(drnu(i), 5000 + kDllRaw * i) << "step " << i;
    EXPECT_EQ(field(RQ57_CALIB_OFS_STEPLSB), kDllRaw);
    EXPECT_EQ(field(RQ57_CALIB_OFS_TEMPCALIB), 1000);
    EXPECT_EQ(field(RQ57_CALIB_OFS_TOFBAD), 1u << 6);
    EXPECT_EQ(field(RQ57_CALIB_OFS_OFFSET), 5000);
    EXPECT_EQ(field(RQ57_CALIB_OFS_AMPTH), 30);
    EXPECT_EQ(field(RQ57_CALIB_OFS_BOXLEN), c.box_raw);
    EXPECT_EQ(field(RQ57_CALIB_OFS_TEMPCOE), c.temp_coe);
    EXPECT_EQ(field(RQ57_CALIB_OFS_CT_DIST), 0);
    EXPECT_EQ(field(RQ57_CALIB_OFS_CT_AMP), 0);
    for (unsigned i = 50; i < 60; ++i) EXPECT_EQ(dev.calib[i], i == 54 || i == 55 ? kHostByte : 0) << "byte " << i;
    for (unsigned i = 60; i < 96; ++i) EXPECT_EQ(dev.calib[i], kHostByte) << "byte " << i;

    // The chip has the new block; the crosstalk registers get 0, not the OTP's.
    EXPECT_EQ(reg16(w.bus, RQ57_REG_STEPLSB), kDllRaw);
    EXPECT_EQ(reg16(w.bus, RQ57_REG_TOF_BAD), 1u << 6);
    EXPECT_EQ(reg16(w.bus, RQ57_REG_AMP_TH), 30);
    EXPECT_EQ(reg16(w.bus, RQ57_REG_BOX_LEN), c.box_raw);
    EXPECT_EQ(reg16(w.bus, RQ57_REG_DRNU + 2 * 9), 5000 + 9 * kDllRaw);
    EXPECT_TRUE(wrote(w.bus, RQ57_REG_CT_AMP));
    EXPECT_EQ(reg16(w.bus, RQ57_REG_CT_DIST), 0);
    EXPECT_EQ(reg16(w.bus, RQ57_REG_CT_AMP), 0);
    // Bit 7 of TOF 0x88 is set once and stays.
    EXPECT_EQ(tof_values(w.bus, RQ57_TOF_CORE_88), std::vector<uint8_t>{kCore88 | 0x80});
    expect_finished();
}

INSTANTIATE_TEST_SUITE_P(Block, CalibrationAtFrequency,
                         ::testing::Values(FreqCase{24, 720, 24 * 78}, FreqCase{36, 36 * 150 * 2 / 10, 36 * 78},
                                           FreqCase{12, 360, 12 * 78}),
                         [](const auto &info) { return std::to_string(info.param.freq) + "MHz"; });

TEST_F(Calibration, PreparesTheChipThenFollowsTheSweepSchedule) {
    ASSERT_EQ(RQ57_Calibration(&dev), 0);

    auto lines = w.bus.lines();
    // Range mode 0, amplitude threshold 0, no pixel masked, DRNU correction
    // off (halfwords, high byte first), then 100 ms to settle.
    std::vector<std::string> prep = {"W 55 3d 00", "W 55 57 00", "W 55 56 00", "W 55 55 00",
                                     "W 55 54 00", "W 55 42 00", "W 55 41 00", "ms 100"};
    ASSERT_GE(lines.size(), prep.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + prep.size()), prep);

    // DLL steps 0..15, each with its high nibble kept, then 1 at the end.
    std::vector<uint8_t> want;
    for (unsigned s = 0; s < 16; ++s) want.push_back(static_cast<uint8_t>(kDllHighNibble | s));
    want.push_back(kDllHighNibble | 1);
    EXPECT_EQ(tof_values(w.bus, RQ57_TOF_DLL_STEP), want);
    // 2 + 30 samples per step, 5 ms after each; 10 ms around every DLL write.
    EXPECT_EQ(w.samples, 2u + 16u * 32u);
    EXPECT_EQ(count_lines(lines, "10us 500"), 16u * 32u);
    EXPECT_EQ(count_lines(lines, "ms 10"), 2u * 17u);
    EXPECT_EQ(w.temperature_reads, 16u);
    EXPECT_EQ(w.dcs_requests, 1u);
}

TEST_F(Calibration, AveragesDropTwoSamplesTruncateAndUnwrap) {
    dist = [](unsigned step, unsigned i) -> uint16_t {
        if (i < 2) return 65300;  // the two discarded samples
        if (step == 0) return 5000;
        if (step == 1) {
            if (i == 2) return 5000;  // equal to step 0's average: kept as it is
            if (i == 3) return 4999;  // just below: one period later
            return 5800;
        }
        return static_cast<uint16_t>(5000 + kDllRaw * step);
    };

    ASSERT_EQ(RQ57_Calibration(&dev), 0);

    EXPECT_EQ(drnu(0), 5000);
    // (5000 + 34999 + 28 x 5800) / 30 = 6746.6, truncated.
    EXPECT_EQ(drnu(1), 6746);
    EXPECT_EQ(drnu(2), 5000 + 2 * kDllRaw);
    EXPECT_EQ(rq57::module_state.drnu.drnu_step_avg[1], 6746);
}

struct WrapCase {
    uint16_t box_mm;
    uint16_t step0;
    uint16_t offset;
    uint16_t box_raw;
};

class StepZeroWrap : public Calibration, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(StepZeroWrap, AddsAPeriodUpToTwiceTheBoxDistance) {
    const WrapCase c = GetParam();
    RQ57_SetCalibBoxLen(c.box_mm);
    dist = [&c](unsigned step, unsigned) { return static_cast<uint16_t>(c.step0 + kDllRaw * step); };

    ASSERT_EQ(RQ57_Calibration(&dev), 0);

    EXPECT_EQ(field(RQ57_CALIB_OFS_OFFSET), c.offset);
    EXPECT_EQ(drnu(0), c.offset);
    // The later steps unwrap against the wrapped step 0.
    EXPECT_EQ(drnu(15), c.offset + 15 * kDllRaw);
    EXPECT_EQ(field(RQ57_CALIB_OFS_BOXLEN), c.box_raw);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepZeroWrap,
                         ::testing::Values(WrapCase{150, 1440, 31440, 720},   // 24 x 150 x 4 / 10.0 = 1440
                                           WrapCase{150, 1441, 1441, 720},
                                           WrapCase{200, 1920, 31920, 960},
                                           WrapCase{200, 1921, 1921, 960}));

// ---- temperature watching -------------------------------------------------

struct TempCase {
    const char *name;
    std::vector<uint16_t> reads;  // then the last value for every later read
    unsigned sweeps;
    uint16_t temp_calib;
};

class TemperatureSpread : public Calibration, public ::testing::WithParamInterface<TempCase> {};

TEST_P(TemperatureSpread, RestartsTheSweepFromStepZeroAtEight) {
    const TempCase &c = GetParam();
    w.temperature = [&c](unsigned n) { return n < c.reads.size() ? c.reads[n] : c.reads.back(); };

    ASSERT_EQ(RQ57_Calibration(&dev), 0);

    EXPECT_EQ(field(RQ57_CALIB_OFS_TEMPCALIB), c.temp_calib);
    auto dll = tof_values(w.bus, RQ57_TOF_DLL_STEP);
    EXPECT_EQ(std::count(dll.begin(), dll.end(), kDllHighNibble | 0), static_cast<long>(c.sweeps));
    EXPECT_EQ(drnu(15), 5000 + 15 * kDllRaw);
    expect_finished();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemperatureSpread,
    ::testing::Values(
        // 1000..1007 twice: spread 7 is accepted; mean 1003.5 truncated.
        TempCase{"SpreadSevenAccepted", {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1000, 1001, 1002, 1003,
                                         1004, 1005, 1006, 1007},
                 1, 1003},
        // A rise of 8 at step 1: the sum starts over, the new sweep keeps 1008.
        TempCase{"RiseOfEightRestarts", {1000, 1008}, 2, 1008},
        TempCase{"FallOfEightRestarts", {1000, 1003, 995, 1000}, 2, 1000},
        // Spread 8 reached late in the sweep, at step 15.
        TempCase{"LateSpreadRestarts", {1004, 1004, 1004, 1004, 1004, 1004, 1004, 1004, 1004, 1004, 1004, 1004,
                                        1004, 1004, 1004, 996, 1004},
                 2, 1004}),
    [](const auto &info) { return std::string(info.param.name); });

// Each sweep in the list drifts at step 1 (reads 100, 108); calm afterwards.
static std::function<uint16_t(unsigned)> drifting_sweeps(unsigned n_drifting) {
    return [n_drifting](unsigned n) -> uint16_t {
        if (n < 2 * n_drifting) return n % 2 ? 108 : 100;
        return 100;
    };
}

TEST_F(Calibration, NineRestartsAreAllowed) {
    w.temperature = drifting_sweeps(9);

    ASSERT_EQ(RQ57_Calibration(&dev), 0);

    EXPECT_EQ(w.temperature_reads, 9u * 2u + 16u);
    EXPECT_EQ(field(RQ57_CALIB_OFS_TEMPCALIB), 100);
    expect_finished();
}

TEST_F(Calibration, TheTenthDriftingSweepGivesUp) {
    w.temperature = drifting_sweeps(10);

    EXPECT_EQ(RQ57_Calibration(&dev), RQ57_ERR_TEMP_DRIFT);

    EXPECT_EQ(w.temperature_reads, 10u * 2u);
    EXPECT_EQ(rq57::module_state.drnu.temp_calib_acc, 0);
    expect_block_untouched();
    EXPECT_FALSE(wrote(w.bus, RQ57_REG_DRNU));  // nothing sent
    EXPECT_EQ(reg16(w.bus, RQ57_REG_STEPLSB), 0);  // DRNU correction stays off
    expect_finished();
}

// ---- early ends --------------------------------------------------------------

TEST_F(Calibration, PreparationFailureEndsBeforeAnyMeasurement) {
    w.bus.fail_reg(RQ57_REG_AMP_TH, -9);

    EXPECT_EQ(RQ57_Calibration(&dev), -9);

    // All four preparing writes ran, and the first exposure run too (its one
    // sample is in window); the failure ends the run before detection.
    EXPECT_TRUE(wrote(w.bus, RQ57_REG_STEPLSB));
    EXPECT_EQ(w.samples, 1u);
    EXPECT_EQ(w.dcs_requests, 0u);
    EXPECT_TRUE(tof_values(w.bus, RQ57_TOF_CORE_88).empty());
    expect_block_untouched();
    expect_finished();
}

TEST_F(Calibration, FirstExposureFailureSkipsDetection) {
    w.sample = [](unsigned, unsigned) { return RQ57_RangingData_t{3000, 0}; };

    EXPECT_EQ(RQ57_Calibration(&dev), RQ57_ERR_AE);

    EXPECT_EQ(w.dcs_requests, 0u);
    EXPECT_TRUE(tof_values(w.bus, RQ57_TOF_CORE_88).empty());
    expect_block_untouched();
    expect_finished();
}

TEST_F(Calibration, SecondExposureFailureEndsAfterDetection) {
    w.sample = [](unsigned n, unsigned) { return RQ57_RangingData_t{3000, static_cast<uint16_t>(n == 0 ? 600 : 0)}; };

    EXPECT_EQ(RQ57_Calibration(&dev), RQ57_ERR_AE);

    EXPECT_EQ(w.dcs_requests, 1u);
    EXPECT_EQ(reg16(w.bus, RQ57_REG_TOF_BAD), 1u << 6);  // detection's mask stays in the chip
    EXPECT_TRUE(tof_values(w.bus, RQ57_TOF_CORE_88).empty());
    expect_block_untouched();
    expect_finished();
}

TEST_F(Calibration, DetectionFailureStillRunsTheSecondExposure) {
    w.dcs_phases_ready = 0;

    EXPECT_EQ(RQ57_Calibration(&dev), RQ57_ERR_NO_SAMPLE);

    EXPECT_EQ(w.samples, 2u);  // one per auto-exposure run
    EXPECT_TRUE(tof_values(w.bus, RQ57_TOF_CORE_88).empty());
    expect_block_untouched();
    expect_finished();
}

TEST_F(Calibration, RejectedTableStaysInTheBlockAndIsNotSent) {
    dist = [](unsigned, unsigned) -> uint16_t { return 5000; };  // no rise at all

    EXPECT_EQ(RQ57_Calibration(&dev), RQ57_ERR_DRNU_ORDER);

    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(drnu(i), 5000);
    EXPECT_EQ(field(RQ57_CALIB_OFS_STEPLSB), 0);  // a flat table has slope 0
    EXPECT_EQ(field(RQ57_CALIB_OFS_TOFBAD), 1u << 6);
    EXPECT_FALSE(wrote(w.bus, RQ57_REG_DRNU));
    EXPECT_EQ(reg16(w.bus, RQ57_REG_STEPLSB), 0);  // DRNU correction stays off
    expect_finished();
}

TEST_F(Calibration, UnevenTableIsRejected) {
    // One step of 1875 + 768 among steps of 1875 at 24 MHz.
    dist = [](unsigned step, unsigned) {
        return static_cast<uint16_t>(2000 + kDllRaw * step + (step >= 8 ? 768 : 0));
    };

    EXPECT_EQ(RQ57_Calibration(&dev), RQ57_ERR_DRNU_STEP);

    EXPECT_EQ(drnu(8), 2000 + 8 * kDllRaw + 768);
    EXPECT_FALSE(wrote(w.bus, RQ57_REG_DRNU));
    expect_finished();
}

TEST_F(Calibration, NoFrequencyTouchesNothing) {
    dev.freq_mhz = 0;
    dev.saved_range_mode = 7;

    EXPECT_EQ(RQ57_Calibration(&dev), RQ57_ERR_NO_FREQ);

    EXPECT_TRUE(w.bus.trace.empty());
    EXPECT_EQ(dev.saved_range_mode, 7);
    expect_block_untouched();
    EXPECT_EQ(RQ57_Calibration(nullptr), RQ57_ERR_TIMEOUT);
    EXPECT_TRUE(w.bus.trace.empty());
}

// ---- the DLL step ---------------------------------------------------------------

TEST(DllStep, ReplacesTheLowNibbleWithTenMsAroundTheWrite) {
    ScriptedBus bus;
    bus.mailbox = true;
    bus.tof[RQ57_TOF_DLL_STEP] = 0xA3;
    RQ57_Dev_t dev = make_dev();

    EXPECT_EQ(rq57_dll_step(&dev, 0x25), 0);

    std::vector<std::string> want = {"W 55 51 89",    "ms 1",       "R 55 53 -> 01", "ms 1",
                                     "R 55 52 -> a3", "ms 10",      "W 55 4f 89",    "W 55 50 a5",
                                     "ms 10"};
    EXPECT_EQ(bus.lines(), want);
}

TEST(DllStep, FailedReadStillWritesTheStepOverZero) {
    ScriptedBus bus;
    bus.mailbox = true;
    bus.tof_status = 0;  // the mailbox never answers
    bus.tof[RQ57_TOF_DLL_STEP] = 0xA3;
    RQ57_Dev_t dev = make_dev();

    EXPECT_EQ(rq57_dll_step(&dev, 0x0C), RQ57_ERR_TIMEOUT);

    EXPECT_EQ(bus.tof[RQ57_TOF_DLL_STEP], 0x0C);
}

// ---- the slope and the fit -------------------------------------------------------

struct RenewCase {
    const char *name;
    int first;
    int rise;
    uint16_t steplsb;
};

class RenewDrnu : public ::testing::TestWithParam<RenewCase> {};

TEST_P(RenewDrnu, KeepsTheTruncatedSlope) {
    const RenewCase &c = GetParam();
    uint16_t table[16];
    for (int i = 0; i < 16; ++i) table[i] = static_cast<uint16_t>(c.first + c.rise * i);
    uint16_t copy[16];
    std::copy(table, table + 16, copy);

    EXPECT_EQ(RQ57_RenewDRNU(table, 16), 0);

    EXPECT_EQ(rq57::module_state.drnu.drnu_steplsb, c.steplsb);
    EXPECT_TRUE(std::equal(table, table + 16, copy));
}

INSTANTIATE_TEST_SUITE_P(Cases, RenewDrnu,
                         ::testing::Values(RenewCase{"RiseOf50", 100, 50, 50},
                                           // The single-precision slope lands just below 36.
                                           RenewCase{"RiseOf36", 0, 36, 35},
                                           RenewCase{"Falling", 30000, -100, 0},
                                           RenewCase{"Flat", 7000, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RenewDrnuLimits, FailedFitsAndOverlongTablesLeaveSlopeZero) {
    const uint16_t one[1] = {500};
    struct {
        uint8_t count;
    } cases[] = {{0}, {1}, {51}, {255}};
    for (auto c : cases) {
        rq57::module_state.drnu.drnu_steplsb = 50;
        // Counts above 50 read nothing: a one-entry array is enough (ASan
        // catches any read beyond it).
        EXPECT_EQ(RQ57_RenewDRNU(one, c.count), RQ57_ERR_TIMEOUT) << int(c.count);
        EXPECT_EQ(rq57::module_state.drnu.drnu_steplsb, 0) << int(c.count);
    }
    uint16_t fifty[50];
    for (int i = 0; i < 50; ++i) fifty[i] = static_cast<uint16_t>(1000 + 20 * i);
    EXPECT_EQ(RQ57_RenewDRNU(fifty, 50), 0);
    EXPECT_EQ(rq57::module_state.drnu.drnu_steplsb, 20);
}

TEST(Polyfit, RefusesTooFewPointsHighDegreesAndZeroPivots) {
    const float x[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const float y[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float zeros[4] = {0, 0, 0, 0};
    struct {
        const char *name;
        const float *x;
        uint32_t count, degree;
    } cases[] = {
        {"count equals degree", x, 2, 2},
        {"count below degree", x, 1, 3},
        {"degree 6", x, 8, 6},
        {"all x equal", zeros, 4, 1},  // the second pivot is 0
    };
    for (const auto &c : cases) {
        float coef[7] = {7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(polyfit(c.x, y, c.count, c.degree, coef), RQ57_ERR_TIMEOUT) << c.name;
        for (float v : coef) EXPECT_EQ(v, 7.0f) << c.name;
    }
}

TEST(Polyfit, FitsPolynomialsConstantTermFirst) {
    float x[6], y[6];
    for (int i = 0; i < 6; ++i) {
        x[i] = static_cast<float>(i);
        y[i] = 1.0f + 2.0f * x[i] + 3.0f * x[i] * x[i];
    }
    float quad[3] = {};
    ASSERT_EQ(polyfit(x, y, 6, 2, quad), 0);
    EXPECT_NEAR(quad[0], 1.0f, 1e-3f);
    EXPECT_NEAR(quad[1], 2.0f, 1e-3f);
    EXPECT_NEAR(quad[2], 3.0f, 1e-3f);

    float mean[1] = {};
    ASSERT_EQ(polyfit(x, y, 6, 0, mean), 0);
    EXPECT_NEAR(mean[0], (1 + 6 + 17 + 34 + 57 + 86) / 6.0f, 1e-3f);

    // Degree 5 through six points near 0 interpolates y = x^5 - x and uses
    // the full 6 x 12 matrix.
    const float xs[6] = {-1.0f, -0.6f, -0.2f, 0.2f, 0.6f, 1.0f};
    float ys[6];
    for (int i = 0; i < 6; ++i) ys[i] = xs[i] * xs[i] * xs[i] * xs[i] * xs[i] - xs[i];
    float quintic[6] = {};
    ASSERT_EQ(polyfit(xs, ys, 6, 5, quintic), 0);
    const float want[6] = {0, -1, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(quintic[i], want[i], 1e-3f) << i;
}

// Bit patterns from a step-by-step emulation of the fit with every product,
// sum and quotient rounded to single precision.
TEST(Polyfit, MatchesTheSinglePrecisionStepsBitForBit) {
    auto bits = [](float v) {
        uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    struct {
        const char *name;
        std::vector<float> y;
        uint32_t degree;
        std::vector<uint32_t> want;
    } cases[] = {
        {"rise by 36", {0, 36, 72, 108, 144, 180, 216, 252, 288, 324, 360, 396, 432, 468, 504, 540}, 1,
         {0x00000000u, 0x420ffffeu}},
        {"sweep",
         {5003, 6871, 8752, 10627, 12490, 14381, 16250, 18133, 19999, 21870, 23761, 25627, 27500, 29371, 31253,
          33119},
         1,
         {0x459c4748u, 0x44ea5df8u}},
        {"parabola", {3, 1, 4, 1, 5, 9, 2}, 2, {0x3fdb6dc0u, 0x3f6db720u, 0xbd9248c0u}},
    };
    for (const auto &c : cases) {
        std::vector<float> x(c.y.size());
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
        std::vector<float> coef(c.degree + 1, 0.0f);
        ASSERT_EQ(polyfit(x.data(), c.y.data(), static_cast<uint32_t>(x.size()), c.degree, coef.data()), 0);
        for (size_t i = 0; i < coef.size(); ++i) EXPECT_EQ(bits(coef[i]), c.want[i]) << c.name << " coef " << i;
    }
}

TEST(Polyfit, SlopeOfRiseBy36IsJustBelow36InSinglePrecision) {
    float x[16], y[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<float>(i);
        y[i] = static_cast<float>(36 * i);
    }
    float line[2] = {};
    ASSERT_EQ(polyfit(x, y, 16, 1, line), 0);
    EXPECT_LT(line[1], 36.0f);
    EXPECT_GT(line[1], 35.99f);
}
