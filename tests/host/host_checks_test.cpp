// host_checks_test.cpp - calibrations between a check of their set-up and a
// verification of their result, the block's plausibility, and the factory
// sequence, on the virtual sensor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host_world.h"
#include "rq57/rq57_regs.h"
#include "rq57host/checks.h"

namespace {

using rq57host::Account;
using rq57host::CalibKind;
using rq57host::CalibReport;
using rq57host::Cause;
using rq57host::Verdict;
using Block = std::vector<uint8_t>;

// Copies the block the driver holds in memory. To learn what the chip holds, read_block has to be
// called first, as the tests on restoring do.
Block block_of(const RQ57_Dev_t &dev) { return Block(dev.calib, dev.calib + sizeof dev.calib); }

// Stores the low byte first whatever the host's byte order, and the tests below read table entries
// back the same way.
void put_u16(Block &b, size_t offset, uint16_t v) {
    b[offset] = static_cast<uint8_t>(v);
    b[offset + 1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(Block &b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, sizeof v); }

// A simulated sensor that is already brought up, with helpers to move its target and to measure
// and calibrate. The constructor uses EXPECT because the fatal ASSERT macros return from the
// function and cannot be used in one.
struct Bench {
    rq57test::HostWorld w;
    explicit Bench(const std::string &scene) : w(scene) {
        Account a;
        EXPECT_EQ(w.bring_up(0, a), 0) << rq57host::cause_text(a.cause);
    }
    // Changes the live scene, so the next reading already sees the new target without another
    // bring-up.
    void place(double mm, double reflectivity) {
        w.sensor.scene().distance_mm = mm;
        w.sensor.scene().reflectivity = reflectivity;
    }
    rq57host::Measurement measure() {
        rq57host::Measurement m;
        Account a;
        EXPECT_EQ(rq57host::measure_target(w.dev, m, a), 0) << rq57host::cause_text(a.cause);
        return m;
    }
    // Takes over the caller's options except the distance, which target_mm replaces; 0 leaves the
    // choice to the kind's default. The result is handed back unchecked because many callers
    // expect a refusal.
    int calibrate(CalibKind kind, uint32_t target_mm, CalibReport &r, Account &a,
                  const rq57host::CheckedOptions &base = {}) {
        rq57host::CheckedOptions o = base;
        o.target_mm = target_mm;
        return rq57host::calibrate_checked(w.dev, kind, o, r, a);
    }
    // A crosstalk value in force, from a well placed 1 % target.
    void calibrate_xtalk_first() {
        // Leaves the target standing at 800 mm with 1 % reflectivity, so a caller that wants it
        // elsewhere must place it afterwards.
        place(800, 0.01);
        CalibReport r;
        Account a;
        ASSERT_EQ(calibrate(CalibKind::Xtalk, 0, r, a), 0) << rq57host::cause_text(a.cause);
    }
};

// ---- the set-up ---------------------------------------------------------------------

struct Misplaced {
    CalibKind kind;
    uint32_t target_mm;  // the calibration's distance
    double at_mm;        // where the target stands
    double reflectivity;
    bool xtalk_first;    // a crosstalk value is in force before
    Cause cause;
};

TEST(HostSetupCheck, MisplacedTargetIsRefusedBeforeTheCalibrationRuns) {
    const Misplaced cases[] = {
        // Measured on both sides, with or without a crosstalk value in force;
        // a 2 % target this near, which saturates at 12000 us in sample mode
        // 1, at half the exposure.
        {CalibKind::Xtalk, 800, 600, 0.02, false, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 650, 0.02, false, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 700, 0.02, true, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 780, 0.02, false, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 600, 0.01, false, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 700, 0.01, true, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 780, 0.01, false, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 780, 0.01, true, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 790, 0.01, false, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 810, 0.01, false, Cause::TargetMismatch},
        {CalibKind::Xtalk, 800, 820, 0.01, false, Cause::TargetMismatch},
        {CalibKind::Steplsb, 800, 700, 0.5, false, Cause::TargetMismatch},
        {CalibKind::Steplsb, 800, 900, 0.5, false, Cause::TargetMismatch},
        {CalibKind::Drnu, 150, 170, 0.5, false, Cause::TargetMismatch},
        {CalibKind::Drnu, 150, 135, 0.5, false, Cause::TargetMismatch},
    };
    for (const Misplaced &c : cases) {
        SCOPED_TRACE(std::string(rq57host::calib_name(c.kind)) + " at " + std::to_string(c.at_mm) +
                     (c.xtalk_first ? " after crosstalk" : ""));
        Bench b("distance=800,reflectivity=0.5,xtalk=10");
        if (c.xtalk_first) b.calibrate_xtalk_first();
        b.place(c.at_mm, c.reflectivity);
        const Block before = block_of(b.w.dev);
        CalibReport r;
        Account a;
        EXPECT_NE(b.calibrate(c.kind, c.target_mm, r, a), 0);
        EXPECT_EQ(a.cause, c.cause) << rq57host::cause_text(a.cause);
        EXPECT_EQ(a.step, rq57host::Step::TargetCheck);
        EXPECT_EQ(r.check.verdict, c.cause == Cause::SetupUnchecked ? Verdict::Unchecked : Verdict::Refused);
        EXPECT_EQ(r.verify.verdict, Verdict::NotRun);
        EXPECT_EQ(block_of(b.w.dev), before);
        EXPECT_TRUE(r.check.seen.ranged());
        if (c.cause == Cause::TargetMismatch) {
            EXPECT_NEAR(a.detail, c.at_mm, 3.0) << "the reading it refused";
        }
    }
}

TEST(HostSetupCheck, UncheckableCrosstalkGoesOnOnlyWhenAsked) {
    // A white target saturates at either exposure in either sample mode.
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "checked" : "--no-check");
        Bench b("distance=800,reflectivity=1.0");
        const Block before = block_of(b.w.dev);
        CalibReport r;
        Account a;
        rq57host::CheckedOptions o;
        o.check = check;
        EXPECT_NE(b.calibrate(CalibKind::Xtalk, 0, r, a, o), 0);
        EXPECT_EQ(r.check.verdict, Verdict::Unchecked);
        ASSERT_NE(r.check.unchecked, nullptr);
        // Checked, it stops there; otherwise the calibration runs and finds
        // no distance itself.
        EXPECT_EQ(a.step, check ? rq57host::Step::TargetCheck : rq57host::Step::Calibration);
        EXPECT_EQ(a.cause, check ? Cause::SetupUnchecked : Cause::NoDistance);
        EXPECT_EQ(block_of(b.w.dev), before);
    }
}

// The exposure and sample mode the chip holds are the ones the host set.
void expect_chip_as_set(rq57test::HostWorld &w) {
    const rq57sim::Sensor &chip = w.sensor;
    EXPECT_FALSE(rq57host::sensor_in_doubt());
    EXPECT_EQ(chip.direct(RQ57_REG_EXP3D) | chip.direct(RQ57_REG_EXP3D + 1) << 8, w.dev.exp3d_us);
    const uint32_t periods = chip.tof(RQ57_TOF_EXP3D_0) | chip.tof(RQ57_TOF_EXP3D_1) << 8 |
                             chip.tof(RQ57_TOF_EXP3D_2) << 16;
    EXPECT_EQ(periods, uint32_t{w.dev.exp3d_us} * w.dev.freq_mhz);
    EXPECT_EQ(chip.tof(RQ57_TOF_SAMPLE_0D), w.dev.low_sample_mode ? 0x18 : 0x28) << "sample mode";
}

// Wherever auto-exposure settled (grey targets first leave it at the
// ceiling in sample mode 0, where the cover glass pulls a dark target
// hardest), the crosstalk target is found where it stands, whatever the
// cover glass, and the chip is left at the exposure the host set.
TEST(HostSetupCheck, CrosstalkTargetIsFoundWhereverAutoExposureSettled) {
    struct Case {
        double cover_glass;
        double at_mm;
        Cause cause;  // None: it passes and calibrates
    } cases[] = {
        {10, 800, Cause::None},          {200, 800, Cause::None},
        {10, 796, Cause::None},          {10, 804, Cause::None},
        {10, 785, Cause::TargetMismatch}, {10, 815, Cause::TargetMismatch},
        {200, 780, Cause::TargetMismatch}, {200, 820, Cause::TargetMismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("cover glass " + std::to_string(c.cover_glass) + ", target at " + std::to_string(c.at_mm));
        Bench b("xtalk=" + std::to_string(c.cover_glass) + ",seed=3");
        for (double mm : {300.0, 1500.0, 2500.0}) {
            b.place(mm, 0.5);
            b.measure();
        }
        b.place(c.at_mm, 0.01);
        const uint16_t exposure = b.w.dev.exp3d_us;
        const uint8_t sample_mode = b.w.dev.low_sample_mode;
        CalibReport r;
        Account a;
        const int st = b.calibrate(CalibKind::Xtalk, 0, r, a);
        EXPECT_NEAR(r.check.seen.mean_mm, c.at_mm, 3.0) << "where it stands, not where the cover glass pulls it";
        if (c.cause == Cause::None) {
            EXPECT_EQ(st, 0) << rq57host::cause_text(a.cause);
            EXPECT_EQ(r.check.verdict, Verdict::Passed);
            EXPECT_EQ(r.verify.verdict, Verdict::Passed);
        } else {
            EXPECT_NE(st, 0);
            EXPECT_EQ(a.cause, c.cause) << rq57host::cause_text(a.cause);
            EXPECT_EQ(b.w.dev.exp3d_us, exposure);
            EXPECT_EQ(b.w.dev.low_sample_mode, sample_mode);
        }
        expect_chip_as_set(b.w);
    }
}

// A target that stands where its calibration wants it; the scene text sets both distance and
// reflectivity. The last test of the file uses the same type.
struct Placed {
    CalibKind kind;
    uint32_t target_mm;
    const char *scene;
};

// Some targets stand a few millimetres off, at 155 or 146 for a calibration at 150, to show that
// the check allows small errors of placing.
TEST(HostSetupCheck, WellPlacedTargetPassesAndTheResultIsVerified) {
    const Placed cases[] = {
        {CalibKind::Drnu, 150, "distance=150,reflectivity=0.5"},
        {CalibKind::Drnu, 150, "distance=155,reflectivity=0.5"},
        {CalibKind::Drnu, 150, "distance=146,reflectivity=0.2"},
        {CalibKind::Drnu, 200, "distance=200,reflectivity=0.5"},
        {CalibKind::Xtalk, 800, "distance=800,reflectivity=0.01"},
        {CalibKind::Xtalk, 800, "distance=800,reflectivity=0.01,xtalk=10"},
        {CalibKind::Steplsb, 800, "distance=800,reflectivity=0.5"},
        {CalibKind::Steplsb, 1200, "distance=1200,reflectivity=0.5"},
    };
    for (const Placed &c : cases) {
        SCOPED_TRACE(std::string(rq57host::calib_name(c.kind)) + " " + c.scene);
        Bench b(c.scene);
        CalibReport r;
        Account a;
        ASSERT_EQ(b.calibrate(c.kind, c.target_mm, r, a), 0) << rq57host::cause_text(a.cause) << " " << a.detail;
        EXPECT_EQ(r.check.verdict, Verdict::Passed);
        EXPECT_EQ(r.verify.verdict, Verdict::Passed);
        EXPECT_FALSE(r.verify.worse);
        EXPECT_LE(std::fabs(r.verify.error_mm), r.tolerance.verify_mm);
        // The block in force reads the target at the calibration's distance.
        const rq57host::Measurement m = b.measure();
        // The reading is compared with the calibration's distance and not with where the target
        // stands: a box calibrated at 155 mm as 150 should now read about 150. Twice the spread is
        // added for the noise of this one measurement.
        EXPECT_NEAR(m.mean_mm, c.target_mm, r.tolerance.verify_mm + 2 * m.spread_mm);
    }
}

// ---- the verification ---------------------------------------------------------------

// Moves the target once the set-up check has passed, and back when the
// calibration finishes: the calibration measures a misplaced target the check
// never saw, and the verification finds the result.
struct Mover {
    // Points into the bench's own scene, so the bench must outlive the calibration that uses this.
    rq57sim::Scene *scene;
    double during_mm, after_mm;
    // Runs between the set-up check and the calibration, the one moment at which a move escapes
    // the check.
    static void checked(const CalibReport &, void *context) {
        auto &m = *static_cast<Mover *>(context);
        m.scene->distance_mm = m.during_mm;
    }
    static void progress(const rq57host::CalibProgress &p, void *context) {
        auto &m = *static_cast<Mover *>(context);
        // The target has to be back before the verification measures, and Finishing is the last
        // phase of the sweep.
        if (p.phase == rq57host::CalibProgress::Phase::Finishing) m.scene->distance_mm = m.after_mm;
    }
};

TEST(HostVerification, WorseBlockIsRefusedAndTheOldOneStaysInForce) {
    Bench b("distance=150,reflectivity=0.5");
    const Block old = block_of(b.w.dev);
    // The check sees 150 mm, the calibration 175 mm and the verification 150 mm again.
    Mover mover{&b.w.sensor.scene(), 175, 150};
    rq57host::CheckedOptions o;
    o.checked = Mover::checked;
    o.progress = Mover::progress;
    o.context = &mover;
    CalibReport r;
    Account a;
    EXPECT_NE(b.calibrate(CalibKind::Drnu, 150, r, a, o), 0);
    EXPECT_EQ(a.cause, Cause::VerifyFailed) << rq57host::cause_text(a.cause);
    EXPECT_EQ(a.step, rq57host::Step::Verification);
    EXPECT_EQ(r.check.verdict, Verdict::Passed);
    EXPECT_EQ(r.verify.verdict, Verdict::Refused);
    EXPECT_TRUE(r.verify.worse);
    // The target 25 mm too far away is taken for 150 mm, so readings come out about 25 mm short
    // and the true 150 reads near 125. The limit of -15 leaves room for noise.
    EXPECT_LT(r.verify.error_mm, -15.0) << "the box reads the 175 mm it was calibrated at as 150";
    EXPECT_EQ(block_of(b.w.dev), old);
    // The chip holds the old block again: the box reads as before.
    const rq57host::Measurement m = b.measure();
    // Measured with the target at 150 mm again, so it should agree with the reading the check took
    // under the old block.
    EXPECT_NEAR(m.mean_mm, r.check.seen.mean_mm, 3.0);
    Account read;
    // Fetches the block from the chip into the driver's copy, so the comparison below is about the
    // chip and not about memory that was merely put back.
    ASSERT_EQ(rq57host::read_block(b.w.dev, read), 0);
    EXPECT_EQ(block_of(b.w.dev), old);
}

// ---- the block's plausibility ---------------------------------------------------------

struct Field {
    const char *field;  // null: plausible
    // A plain function pointer is enough because the edits capture nothing; each one changes a
    // copy of the good block.
    void (*edit)(Block &);
};

// Starts from a block that a real calibration made and spoils it one field at a time, so the field
// named in the answer must be the one that was edited.
TEST(HostBlockPlausibility, EachImplausibleFieldIsNamedAndItsLimitsPass) {
    Bench b("distance=150");
    CalibReport r;
    Account a;
    ASSERT_EQ(b.calibrate(CalibKind::Drnu, 150, r, a), 0);
    const Block good = block_of(b.w.dev);
    const uint8_t mhz = b.w.dev.freq_mhz;
    // If the starting block were already refused, every case below would report that field instead
    // of its own.
    ASSERT_TRUE(rq57host::check_block(good.data(), mhz).ok()) << rq57host::check_block(good.data(), mhz).field;

    // Limits are tried from both sides where the cases come in pairs: AmpTh 799 passes and 800
    // does not, ct_calib_amp 50 passes and 51 does not. Table entries are two bytes wide, so
    // offset 6 is drnu[3], and giving it the value of drnu[2] shows that the table must not repeat
    // a value. TempCoe is limited to 2 * 78 * 24 = 3744, so 3745 is refused.
    const Field cases[] = {
        // 1875 +- 25 %: 1406.25 .. 2343.75.
        {"Steplsb", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_STEPLSB, 1406); }},
        {nullptr, [](Block &k) { put_u16(k, RQ57_CALIB_OFS_STEPLSB, 1407); }},
        {nullptr, [](Block &k) { put_u16(k, RQ57_CALIB_OFS_STEPLSB, 2343); }},
        {"Steplsb", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_STEPLSB, 2344); }},
        {"TofBad", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_TOFBAD, 0xFFFF); }},
        {"AmpTh", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_AMPTH, 800); }},
        {nullptr, [](Block &k) { put_u16(k, RQ57_CALIB_OFS_AMPTH, 799); }},
        {"ct_calib_dist", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_CT_DIST, 30000); }},
        {nullptr, [](Block &k) { put_u16(k, RQ57_CALIB_OFS_CT_DIST, 0xFFFF); }},
        {"ct_calib_amp", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_CT_AMP, 51); }},
        {nullptr, [](Block &k) { put_u16(k, RQ57_CALIB_OFS_CT_AMP, 50); }},
        {"drnu[3]", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_DRNU + 6, k[RQ57_CALIB_OFS_DRNU + 4] | k[RQ57_CALIB_OFS_DRNU + 5] << 8); }},
        {"drnu[15]", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_DRNU + 30, 0); }},
        {"offset", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_OFFSET, (k[RQ57_CALIB_OFS_DRNU] | k[RQ57_CALIB_OFS_DRNU + 1] << 8) + 1); }},
        {"calib_box_len", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_BOXLEN, 10); }},
        {"calib_box_len", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_BOXLEN, 30000); }},
        {"TempCoe", [](Block &k) { put_u16(k, RQ57_CALIB_OFS_TEMPCOE, 2 * 78 * 24 + 1); }},
        {nullptr, [](Block &k) { put_u16(k, RQ57_CALIB_OFS_TEMPCOE, 2 * 78 * 24); }},
        {"xt_amp_val", [](Block &k) { put_u32(k, RQ57_CALIB_OFS_XT_AMP_VAL, 0xFFFFFFFFu); }},
        // With the DRNU correction off the table is not used.
        {nullptr, [](Block &k) {
             // Zero here passes although 1406 is refused, and the offset and the table entry
             // spoiled below must then be ignored as well.
             put_u16(k, RQ57_CALIB_OFS_STEPLSB, 0);
             put_u16(k, RQ57_CALIB_OFS_OFFSET, 1);
             put_u16(k, RQ57_CALIB_OFS_DRNU + 6, 0);
         }},
    };
    // The TempCoe limit contains the clock as a factor, so another frequency would move the
    // boundary away from the numbers used above.
    ASSERT_EQ(mhz, 24) << "the TempCoe cases are for 24 MHz";
    for (const Field &c : cases) {
        Block k = good;
        c.edit(k);
        const rq57host::BlockProblem p = rq57host::check_block(k.data(), mhz);
        if (c.field == nullptr) {
            EXPECT_TRUE(p.ok()) << p.field;
        } else {
            // Fatal, because without a problem there is no field name to compare.
            ASSERT_FALSE(p.ok()) << c.field;
            EXPECT_STREQ(p.field, c.field);
            EXPECT_NE(p.why, nullptr);
        }
    }
}

// Sends the same bytes twice, first unforced and then forced, and counts bus accesses to prove
// that the first attempt stopped before reaching the chip.
TEST(HostBlockPlausibility, GarbageIsNotSentUnlessForced) {
    Bench b("distance=800");
    Block garbage(sizeof b.w.dev.calib);
    // A fixed pattern and not random bytes, so the first field found wrong is the same in every
    // run.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
    const Block before = block_of(b.w.dev);
    const uint64_t accesses = b.w.accesses();
    rq57host::BlockProblem p;
    Account a;
    EXPECT_NE(rq57host::send_stored_block(b.w.dev, garbage.data(), false, p, a), 0);
    EXPECT_EQ(a.cause, Cause::ImplausibleBlock);
    ASSERT_FALSE(p.ok());
    EXPECT_STREQ(p.field, "Steplsb");
    EXPECT_EQ(b.w.accesses(), accesses) << "nothing on the bus";
    EXPECT_EQ(block_of(b.w.dev), before);

    EXPECT_EQ(rq57host::send_stored_block(b.w.dev, garbage.data(), true, p, a), 0) << rq57host::cause_text(a.cause);
    EXPECT_TRUE(a.ok());
    EXPECT_STREQ(p.field, "Steplsb") << "still named when forced";
    // Once forced, the block becomes the one in the driver's copy too, implausible or not.
    EXPECT_EQ(block_of(b.w.dev), garbage);
    EXPECT_GT(b.w.accesses(), accesses);
}

// ---- the factory sequence ---------------------------------------------------------------

struct Station {
    rq57sim::Sensor *sensor;
    static bool place(const rq57host::FactoryStep &step, size_t index, void *context) {
        // Stands in for the person at the station: before a step it moves the simulated target,
        // using the step's index to pick the place from the scene text and the step's own distance
        // and reflectivity.
        rq57sim::place_station_target(static_cast<Station *>(context)->sensor->scene(), index, step.target_mm,
                                      step.reflectivity);
        return true;
    }
};

// The station is a local that the options point to, which holds because the factory call ends
// before this function returns.
int run_factory(Bench &b, rq57host::FactoryReport &report, Account &a) {
    Station station{&b.w.sensor};
    rq57host::FactoryOptions o;
    o.place = Station::place;
    o.context = &station;
    return rq57host::factory(b.w.dev, o, report, a);
}

TEST(HostFactory, StationPlacingEachTargetPassesAllThreeSteps) {
    for (const char *scene : {"station=150:800/0.01:800", "station=150:800/0.01:800,xtalk=10", ""}) {
        SCOPED_TRACE(scene);
        Bench b(scene);
        const Block before = block_of(b.w.dev);
        rq57host::FactoryReport report;
        Account a;
        ASSERT_EQ(run_factory(b, report, a), 0) << rq57host::cause_text(a.cause) << " at step " << report.passed + 1 << ": " << a.detail;
        EXPECT_EQ(report.passed, rq57host::kFactorySteps);
        // The order is part of what is tested: the crosstalk step comes before Steplsb, and all
        // three results must be verified.
        const CalibKind order[] = {CalibKind::Drnu, CalibKind::Xtalk, CalibKind::Steplsb};
        for (size_t i = 0; i < rq57host::kFactorySteps; ++i) {
            EXPECT_EQ(report.steps[i].kind, order[i]);
            EXPECT_EQ(report.steps[i].verify.verdict, Verdict::Passed) << i;
        }
        const Block after = block_of(b.w.dev);
        EXPECT_NE(after, before);
        uint32_t xt;
        // Copied out byte by byte because the field's place in the byte vector need not be aligned
        // for a 32-bit read.
        std::memcpy(&xt, after.data() + RQ57_CALIB_OFS_XT_AMP_VAL, sizeof xt);
        EXPECT_NE(xt, 0u) << "the crosstalk step's value is in the block";
        EXPECT_TRUE(rq57host::check_block(after.data(), b.w.dev.freq_mhz).ok());
    }
}

TEST(HostFactory, FailingStepPutsTheBlockFromBeforeBack) {
    struct Case {
        const char *scene;
        size_t passed;
        Cause cause;
    } cases[] = {
        {"station=170:800/0.01:800", 0, Cause::TargetMismatch},
        {"station=150:780/0.01:800", 1, Cause::TargetMismatch},
        {"station=150:800/0.01:700", 2, Cause::TargetMismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scene);
        Bench b(c.scene);
        const Block before = block_of(b.w.dev);
        rq57host::FactoryReport report;
        Account a;
        EXPECT_NE(run_factory(b, report, a), 0);
        EXPECT_EQ(report.passed, c.passed);
        EXPECT_EQ(a.cause, c.cause) << rq57host::cause_text(a.cause);
        EXPECT_EQ(block_of(b.w.dev), before);
        // The chip holds it too.
        Account read;
        ASSERT_EQ(rq57host::read_block(b.w.dev, read), 0);
        EXPECT_EQ(block_of(b.w.dev), before);
    }
}

// ---- later readings -------------------------------------------------------------------

// A successful calibration makes no mean reading from 100 to 4000 mm worse
// than before it by more than twice the readings' spread.
TEST(HostCalibrationEffect, NoDistanceReadsWorseAfterASuccessfulCalibration) {
    const Placed cases[] = {
        {CalibKind::Drnu, 150, "distance=150,reflectivity=0.5"},
        {CalibKind::Xtalk, 800, "distance=800,reflectivity=0.01"},
        {CalibKind::Steplsb, 800, "distance=800,reflectivity=0.5"},
    };
    const double distances[] = {100, 400, 1000, 2000, 4000};
    for (const Placed &c : cases) {
        SCOPED_TRACE(c.scene);
        Bench b(c.scene);
        // Remembered because the measurements before the calibration move the target away from the
        // place the calibration needs.
        const double at = b.w.sensor.scene().distance_mm, refl = b.w.sensor.scene().reflectivity;
        std::vector<rq57host::Measurement> before;
        for (double d : distances) {
            b.place(d, 0.5);
            before.push_back(b.measure());
        }
        // Without this the target would still stand at 4000 mm from the loop above and the set-up
        // check would refuse it.
        b.place(at, refl);
        CalibReport r;
        Account a;
        ASSERT_EQ(b.calibrate(c.kind, c.target_mm, r, a), 0) << rq57host::cause_text(a.cause) << " " << a.detail;
        for (size_t i = 0; i < std::size(distances); ++i) {
            b.place(distances[i], 0.5);
            const rq57host::Measurement m = b.measure();
            // A mean says nothing if no distance was measured, so both measurements must have
            // ranged before they are compared.
            ASSERT_TRUE(m.ranged() && before[i].ranged()) << distances[i];
            // The larger of the two spreads is used, so a noisy measurement on either side widens
            // the allowance.
            const double spread = std::max(m.spread_mm, before[i].spread_mm);
            // Compares errors and not readings. If 1000 mm read 1004 before and the larger spread
            // is 3, the new error may be up to 4 + 2 * 3 = 10 mm, in either direction.
            EXPECT_LE(std::fabs(m.mean_mm - distances[i]),
                      std::fabs(before[i].mean_mm - distances[i]) + 2.0 * spread)
                << distances[i] << " mm: " << before[i].mean_mm << " -> " << m.mean_mm;
        }
    }
}

// ---- a stop request ----------------------------------------------------------------

// Sets the stop flag at the n-th access the host makes.
struct StopAt {
    uint64_t at;
    uint64_t seen = 0;
    volatile int stop = 0;
    static void observe(const rq57host::BusEvent &, void *c) {
        auto *self = static_cast<StopAt *>(c);
        if (++self->seen == self->at) self->stop = 1;
    }
};

// The reading once auto-exposure has settled on the target.
rq57host::Sample settled_sample(RQ57_Dev_t &dev) {
    for (int i = 0; i < 7; ++i) rq57host::take_sample(dev);
    return rq57host::take_sample(dev);
}

// Wherever the stop comes (the set-up check, the run, the verification), the
// flow says it was interrupted, the old block is in force on the chip and in
// the record, and the sensor ranges and calibrates as before.
TEST(HostCheckedCalibrationStop, AStopAnywhereKeepsTheOldBlock) {
    const Placed cases[] = {
        {CalibKind::Drnu, 150, "distance=150,reflectivity=0.5"},
        {CalibKind::Xtalk, 800, "distance=800,reflectivity=0.01"},
        {CalibKind::Steplsb, 800, "distance=800,reflectivity=0.5"},
    };
    for (const Placed &c : cases) {
        uint64_t total = 0;
        int reference_mm = 0;  // the old block's reading
        {
            rq57test::reset_core_state();  // each run from the same start
            Bench b(c.scene);
            const rq57host::Sample s = settled_sample(b.w.dev);
            ASSERT_TRUE(s.has_distance()) << c.scene;
            reference_mm = s.dist;
            StopAt count{0};
            const rq57host::ObserverScope scope(&StopAt::observe, &count);
            CalibReport r;
            Account a;
            ASSERT_EQ(b.calibrate(c.kind, c.target_mm, r, a), 0) << c.scene;
            total = count.seen;
        }
        // Every 61st access, shorter than a DCS frame's reads, and densely the
        // last few hundred: the verification.
        std::vector<uint64_t> points;
        for (uint64_t at = 1; at < total; at += 61) points.push_back(at);
        for (uint64_t back = 1; back <= 400 && back < total; back += 7) points.push_back(total - back);
        for (const uint64_t at : points) {
            SCOPED_TRACE(std::string(c.scene) + ": stop at access " + std::to_string(at) + " of " +
                         std::to_string(total));
            rq57test::reset_core_state();  // each run from the same start
            Bench b(c.scene);
            settled_sample(b.w.dev);  // as in the run that counted the accesses
            const Block before = block_of(b.w.dev);
            const uint16_t steplsb = static_cast<uint16_t>(b.w.sensor.direct(RQ57_REG_STEPLSB) |
                                                           b.w.sensor.direct(RQ57_REG_STEPLSB + 1) << 8);
            StopAt stop{at};
            rq57host::CheckedOptions o;
            o.abandon = &stop.stop;
            CalibReport r;
            Account a;
            int status = 0;
            {
                const rq57host::ObserverScope scope(&StopAt::observe, &stop);
                status = b.calibrate(c.kind, c.target_mm, r, a, o);
            }
            EXPECT_EQ(stop.stop, 1);
            EXPECT_NE(status, 0);
            EXPECT_EQ(a.cause, Cause::Interrupted);
            EXPECT_EQ(block_of(b.w.dev), before);
            EXPECT_EQ(b.w.sensor.direct(RQ57_REG_STEPLSB) | b.w.sensor.direct(RQ57_REG_STEPLSB + 1) << 8, steplsb);
            EXPECT_FALSE(rq57host::needs_init());
            const rq57host::Sample s = settled_sample(b.w.dev);
            EXPECT_TRUE(s.has_distance() && std::abs(s.dist - reference_mm) <= 10) << s.dist << " against " << reference_mm;
            // And the calibration, run again, goes through.
            CalibReport again;
            EXPECT_EQ(b.calibrate(c.kind, c.target_mm, again, a), 0) << rq57host::cause_text(a.cause);
        }
    }
}

}  // namespace
