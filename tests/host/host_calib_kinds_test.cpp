// host_calib_kinds_test.cpp - the calibration kinds' table, and the progress
// the host reads off a run's bus traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_world.h"

namespace {

using rq57host::CalibKind;
using rq57host::CalibProgress;
using Phase = rq57host::CalibProgress::Phase;

// The pointer comparison shows that lookup by name returns the very row that lookup by kind does,
// not an equal copy. Names match exactly: upper case, a trailing blank, an empty name and null all
// find nothing.
TEST(HostCalibKinds, EachKindHasOneRowFoundByItsName) {
    for (CalibKind kind : {CalibKind::Drnu, CalibKind::Xtalk, CalibKind::Steplsb}) {
        const rq57host::CalibDescriptor &d = rq57host::calib_descriptor(kind);
        EXPECT_EQ(d.kind, kind);
        EXPECT_EQ(rq57host::find_calib(d.name), &d) << d.name;
        EXPECT_NE(d.run, nullptr) << d.name;
        // A kind has a function to set its length exactly when its distance is not fixed.
        EXPECT_EQ(d.set_length == nullptr, d.fixed_target) << d.name;
    }
    for (const char *name : {"", "DRNU", "drnu ", "x"}) EXPECT_EQ(rq57host::find_calib(name), nullptr) << name;
    EXPECT_EQ(rq57host::find_calib(nullptr), nullptr);
}

// Asking for 0 selects the kind's default, 150 mm for Drnu and 800 mm for Steplsb. Xtalk is fixed,
// so asking for 500 still gives 800.
TEST(HostCalibKinds, TargetDistanceIsTheAskedOneUnlessFixed) {
    struct Case {
        CalibKind kind;
        uint32_t asked, expected;
    } cases[] = {
        {CalibKind::Drnu, 0, 150},    {CalibKind::Drnu, 200, 200},      {CalibKind::Steplsb, 0, 800},
        {CalibKind::Steplsb, 1200, 1200}, {CalibKind::Xtalk, 0, 800}, {CalibKind::Xtalk, 500, 800},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rq57host::calib_target_mm(c.kind, c.asked), c.expected) << rq57host::calib_name(c.kind) << c.asked;
}

// Keeps a copy of every report in order, so a whole run can be judged after it has ended. The
// callback is static and finds its recorder through the context pointer.
struct Recorder {
    std::vector<CalibProgress> seen;
    static void record(const CalibProgress &p, void *context) { static_cast<Recorder *>(context)->seen.push_back(p); }
};

// Brings the device up first, as the calibration needs it, then records one run. The recorder is
// local, which is enough because the reports arrive before calibrate returns.
std::vector<CalibProgress> progress_of(CalibKind kind, const char *scene) {
    rq57test::HostWorld w(scene);
    rq57host::Account a;
    EXPECT_EQ(w.bring_up(0, a), 0);
    Recorder r;
    rq57host::CalibOptions o;
    o.progress = Recorder::record;
    o.progress_context = &r;
    EXPECT_EQ(rq57host::calibrate(w.dev, kind, o, a), 0) << rq57host::calib_name(kind);
    return r.seen;
}

// Stages change with what a display shows, and the fraction only grows.
void expect_steady(const std::vector<CalibProgress> &seen) {
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].fraction, seen[i - 1].fraction) << i;
        const bool moved = seen[i].phase != seen[i - 1].phase || seen[i].step != seen[i - 1].step ||
                           seen[i].sample != seen[i - 1].sample || seen[i].restarts != seen[i - 1].restarts;
        if (moved) {
            EXPECT_NE(seen[i].stage, seen[i - 1].stage) << i;
        }
    }
    EXPECT_LE(seen.back().fraction, 1.0);
}

TEST(HostCalibProgress, DrnuPreparesSweepsSixteenStepsAndFinishes) {
    const std::vector<CalibProgress> seen = progress_of(CalibKind::Drnu, "distance=150");
    expect_steady(seen);
    EXPECT_EQ(seen.front().phase, Phase::Preparing);
    EXPECT_EQ(seen.back().phase, Phase::Finishing);
    EXPECT_DOUBLE_EQ(seen.back().fraction, 1.0);
    std::vector<unsigned> steps;
    // Successive reports of the same step collapse into one entry, while a step returned to later
    // would be added again. Sixteen entries equal to 0 to 15 therefore mean one pass in order.
    for (const CalibProgress &p : seen)
        if (p.phase == Phase::Sweeping && (steps.empty() || steps.back() != p.step)) steps.push_back(p.step);
    ASSERT_EQ(steps.size(), 16u);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(steps[i], i);
}

// One report per sample, counted from 1, so the twelfth report carries sample 12 and fraction 1.
TEST(HostCalibProgress, CrosstalkCountsItsTwelveSamples) {
    const std::vector<CalibProgress> seen = progress_of(CalibKind::Xtalk, "distance=800,reflectivity=0.02");
    expect_steady(seen);
    ASSERT_EQ(seen.size(), 12u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].phase, Phase::Sampling);
        EXPECT_EQ(seen[i].sample, i + 1);
    }
    EXPECT_DOUBLE_EQ(seen.back().fraction, 1.0);
}

// The first d.warmup reports are warm-up and the rest are rounds. The total is bounded on both
// sides and not fixed, so a run may end before using all steps times samples.
TEST(HostCalibProgress, StepLsbWarmsUpThenGoesRoundByRound) {
    const std::vector<CalibProgress> seen = progress_of(CalibKind::Steplsb, "distance=800");
    expect_steady(seen);
    const auto &d = rq57host::calib_descriptor(CalibKind::Steplsb);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].phase, i < d.warmup ? Phase::WarmingUp : Phase::Round) << i;
    EXPECT_GT(seen.size(), size_t{d.warmup});
    EXPECT_LE(seen.size(), size_t{d.warmup} + d.steps * d.samples);
    // Steps count from zero, so the last one stays below d.steps.
    EXPECT_LT(seen.back().step, d.steps);
}

}  // namespace
