// reading_faults_test.cpp - every reading after a fault is right or marked.
//
// A sweep over every bus access of forty readings (single-shot and
// continuous, straight after bring-up and after each calibration) and of a
// block send: each run fails one access. The healthy prefix (bring-up, the
// calibration) runs once; every run resumes from it (sensor, core, host and
// record as they were). Each reading must be within the healthy run's spread
// or a failed one, never a wrong distance, `no_target` or `saturated`, and
// from the second sample after the fault on every reading must be right.
#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>

#include "fault_harness.h"
#include "module_state.h"
#include "watch.h"

namespace rq57fault {
namespace {

using rq57host::Account;
using rq57host::CalibKind;
using rq57host::Sample;
using rq57host::SampleStatus;

constexpr int kReadings = 40;
// Readings may move by this much from the healthy run's spread: the noise a
// shifted frame sequence draws.
constexpr int kNoiseMarginMm = 3;
// A buffer-valid poll of 2000 reads 1 ms apart.
constexpr uint64_t kPollBoundUs = 2000u * 1000u + 1000u;

// Everything a run resumes from.
struct Prefix {
    rq57sim::Sensor sensor;
    rq57::ModuleState core;
    rq57host::Watch watch;
    rq57host::Keeper keeper;
    RQ57_Dev_t dev{};
    explicit Prefix(const rq57sim::Scene &scene) : sensor(scene) {}
};

class World {
public:
    explicit World(const std::string &scene) : live_(scene_of(scene)), bus_(live_), saved_(scene_of(scene)) {
        reset_core_state();
        live_.set_tracing(false);
        live_.advance_us(kBootedUs);
    }
    RQ57_Dev_t dev{};
    rq57sim::Sensor &sensor() { return live_; }
    FaultBus &bus() { return bus_; }

    void save() {
        saved_.sensor.assume_state(live_);
        saved_.core = rq57::module_state;
        saved_.watch = rq57host::watch;
        saved_.keeper = rq57host::keeper;
        saved_.dev = dev;
    }
    void resume() {
        live_.assume_state(saved_.sensor);
        rq57::module_state = saved_.core;
        rq57host::watch = saved_.watch;
        rq57host::keeper = saved_.keeper;
        dev = saved_.dev;
    }

private:
    rq57sim::Sensor live_;
    FaultBus bus_;
    Prefix saved_;
};

struct Readings {
    std::vector<Sample> readings;
    std::vector<size_t> ends;  // the accesses made by the end of each reading
    bool needs_init = false;
};

Readings take_readings(World &w, int n) {
    Readings r;
    for (int i = 0; i < n; ++i) {
        r.readings.push_back(rq57host::take_sample(w.dev));
        r.ends.push_back(w.bus().log().size());
    }
    r.needs_init = rq57host::needs_init();
    return r;
}

// The healthy run's distances, widened by the noise margin.
struct Band {
    int low = 0, high = 0;
    bool holds(const Sample &s) const { return s.has_distance() && s.dist >= low && s.dist <= high; }
};

Band band_of(const Readings &healthy) {
    Band b{65535, 0};
    for (const Sample &s : healthy.readings) {
        EXPECT_TRUE(s.has_distance()) << "a healthy reading without a distance";
        b.low = std::min<int>(b.low, s.dist);
        b.high = std::max<int>(b.high, s.dist);
    }
    b.low -= kNoiseMarginMm;
    b.high += kNoiseMarginMm;
    return b;
}

// Per fault point: readings that were wrong, and readings after the second
// sample from the fault that were not right.
struct Tally {
    size_t points = 0, bad_points = 0, wrong = 0, late = 0, failed = 0;
    std::string first_problem;
};

// The reading during which access `k` was made.
size_t reading_of(const Readings &r, size_t k) {
    for (size_t i = 0; i < r.ends.size(); ++i)
        if (k < r.ends[i]) return i;
    return r.ends.size();
}

// Readings from `right_from` on must all be right.
void judge(const Readings &r, const Band &band, size_t right_from, const std::string &where, Tally &t) {
    ++t.points;
    const size_t problems_before = t.wrong + t.late;
    for (size_t i = 0; i < r.readings.size(); ++i) {
        const Sample &s = r.readings[i];
        const bool marked = s.status == SampleStatus::Failed;
        t.failed += marked;
        std::string problem;
        if (!marked && !band.holds(s))
            problem = std::string(rq57host::sample_status_name(s.status)) + " " + std::to_string(s.dist) + " mm";
        else if (marked && i >= right_from)
            problem = "still failed";
        if (r.needs_init) problem += " (needs init)";
        if (problem.empty()) continue;
        (marked ? t.late : t.wrong) += 1;
        if (t.first_problem.empty())
            t.first_problem = where + ": reading " + std::to_string(i) + " (right from reading " +
                              std::to_string(right_from) + "): " + problem + ", healthy " +
                              std::to_string(band.low + kNoiseMarginMm) + ".." + std::to_string(band.high - kNoiseMarginMm);
    }
    t.bad_points += t.wrong + t.late != problems_before;
}

// ---- ranging ------------------------------------------------------------------------------
struct RangingCase {
    const char *name;
    int mode;
    const char *scene;          // bring-up and the calibration
    std::optional<CalibKind> calibration;
    const char *ranging_scene;  // what the sensor looks at while ranging
    int settle = 0;             // readings of the prefix: auto-exposure finds its level
};
void PrintTo(const RangingCase &c, std::ostream *os) { *os << c.name; }

const RangingCase kRanging[] = {
    {"single", 0, "distance=800", std::nullopt, "distance=800"},
    {"continuous", 1, "distance=800", std::nullopt, "distance=800"},
    {"single_after_drnu", 0, "distance=150", CalibKind::Drnu, "distance=150"},
    {"continuous_after_drnu", 1, "distance=150", CalibKind::Drnu, "distance=150"},
    {"single_after_xtalk", 0, "distance=800,xtalk=30,reflectivity=0.012", CalibKind::Xtalk, "distance=800,xtalk=30", 10},
    {"continuous_after_xtalk", 1, "distance=800,xtalk=30,reflectivity=0.012", CalibKind::Xtalk, "distance=800,xtalk=30", 10},
    {"single_after_steplsb", 0, "distance=800", CalibKind::Steplsb, "distance=800"},
    {"continuous_after_steplsb", 1, "distance=800", CalibKind::Steplsb, "distance=800"},
};

class ReadingFaults : public testing::TestWithParam<RangingCase> {};

TEST_P(ReadingFaults, EveryReadingIsRightOrFailedAndRightAgainWithinTwoSamples) {
    const RangingCase &c = GetParam();
    World w(c.scene);
    Account a;
    ASSERT_EQ(rq57host::bring_up(w.dev, c.mode, a), 0) << rq57host::step_name(a.step);
    if (c.calibration) {
        ASSERT_EQ(rq57host::calibrate(w.dev, *c.calibration, {}, a), 0) << rq57host::cause_text(a.cause);
    }
    // The target to range (after a crosstalk calibration a brighter one than
    // its dark one, which the calibration's long exposure saturates at first).
    w.sensor().scene() = scene_of(c.ranging_scene);
    for (int i = 0; i < c.settle; ++i) rq57host::take_sample(w.dev);
    w.save();

    w.bus().arm(Inject::None, 0, UINT64_MAX / 2, UINT64_MAX / 2, c.name);
    const Readings healthy = take_readings(w, kReadings);
    const size_t n = w.bus().log().size();
    const uint64_t healthy_us = w.bus().elapsed_us();
    const Band band = band_of(healthy);

    Tally t;
    for (size_t k = 0; k < n; ++k) {
        w.resume();
        const std::string where = std::string(c.name) + " with access " + std::to_string(k) + " failing";
        // A fault costs at most a poll bound and a put-back.
        w.bus().arm(Inject::Loud, k, healthy_us + 2 * kPollBoundUs, 4 * n + 10000, where);
        const Readings r = take_readings(w, kReadings);
        judge(r, band, reading_of(r, k) + 2, where, t);
    }
    std::printf("reading faults: %s: %zu fault points, %zu of them with a wrong or misreported reading (%zu "
                "readings) or one not right again within two samples (%zu), %zu readings marked failed\n",
                c.name, t.points, t.bad_points, t.wrong, t.late, t.failed);
    EXPECT_EQ(t.wrong, 0u) << t.first_problem;
    EXPECT_EQ(t.late, 0u) << t.first_problem;
}

INSTANTIATE_TEST_SUITE_P(Host, ReadingFaults, testing::ValuesIn(kRanging),
                         [](const testing::TestParamInfo<RangingCase> &info) { return std::string(info.param.name); });

// ---- block sends --------------------------------------------------------------------------
// The nineteen halfwords of the block the chip holds, as a block.
std::vector<uint16_t> chip_block(const rq57sim::Sensor &s) {
    const uint8_t singles[] = {RQ57_REG_STEPLSB, RQ57_REG_TEMP_CALIB, RQ57_REG_TOF_BAD, RQ57_REG_OFFSET, RQ57_REG_AMP_TH,
                               RQ57_REG_BOX_LEN, RQ57_REG_TEMP_COE,  RQ57_REG_CT_DIST, RQ57_REG_CT_AMP};
    std::vector<uint16_t> v;
    auto word = [&](uint8_t reg) { return static_cast<uint16_t>(s.direct(reg) | s.direct(static_cast<uint8_t>(reg + 1)) << 8); };
    for (uint8_t reg : singles) v.push_back(word(reg));
    for (unsigned i = 0; i < RQ57_REG_DRNU_ENTRIES; ++i) v.push_back(word(static_cast<uint8_t>(RQ57_REG_DRNU + 2 * i)));
    return v;
}

TEST(BlockSendFaults, AFailedSendLeavesTheBlockInForceOnChipAndRecordAndReadingsAsBefore) {
    World w("distance=800");
    Account a;
    ASSERT_EQ(rq57host::bring_up(w.dev, 0, a), 0);
    // A block that ranges measurably apart: the offset and the DRNU table moved.
    uint8_t before[RQ57_CALIB_BLOCK_SIZE];
    std::memcpy(before, w.dev.calib, sizeof before);
    uint8_t other[RQ57_CALIB_BLOCK_SIZE];
    std::memcpy(other, before, sizeof other);
    auto move = [&](unsigned ofs) {
        const uint16_t v = static_cast<uint16_t>((other[ofs] | other[ofs + 1] << 8) + 600);
        other[ofs] = static_cast<uint8_t>(v);
        other[ofs + 1] = static_cast<uint8_t>(v >> 8);
    };
    move(RQ57_CALIB_OFS_OFFSET);
    for (unsigned i = 0; i < 16; ++i) move(RQ57_CALIB_OFS_DRNU + 2 * i);
    w.save();

    const std::vector<uint16_t> chip_before = chip_block(w.sensor());
    w.bus().arm(Inject::None, 0, UINT64_MAX / 2, UINT64_MAX / 2, "healthy send");
    ASSERT_EQ(rq57host::set_block(w.dev, other, sizeof other, a), 0);
    const size_t n = w.bus().log().size();
    ASSERT_NE(chip_block(w.sensor()), chip_before) << "the other block changes the chip";
    const Band other_band = band_of(take_readings(w, 10));
    w.resume();
    const Band band = band_of(take_readings(w, 10));
    ASSERT_TRUE(other_band.high < band.low || other_band.low > band.high)
        << "the other block ranges apart: " << other_band.low << ".." << other_band.high << " against " << band.low
        << ".." << band.high;

    Tally t;
    size_t mixed = 0;
    for (size_t k = 0; k < n; ++k) {
        w.resume();
        const std::string where = "block send with access " + std::to_string(k) + " failing";
        w.bus().arm(Inject::Loud, k, UINT64_MAX / 2, 100000, where);
        EXPECT_NE(rq57host::set_block(w.dev, other, sizeof other, a), 0) << where;
        EXPECT_EQ(a.step, rq57host::Step::SendBlock) << where;
        EXPECT_EQ(a.cause, rq57host::Cause::BusError) << where;
        EXPECT_EQ(a.bus_errno, kFailCode) << where;
        EXPECT_FALSE(rq57host::needs_init()) << where;
        const bool record_before = std::memcmp(w.dev.calib, before, sizeof before) == 0;
        const bool chip_as_before = chip_block(w.sensor()) == chip_before;
        mixed += !record_before || !chip_as_before;
        EXPECT_TRUE(record_before) << "the record does not name the block in force: " << where;
        EXPECT_TRUE(chip_as_before) << "the chip holds a mixed block: " << where;
        // The failed send is behind every reading: each must be right.
        judge(take_readings(w, 10), band, 0, where, t);
    }
    std::printf("block send faults: %zu fault points, %zu mixed blocks in force, %zu wrong readings after\n", n, mixed,
                t.wrong + t.late);
    EXPECT_EQ(t.wrong + t.late, 0u) << t.first_problem;
}

}  // namespace
}  // namespace rq57fault
