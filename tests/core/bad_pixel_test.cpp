// Bad-pixel detection: DCS frame readout, 12-bit unpacking, the 80 % mask and
// its helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal.h"
#include "sensor_world.h"

using namespace rq57test;

namespace {

size_t count_lines(const std::vector<std::string> &lines, const std::string &what) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), what));
}

// The last direct write of each byte of a 16-bit register.
uint16_t last_written16(const ScriptedBus &bus, uint8_t reg) {
    int lo = -1, hi = -1;
    for (auto [r, v] : bus.writes()) {
        if (r == reg) lo = v;
        if (r == reg + 1) hi = v;
    }
    EXPECT_GE(lo, 0);
    EXPECT_GE(hi, 0);
    return static_cast<uint16_t>(hi * 256 + lo);
}

}  // namespace

TEST(ReadDcs, UnpacksTwelveBitGroupsAndCopiesTheRawBytes) {
    SensorWorld w;
    // Phase 1, group 2 (pixels 8..11).
    const uint8_t group[6] = {0x12, 0x34, 0x56, 0x78, 0xBA, 0xDC};
    std::copy(group, group + 6, w.dcs_raw.begin() + 24 + 12);
    w.dcs_raw[3 * 24 + 23] = 0xF0;  // phase 3, pixel 15: high nibble of b5
    w.dcs_raw[3 * 24 + 21] = 0xFF;  // phase 3, pixel 15: low byte
    RQ57_Dev_t dev = make_dev();
    uint8_t raw[96];
    std::fill(raw, raw + 96, 0xEE);
    uint16_t samples[64];
    std::fill(samples, samples + 64, 0xEEEE);

    ASSERT_EQ(Read_DCS(&dev, raw, samples), 0);

    EXPECT_TRUE(std::equal(raw, raw + 96, w.dcs_raw.begin()));
    EXPECT_EQ(samples[16 + 8], 0xA12);
    EXPECT_EQ(samples[16 + 9], 0xB34);
    EXPECT_EQ(samples[16 + 10], 0xC56);
    EXPECT_EQ(samples[16 + 11], 0xD78);
    EXPECT_EQ(samples[48 + 15], 0xFFF);
    EXPECT_EQ(samples[0], 0);
}

TEST(ReadDcs, RequestsThenHandshakesEveryPhase) {
    SensorWorld w;
    w.bus.regs[RQ57_REG_MEAS_CTRL] = RQ57_MEAS_RUN;  // a running measurement keeps its bit
    w.bus.script(RQ57_REG_MEAS_STATUS, {0x00, 0x01});  // phase 0 comes at the third poll
    RQ57_Dev_t dev = make_dev();
    uint8_t raw[96] = {};
    uint16_t samples[64] = {};

    ASSERT_EQ(Read_DCS(&dev, raw, samples), 0);

    std::vector<std::string> want = {"R 55 3e -> 01", "W 55 3e 03", "R 55 3c -> 00", "ms 1",
                                     "R 55 3c -> 01", "ms 1",       "R 55 3c -> 07"};
    char buf[32];
    for (unsigned r = RQ57_REG_DCS_DATA; r < RQ57_REG_DCS_DATA + 24; ++r) {
        std::snprintf(buf, sizeof buf, "R 55 %02x -> 00", r);
        want.emplace_back(buf);
    }
    want.emplace_back("R 55 3c -> 07");
    want.emplace_back("W 55 3c 05");  // acknowledged: bit 1 cleared, the rest kept
    auto lines = w.bus.lines();
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
    // Two accesses to request; per phase one poll, 24 data reads and the
    // acknowledgement; plus the two failed polls.
    EXPECT_EQ(w.bus.accesses(), 2u + 4u * 27u + 2u);
    EXPECT_EQ(count_lines(lines, "ms 1"), 2u);
    // The request bit stays set.
    EXPECT_EQ(w.bus.regs[RQ57_REG_MEAS_CTRL] & RQ57_MEAS_DCS, RQ57_MEAS_DCS);
}

TEST(ReadDcs, PhasePollGivesUpAfter2000PollsAndReadsNoFurtherPhase) {
    SensorWorld w;
    w.dcs_phases_ready = 2;  // phase 2 never comes
    RQ57_Dev_t dev = make_dev();
    uint8_t raw[96] = {};
    uint16_t samples[64] = {};

    EXPECT_EQ(Read_DCS(&dev, raw, samples), RQ57_ERR_NO_SAMPLE);

    auto lines = w.bus.lines();
    // Phases 0 and 1 are read once each; phase 2 is polled 2000 times, 1 ms apart.
    EXPECT_EQ(count_lines(lines, "R 55 24 -> 00"), 2u);
    EXPECT_EQ(count_lines(lines, "ms 1"), 2000u);
    EXPECT_EQ(count_lines(lines, "R 55 3c -> 05"), 2000u);
    EXPECT_EQ(w.bus.accesses(), 2u + 2u * 27u + 2000u);
    EXPECT_EQ(lines.back(), "ms 1");
}

TEST(ReadDcs, NullRecordTouchesNothing) {
    SensorWorld w;
    uint8_t raw[96] = {};
    uint16_t samples[64] = {};
    EXPECT_EQ(Read_DCS(nullptr, raw, samples), RQ57_ERR_TIMEOUT);
    EXPECT_EQ(RQ57_FindBadPixel(nullptr), RQ57_ERR_TIMEOUT);
    EXPECT_TRUE(w.bus.trace.empty());
}

struct MaskCase {
    const char *name;
    std::array<uint16_t, 16> amps;
    uint16_t mask;
};

class BadPixelMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(BadPixelMask, MarksPixelsBelowEightyPercentOfTheBrightest) {
    const MaskCase &c = GetParam();
    SensorWorld w;
    w.set_pixel_amps(c.amps);
    RQ57_Dev_t dev = make_dev();
    rq57::module_state.tof_bad_mask = 0x1234;  // a previous run's mask does not survive

    ASSERT_EQ(RQ57_FindBadPixel(&dev), 0);

    EXPECT_EQ(rq57::module_state.tof_bad_mask, c.mask);
    EXPECT_EQ(last_written16(w.bus, RQ57_REG_TOF_BAD), c.mask);
    // The mask goes out as a halfword, high byte first, and ends the run.
    auto lines = w.bus.lines();
    char hi[32], lo[32];
    std::snprintf(hi, sizeof hi, "W 55 55 %02x", c.mask >> 8);
    std::snprintf(lo, sizeof lo, "W 55 54 %02x", c.mask & 0xFF);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], hi);
    EXPECT_EQ(lines.back(), lo);
}

constexpr std::array<uint16_t, 16> filled(uint16_t v) {
    std::array<uint16_t, 16> a{};
    for (auto &x : a) x = v;
    return a;
}
constexpr std::array<uint16_t, 16> with(std::array<uint16_t, 16> a, unsigned p, uint16_t v) {
    a[p] = v;
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPixelMask,
    ::testing::Values(
        MaskCase{"AllEqual", filled(700), 0x0000},
        MaskCase{"AllDark", filled(0), 0x0000},
        MaskCase{"BrightestOne", with(filled(0), 5, 1), 0x0000},  // threshold trunc(0.8) = 0
        MaskCase{"EdgeAt800", with(with(filled(1000), 3, 799), 7, 800), 0x0008},
        MaskCase{"TruncatedThreshold", with(with(filled(999), 0, 798), 1, 799), 0x0001},  // 799.2 -> 799
        MaskCase{"OnlyTheBrightestIsGood", with(filled(100), 15, 2000), 0x7FFF},
        MaskCase{"HighPixelsBad", with(with(filled(1000), 15, 0), 8, 10), 0x8100}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FindBadPixel, IdenticalPhasesGiveAmplitudeZero) {
    SensorWorld w;
    w.set_pixel_amps(filled(500));
    // Pixel 4 (group 1, b0 with the low nibble of b4) reads 0x123 in every phase.
    for (unsigned k = 0; k < 4; ++k) {
        w.dcs_raw[24 * k + 6] = 0x23;
        w.dcs_raw[24 * k + 10] = static_cast<uint8_t>((w.dcs_raw[24 * k + 10] & 0xF0) | 0x01);
    }
    RQ57_Dev_t dev = make_dev();
    ASSERT_EQ(RQ57_FindBadPixel(&dev), 0);
    EXPECT_EQ(rq57::module_state.tof_bad_mask, 0x0010);
}

TEST(FindBadPixel, FailedFrameStillComputesAndWritesTheMask) {
    SensorWorld w;
    w.set_pixel_amps(with(filled(1000), 2, 300));
    w.dcs_phases_ready = 3;  // the fourth phase never comes: D3 stays 0
    RQ57_Dev_t dev = make_dev();

    int s = RQ57_FindBadPixel(&dev);

    EXPECT_EQ(s, RQ57_ERR_NO_SAMPLE);
    // Every pixel has D3 - D1 = -2048 now; pixel 2 is still the dim one.
    EXPECT_EQ(rq57::module_state.tof_bad_mask, 0x0004);
    EXPECT_EQ(last_written16(w.bus, RQ57_REG_TOF_BAD), 0x0004);
}

TEST(FindBadPixel, FailedAccessIsReportedAndTheMaskStillWritten) {
    SensorWorld w;
    w.set_pixel_amps(filled(200));
    w.bus.fail_reg(RQ57_REG_DCS_DATA, -9);  // pixel 0's low byte never arrives
    RQ57_Dev_t dev = make_dev();

    EXPECT_EQ(RQ57_FindBadPixel(&dev), -9);
    // Pixel 0 keeps the zeroed low bytes: D0 = 0x700, D2 = 0x800 -> amplitude 128.
    EXPECT_EQ(rq57::module_state.tof_bad_mask, 0x0001);
    EXPECT_EQ(last_written16(w.bus, RQ57_REG_TOF_BAD), 0x0001);
}

TEST(FindMaxVal, LargestOfTheFirstCountValuesUnsigned) {
    const uint16_t v[] = {7, 0xFFFF, 3, 0x8000, 60000};
    uint16_t m = 1;
    find_max_val(v, 0, &m);  // a count of 0 is taken as 1
    EXPECT_EQ(m, 7);
    find_max_val(v, 1, &m);
    EXPECT_EQ(m, 7);
    find_max_val(v + 2, 3, &m);
    EXPECT_EQ(m, 60000);
    find_max_val(v, 5, &m);
    EXPECT_EQ(m, 0xFFFF);
}

TEST(Power, IntegerPowersWrapInThirtyTwoBits) {
    struct {
        int32_t base;
        uint32_t exp;
        int32_t want;
    } cases[] = {
        {2, 0, 1},           {0, 0, 1},
        {2, 15, 32768},      {3, 4, 81},
        {-2, 3, -8},         {-3, 2, 9},
        {2, 31, INT32_MIN},  {2, 32, 0},
        {10, 10, 1410065408},  // 10^10 mod 2^32
        {7, 0xFFFFFFFFu, -1227133513},
    };
    for (const auto &c : cases) EXPECT_EQ(power(c.base, c.exp), c.want) << c.base << "^" << c.exp;
}
