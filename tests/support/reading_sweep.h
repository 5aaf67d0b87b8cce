// reading_sweep.h - the single-fault sweep of readings and block sends, for
// any world that can resume one healthy prefix: the virtual sensor in process,
// or the i2c-dev emulation under the real transport.
//
// Each run fails one access of forty readings (or of a block send). Every
// reading must be within the healthy run's spread or a failed one, never a
// wrong distance, `no_target` or `saturated`, and from the second sample
// after the fault on every reading must be right. A World gives:
//   RQ57_Dev_t dev;                       the record the flows use
//   void save();                          keeps the prefix (sensor, core, host, record)
//   void resume(long fail_at);            back to it; access fail_at from now fails (-1: none)
//   size_t points(const RangingCase &);   how many fault points to spread over the accesses
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rq57/rq57.h"
#include "rq57host/host.h"

namespace rq57sweep {

using rq57host::Account;
using rq57host::CalibKind;
using rq57host::Sample;
using rq57host::SampleStatus;

constexpr int kReadings = 40;
// Readings may move by this much from the healthy run's spread: the noise a
// shifted frame sequence draws.
constexpr int kNoiseMarginMm = 3;

// Counts the accesses the host makes while it lives.
struct AccessCount {
    rq57host::ObserverScope scope;
    size_t accesses = 0;
    AccessCount() : scope(&AccessCount::observe, this) {}
    static void observe(const rq57host::BusEvent &e, void *c) {
        auto *self = static_cast<AccessCount *>(c);
        ++self->accesses;
        if (self->scope.previous_observer != nullptr) self->scope.previous_observer(e, self->scope.previous_context);
    }
};

struct Readings {
    std::vector<Sample> samples;
    std::vector<size_t> ends;  // the accesses made by the end of each reading
};

inline Readings take_readings(RQ57_Dev_t &dev, int n) {
    const AccessCount count;
    Readings r;
    for (int i = 0; i < n; ++i) {
        r.samples.push_back(rq57host::take_sample(dev));
        r.ends.push_back(count.accesses);
    }
    return r;
}

// The reading during which access `k` was made.
inline size_t reading_of(const Readings &r, size_t k) {
    for (size_t i = 0; i < r.ends.size(); ++i)
        if (k < r.ends[i]) return i;
    return r.ends.size();
}

// The healthy run's distances, widened by the noise margin.
struct Band {
    int low = 0, high = 0;
    bool holds(const Sample &s) const { return s.has_distance() && s.dist >= low && s.dist <= high; }
};

inline Band band_of(const Readings &healthy) {
    Band b{65535, 0};
    for (const Sample &s : healthy.samples) {
        EXPECT_TRUE(s.has_distance()) << "a healthy reading without a distance";
        b.low = std::min<int>(b.low, s.dist);
        b.high = std::max<int>(b.high, s.dist);
    }
    b.low -= kNoiseMarginMm;
    b.high += kNoiseMarginMm;
    return b;
}

// Fault points with a problem; readings that were wrong, and readings from
// the second sample after the fault on that were still failed.
struct Tally {
    size_t points = 0, bad_points = 0, wrong = 0, late = 0, failed = 0;
    std::string first_problem;
};

// Readings from `right_from` on must all be right.
inline void judge(const Readings &r, const Band &band, size_t right_from, const std::string &where, Tally &t) {
    ++t.points;
    const size_t problems_before = t.wrong + t.late;
    const bool needs_init = rq57host::needs_init();
    for (size_t i = 0; i < r.samples.size(); ++i) {
        const Sample &s = r.samples[i];
        const bool marked = s.status == SampleStatus::Failed;
        t.failed += marked;
        std::string problem;
        if (!marked && !band.holds(s))
            problem = std::string(rq57host::sample_status_name(s.status)) + " " + std::to_string(s.dist) + " mm";
        else if (marked && i >= right_from)
            problem = "still failed";
        if (needs_init) problem += " (needs init)";
        if (problem.empty()) continue;
        (marked ? t.late : t.wrong) += 1;
        if (t.first_problem.empty())
            t.first_problem = where + ": reading " + std::to_string(i) + " (right from reading " +
                              std::to_string(right_from) + "): " + problem + ", healthy " +
                              std::to_string(band.low + kNoiseMarginMm) + ".." + std::to_string(band.high - kNoiseMarginMm);
    }
    t.bad_points += t.wrong + t.late != problems_before;
}

// ---- ranging --------------------------------------------------------------------------------
struct RangingCase {
    const char *name;
    int mode;
    const char *scene;  // bring-up, the calibration and the readings
    std::optional<CalibKind> calibration;
    int settle = 0;     // readings of the prefix: auto-exposure finds its level
};
inline void PrintTo(const RangingCase &c, std::ostream *os) { *os << c.name; }

// After a crosstalk calibration its long exposure saturates at first.
inline const RangingCase kRanging[] = {
    {"single", 0, "distance=800", std::nullopt},
    {"continuous", 1, "distance=800", std::nullopt},
    {"single_after_drnu", 0, "distance=150", CalibKind::Drnu},
    {"continuous_after_drnu", 1, "distance=150", CalibKind::Drnu},
    {"single_after_xtalk", 0, "distance=800,xtalk=30,reflectivity=0.012", CalibKind::Xtalk, 10},
    {"continuous_after_xtalk", 1, "distance=800,xtalk=30,reflectivity=0.012", CalibKind::Xtalk, 10},
    {"single_after_steplsb", 0, "distance=800", CalibKind::Steplsb},
    {"continuous_after_steplsb", 1, "distance=800", CalibKind::Steplsb},
};

inline std::string case_name(const testing::TestParamInfo<RangingCase> &info) { return info.param.name; }

// Bring-up (and the calibration) as the prefix; then the accesses of forty
// readings failing in turn: every one, or as many as the world affords,
// spread evenly. `label` names the world in the figures.
template <class World>
void sweep_ranging(World &w, const RangingCase &c, const char *label) {
    Account a;
    ASSERT_EQ(rq57host::bring_up(w.dev, c.mode, a), 0) << rq57host::step_name(a.step);
    if (c.calibration) {
        ASSERT_EQ(rq57host::calibrate(w.dev, *c.calibration, {}, a), 0) << rq57host::cause_text(a.cause);
    }
    for (int i = 0; i < c.settle; ++i) rq57host::take_sample(w.dev);
    w.save();

    w.resume(-1);
    const Readings healthy = take_readings(w.dev, kReadings);
    const size_t n = healthy.ends.back();
    const Band band = band_of(healthy);

    Tally t;
    const size_t points = std::min(n, w.points(c));
    for (size_t p = 0; p < points; ++p) {
        const size_t k = p * n / points;
        w.resume(static_cast<long>(k));
        const Readings r = take_readings(w.dev, kReadings);
        judge(r, band, reading_of(r, k) + 2, std::string(c.name) + " with access " + std::to_string(k) + " failing", t);
    }
    std::printf("reading faults (%s): %s: %zu fault points of %zu accesses, %zu of them with a wrong or misreported reading (%zu "
                "readings) or one not right again within two samples (%zu), %zu readings marked failed\n",
                label, c.name, t.points, n, t.bad_points, t.wrong, t.late, t.failed);
    EXPECT_EQ(t.wrong, 0u) << t.first_problem;
    EXPECT_EQ(t.late, 0u) << t.first_problem;
}

// ---- block sends ----------------------------------------------------------------------------
// The calibration values the chip holds, read through the bus into a copy of the record.
inline std::vector<uint8_t> chip_block(const RQ57_Dev_t &dev) {
    RQ57_Dev_t copy = dev;
    std::memset(copy.calib, 0, sizeof copy.calib);
    EXPECT_EQ(RQ57_ReadCalibDataFromRQ57(&copy), 0) << "reading the chip's block";
    return std::vector<uint8_t>(copy.calib, copy.calib + sizeof copy.calib);
}

// A block that ranges apart from the sensor's (its offset and DRNU table moved),
// sent with every access failing in turn: the send fails, the record and the
// chip hold the block in force before, and readings are as with it.
template <class World>
void sweep_block_send(World &w, const char *label) {
    Account a;
    ASSERT_EQ(rq57host::bring_up(w.dev, 0, a), 0);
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

    w.resume(-1);
    const std::vector<uint8_t> chip_before = chip_block(w.dev);
    w.resume(-1);
    size_t n = 0;
    {
        const AccessCount count;
        ASSERT_EQ(rq57host::set_block(w.dev, other, sizeof other, a), 0);
        n = count.accesses;
    }
    ASSERT_NE(chip_block(w.dev), chip_before) << "the other block changes the chip";
    const Band other_band = band_of(take_readings(w.dev, 10));
    w.resume(-1);
    const Band band = band_of(take_readings(w.dev, 10));
    ASSERT_TRUE(other_band.high < band.low || other_band.low > band.high) << "the other block ranges apart";

    Tally t;
    size_t mixed = 0;
    for (size_t k = 0; k < n; ++k) {
        w.resume(static_cast<long>(k));
        const std::string where = std::string("block send with access ") + std::to_string(k) + " failing";
        EXPECT_NE(rq57host::set_block(w.dev, other, sizeof other, a), 0) << where;
        EXPECT_EQ(a.step, rq57host::Step::SendBlock) << where;
        EXPECT_EQ(a.cause, rq57host::Cause::BusError) << where;
        EXPECT_NE(a.bus_errno, 0) << where;
        EXPECT_FALSE(rq57host::needs_init()) << where;
        const bool record_before = std::memcmp(w.dev.calib, before, sizeof before) == 0;
        const bool chip_as_before = chip_block(w.dev) == chip_before;
        mixed += !record_before || !chip_as_before;
        EXPECT_TRUE(record_before) << "the record does not name the block in force: " << where;
        EXPECT_TRUE(chip_as_before) << "the chip holds a mixed block: " << where;
        // The failed send is behind every reading: each must be right.
        judge(take_readings(w.dev, 10), band, 0, where, t);
    }
    std::printf("block send faults (%s): %zu fault points, %zu mixed blocks in force, %zu wrong readings after\n", label,
                n, mixed, t.wrong + t.late);
    EXPECT_EQ(t.wrong + t.late, 0u) << t.first_problem;
}

}  // namespace rq57sweep
