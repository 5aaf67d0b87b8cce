// The fault campaign: every sensor operation of the core on the virtual RQ57,
// run healthy once to record its accesses, then once per access with that
// access failing, and once per flag that never rises. Every run must end
// within the virtual time its bounded waits allow; a failure whose status the
// operation reports must give a non-zero result; a failure whose status it
// drops must leave result and bus traffic exactly as a silently lost access.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "fault_ops.h"

namespace rq57fault {
namespace {

struct Point {
    size_t op;
    unsigned shard;
};

// Names the point in test listings instead of its bytes.
void PrintTo(const Point &p, std::ostream *os) { *os << operations()[p.op].name << " part " << p.shard; }

std::vector<Point> points() {
    std::vector<Point> p;
    for (size_t i = 0; i < operations().size(); ++i)
        for (unsigned s = 0; s < operations()[i].shards; ++s) {
            p.push_back(Point{i, s});
        }
    return p;
}

std::string point_name(const testing::TestParamInfo<Point> &info) {
    std::string n = case_name(operations()[info.param.op].name);
    if (operations()[info.param.op].shards > 1) n += "_part" + std::to_string(info.param.shard);
    return n;
}

struct Healthy {
    Outcome run;
    Mask reported;
};

Healthy healthy_run(const OpCase &c) {
    Healthy h;
    h.run = run_op(c, RunSpec{});
    if (c.brought_up) {
        EXPECT_EQ(h.run.bring_up, 0) << c.name << ": the host's bring-up failed at "
                                     << rq57host::step_name(h.run.bring_up_account.step);
    }
    h.reported = reported_mask(c, h.run.log);
    return h;
}

RunSpec bounded(const OpCase &c, const Healthy &h) {
    RunSpec r;
    r.bound_us = bound_us(c.budget, h.run.us);
    r.max_accesses = bound_accesses(c.budget, h.run.log.size());
    return r;
}

class AccessFaults : public testing::TestWithParam<Point> {};

TEST_P(AccessFaults, EveryAccessFailingIsReportedOrDropped) {
    const OpCase &c = operations()[GetParam().op];
    const Healthy h = healthy_run(c);
    ASSERT_FALSE(h.run.log.empty()) << c.name << " made no access";
    if (c.has_status) {
        ASSERT_EQ(h.run.status, 0) << c.name << " fails on a healthy sensor";
    }

    const size_t n = h.run.log.size();
    const size_t first = n * GetParam().shard / c.shards;
    const size_t last = n * (GetParam().shard + 1) / c.shards;
    size_t loud = 0, silent = 0, held = 0;
    for (size_t k = first; k < last; ++k) {
        RunSpec r = bounded(c, h);
        r.how = Inject::Loud;
        r.index = k;
        Outcome failed = run_op(c, r);
        ++loud;
        bool ok = true;
        if (h.reported[k]) {
            EXPECT_NE(failed.status, 0) << "failure reported as success: " << describe(c, r);
            ok = failed.status != 0;
        } else {
            r.how = Inject::Silent;
            Outcome lost = run_op(c, r);
            ++silent;
            ASSERT_LT(k, failed.log.size());
            failed.log[k].status = 0;  // the one difference the operation must not see
            EXPECT_EQ(failed.status, lost.status) << "a dropped status changed the result: " << describe(c, r);
            EXPECT_TRUE(failed.log == lost.log) << "a dropped status changed the bus traffic: " << describe(c, r);
            ok = failed.status == lost.status && failed.log == lost.log;
        }
        held += ok;
    }
    std::printf("fault matrix: %s: %zu accesses, points %zu..%zu: %zu loud + %zu silent runs, %zu of %zu held\n",
                c.name.c_str(), n, first, last, loud, silent, held, last - first);
}

INSTANTIATE_TEST_SUITE_P(Core, AccessFaults, testing::ValuesIn(points()), point_name);

class FlagFaults : public testing::TestWithParam<size_t> {};

// Counts the bounded waits of the healthy flow for the one flag.
TEST_P(FlagFaults, EveryFlagThatNeverRisesEndsInTime) {
    const OpCase &c = operations()[GetParam()];
    const Healthy h = healthy_run(c);
    size_t held = 0;
    for (Flag f : stuck_flags()) {
        RunSpec r = bounded(c, h);
        r.flag = f;
        const Outcome o = run_op(c, r);
        const auto it = c.flags.find(f);
        const Expect e = it == c.flags.end() ? Expect{} : it->second;
        bool ok = true;
        switch (e.kind) {
        case Expect::Same: ok = o.status == h.run.status; break;
        case Expect::Nonzero: ok = o.status != 0; break;
        case Expect::Exactly: ok = o.status == e.value; break;
        case Expect::Any: break;
        }
        EXPECT_TRUE(ok) << describe(c, r) << ": status " << o.status << " (healthy " << h.run.status << ")";
        held += ok;
        std::printf("flag fault: %s with %s: status %d after %llu us of %llu allowed\n", c.name.c_str(), flag_name(f).c_str(),
                    o.status, static_cast<unsigned long long>(o.us), static_cast<unsigned long long>(r.bound_us));
    }
    std::printf("fault matrix: %s x %zu flags: %zu held\n", c.name.c_str(), stuck_flags().size(), held);
}

INSTANTIATE_TEST_SUITE_P(Core, FlagFaults, testing::Range<size_t>(0, operations().size()),
                         [](const testing::TestParamInfo<size_t> &info) { return case_name(operations()[info.param].name); });

// Every flag an operation's expectations name is a Stuck fault of the sim's
// table: a renamed fault must not leave an expectation that never applies.
TEST(FaultMatrix, ExpectationsNameFaultsOfTheTable) {
    const std::vector<Flag> table = stuck_flags();
    for (const OpCase &c : operations())
        for (const auto &[flag, expect] : c.flags)
            EXPECT_NE(std::find(table.begin(), table.end(), flag), table.end())
                << c.name << " expects something of " << flag.name << ", which is no Stuck fault of the sim";
}

// The size of the whole matrix: operations x fault points.
TEST(FaultMatrix, Size) {
    size_t accesses = 0;
    for (const OpCase &c : operations()) {
        const Healthy h = healthy_run(c);
        size_t reported = 0;
        for (bool b : h.reported) reported += b;
        std::printf("fault matrix: %-28s %6zu accesses (%zu reported, %zu dropped), %zu flag faults\n", c.name.c_str(),
                    h.run.log.size(), reported, h.run.log.size() - reported, stuck_flags().size());
        accesses += h.run.log.size();
    }
    std::printf("fault matrix: %zu operations x fault points: %zu access faults + %zu flag faults = %zu runs\n",
                operations().size(), accesses, operations().size() * stuck_flags().size(),
                accesses + operations().size() * stuck_flags().size());
    EXPECT_GT(accesses, 0u);
}

// ---- the host's flows ----------------------------------------------------------
// The same campaign through the host layer, as the application runs it. Here
// no status may be dropped: every failed access fails the flow, and a failure
// never comes out as a reading, a frequency, a block or a success.

using rq57host::Account;
using rq57host::CalibKind;
using rq57host::Cause;
using rq57host::Sample;
using rq57host::SampleStatus;

// The account and the sample of the flow that ran last (the operations of the
// table return an int).
Account g_account;
Sample g_sample;

void expect_bus_failure(const Account &a, const std::string &where) {
    EXPECT_FALSE(a.ok()) << where;
    EXPECT_EQ(a.cause, Cause::BusError) << where << ": " << rq57host::step_name(a.step) << ", "
                                        << rq57host::cause_text(a.cause);
    EXPECT_EQ(a.bus_errno, kFailCode) << where;
    EXPECT_GE(a.failed_accesses, 1u) << where;
}

// Bring-up from the booted sensor as it powered on, and again on a sensor that
// was brought up before (an application restart in the same power cycle).
struct BringUpCase {
    const char *name;
    int mode;
    bool again;
};
const BringUpCase kBringUps[] = {
    {"single", 0, false}, {"continuous", 1, false}, {"continuous_again", 1, true}, {"single_again", 0, true}};
void PrintTo(const BringUpCase &c, std::ostream *os) { *os << c.name; }

class HostBringUpFaults : public testing::TestWithParam<BringUpCase> {};

TEST_P(HostBringUpFaults, EveryFailedAccessAfterTheProbeFailsItAndNoneGivesAWrongFrequency) {
    const BringUpCase &b = GetParam();
    OpCase c;
    c.name = std::string("host bring-up ") + b.name;
    c.mode = b.mode;
    c.brought_up = b.again;
    c.op = [mode = b.mode](RQ57_Dev_t &d) {
        d = RQ57_Dev_t{};  // a new process: the record starts empty
        return rq57host::bring_up(d, mode, g_account);
    };
    c.budget = {13, 3, 0};
    // After it: the frequency, and whether the sensor measures as the mode says.
    uint8_t freq = 0;
    int samples_ok = 0;
    const Inspect look = [&](RQ57_Dev_t &d, rq57sim::Sensor &) {
        freq = d.freq_mhz;
        samples_ok = 0;
        if (g_account.ok())
            for (int i = 0; i < 3; ++i) samples_ok += rq57host::take_sample(d).status == SampleStatus::Ok;
    };
    const Healthy h = healthy_run(c);
    const Outcome healthy = run_op(c, RunSpec{}, look);
    ASSERT_EQ(healthy.status, 0) << rq57host::step_name(g_account.step);
    ASSERT_EQ(freq, 24);
    EXPECT_EQ(samples_ok, 3) << "the sensor does not range after " << c.name;

    size_t probes = 0;
    for (size_t k = 0; k < h.run.log.size(); ++k) {
        RunSpec r = bounded(c, h);
        r.how = Inject::Loud;
        r.index = k;
        const Outcome o = run_op(c, r, look);
        const std::string where = describe(c, r);
        EXPECT_TRUE(freq == 0 || freq == 24) << where << ": frequency " << int(freq);
        if (is_read(h.run.log[k], RQ57_REG_BOOT_STATUS)) {
            // A booting sensor may not answer yet: the probe reads again.
            ++probes;
            EXPECT_EQ(o.status, 0) << where;
            EXPECT_EQ(samples_ok, 3) << where;
            continue;
        }
        EXPECT_EQ(o.status, -1) << "failure reported as success: " << where;
        expect_bus_failure(g_account, where);
    }
    EXPECT_EQ(probes, 1u) << "a booted sensor answers the first probe";
    std::printf("host fault matrix: %s: %zu accesses, each failing once\n", c.name.c_str(), h.run.log.size());
}

INSTANTIATE_TEST_SUITE_P(Host, HostBringUpFaults, testing::ValuesIn(kBringUps),
                         [](const testing::TestParamInfo<BringUpCase> &info) { return std::string(info.param.name); });

// One sample, the first after bring-up (auto-exposure captures a gray value
// and moves the exposure) and one of a settled stream.
struct SampleCase {
    const char *name;
    int mode;
    int before;  // samples taken first
};
const SampleCase kSamples[] = {
    {"single_first", 0, 0}, {"continuous_first", 1, 0}, {"single_settled", 0, 40}, {"continuous_settled", 1, 40}};
void PrintTo(const SampleCase &c, std::ostream *os) { *os << c.name; }

class HostSampleFaults : public testing::TestWithParam<SampleCase> {};

TEST_P(HostSampleFaults, AFailedAccessIsNeverADistance) {
    const SampleCase &sc = GetParam();
    OpCase c;
    c.name = std::string("host sample ") + sc.name;
    c.mode = sc.mode;
    uint16_t exposure_before = 0;
    c.setup = [n = sc.before, &exposure_before](RQ57_Dev_t &d) {
        for (int i = 0; i < n; ++i) rq57host::take_sample(d);
        exposure_before = d.exp3d_us;
    };
    c.op = [](RQ57_Dev_t &d) {
        g_sample = rq57host::take_sample(d);
        return g_sample.has_distance() ? 0 : -1;
    };
    c.budget = {4, 0, 0};
    const Healthy h = healthy_run(c);
    ASSERT_EQ(h.run.status, 0) << "no distance on a healthy sensor";
    const Sample good = g_sample;
    // The sample is read once the clear of buffer-valid after the amplitude is
    // out; what follows is auto-exposure's.
    const Log &a = h.run.log;
    const auto amp = find_first(a, 0, [](const Access &x) { return is_read(x, RQ57_REG_AMP); });
    ASSERT_TRUE(amp.has_value());
    const auto read_end = find_first(a, *amp, [](const Access &x) { return is_write(x, RQ57_REG_MEAS_STATUS); });
    ASSERT_TRUE(read_end.has_value());

    size_t failed = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        RunSpec r = bounded(c, h);
        r.how = Inject::Loud;
        r.index = k;
        run_op(c, r);
        const std::string where = describe(c, r);
        const Sample &s = g_sample;
        if (k <= *read_end) {
            ++failed;
            EXPECT_EQ(s.status, SampleStatus::Failed) << where;
            EXPECT_EQ(s.dist, RQ57_DIST_NO_TARGET) << where;
            EXPECT_EQ(s.amp, 0) << where;
            EXPECT_EQ(s.exp_us, exposure_before) << "auto-exposure ran on a failed sample: " << where;
            EXPECT_EQ(s.account.step, rq57host::Step::Sample) << where;
        } else {
            // Auto-exposure failed after a good reading: the reading stands.
            EXPECT_EQ(s.status, good.status) << where;
            EXPECT_EQ(s.dist, good.dist) << where;
            EXPECT_EQ(s.amp, good.amp) << where;
            EXPECT_EQ(s.account.step, rq57host::Step::AutoExposure) << where;
        }
        expect_bus_failure(s.account, where);
    }
    // A flag that never rises: no distance, or the very sample of the healthy run.
    for (Flag f : stuck_flags()) {
        RunSpec r = bounded(c, h);
        r.flag = f;
        run_op(c, r);
        const Sample &s = g_sample;
        if (s.status == SampleStatus::Failed) {
            EXPECT_EQ(s.dist, RQ57_DIST_NO_TARGET) << describe(c, r);
            EXPECT_EQ(s.amp, 0) << describe(c, r);
            EXPECT_FALSE(s.account.ok()) << describe(c, r);
        } else {
            EXPECT_EQ(s.dist, good.dist) << "a reading that is not the sensor's: " << describe(c, r);
        }
    }
    std::printf("host fault matrix: %s: %zu accesses, %zu in the reading, %zu in auto-exposure\n", c.name.c_str(),
                a.size(), failed, a.size() - failed);
}

INSTANTIATE_TEST_SUITE_P(Host, HostSampleFaults, testing::ValuesIn(kSamples),
                         [](const testing::TestParamInfo<SampleCase> &info) { return std::string(info.param.name); });

// The calibrations, each beside the core operation of the table that it runs.
struct CalibPoint {
    CalibKind kind;
    const char *op;
    unsigned shard;
};
void PrintTo(const CalibPoint &p, std::ostream *os) { *os << rq57host::calib_name(p.kind) << " part " << p.shard; }

std::vector<CalibPoint> calib_points() {
    const std::pair<CalibKind, const char *> kinds[] = {
        {CalibKind::Drnu, kDrnuCalibration}, {CalibKind::Xtalk, kXtalkCalibration}, {CalibKind::Steplsb, kSteplsbCalibration}};
    std::vector<CalibPoint> p;
    for (const auto &[kind, op] : kinds)
        for (unsigned s = 0; s < op_named(op).shards; ++s) p.push_back(CalibPoint{kind, op, s});
    return p;
}

// What the sensor ranges at a given exposure (auto-exposure off meanwhile:
// uncorrected crosstalk moves the distance with the exposure): the mean of
// ten samples; a large figure when none had a distance.
double ranged_mm(RQ57_Dev_t &d, uint16_t exposure_us) {
    RQ57_SetAeFlag(&d, 0);
    EXPECT_EQ(RQ57_Set3dExp(&d, exposure_us), 0);
    double sum = 0;
    int valid = 0;
    for (int i = 0; i < 12; ++i) {
        const Sample s = rq57host::take_sample(d);
        if (i >= 2 && s.has_distance()) sum += s.dist, ++valid;
    }
    RQ57_SetAeFlag(&d, 1);
    return valid ? sum / valid : 1e9;
}

class HostCalibrationFaults : public testing::TestWithParam<CalibPoint> {};

// A failed access fails the calibration; the block and the range mode are put
// back, on the chip too, and the sensor ranges as before.
TEST_P(HostCalibrationFaults, EveryFailedAccessFailsItAndPutsTheSensorBack) {
    const CalibPoint &p = GetParam();
    OpCase c = op_named(p.op);
    c.name = std::string("host calibrate ") + rq57host::calib_name(p.kind);
    // The host refuses a crosstalk value from saturated samples: a target dark
    // enough for 12000 us.
    if (p.kind == CalibKind::Xtalk) c.scene += ",reflectivity=0.012";
    c.op = [kind = p.kind](RQ57_Dev_t &d) { return rq57host::calibrate(d, kind, {}, g_account); };
    uint8_t before[RQ57_CALIB_BLOCK_SIZE] = {};
    uint8_t range_mode = 0;
    double before_mm = 0, after_mm = 0;
    uint16_t exposure = 0;
    c.setup = [&](RQ57_Dev_t &d) {
        exposure = d.exp3d_us;
        before_mm = ranged_mm(d, exposure);
        std::memcpy(before, d.calib, sizeof before);
        range_mode = d.range_mode;
    };
    std::string problems;
    const Inspect look = [&](RQ57_Dev_t &d, rq57sim::Sensor &sensor) {
        problems.clear();
        if (std::memcmp(before, d.calib, sizeof before) != 0) problems += " block not put back;";
        if (d.range_mode != range_mode || sensor.direct(RQ57_REG_RANGE_MODE) != range_mode)
            problems += " range mode not put back;";
        const uint8_t regs[] = {RQ57_REG_STEPLSB, RQ57_REG_TEMP_CALIB, RQ57_REG_TOF_BAD, RQ57_REG_OFFSET, RQ57_REG_AMP_TH,
                                RQ57_REG_BOX_LEN, RQ57_REG_TEMP_COE};
        for (unsigned f = 0; f < std::size(regs); ++f) {
            const unsigned v = sensor.direct(regs[f]) | unsigned{sensor.direct(static_cast<uint8_t>(regs[f] + 1))} << 8u;
            if (v != (before[2 * f] | unsigned{before[2 * f + 1]} << 8u)) problems += " chip field " + std::to_string(f) + ";";
        }
        after_mm = ranged_mm(d, exposure);
    };
    const Healthy h = healthy_run(c);
    ASSERT_EQ(h.run.status, 0) << rq57host::cause_text(g_account.cause);
    const size_t n = h.run.log.size();
    const size_t first = n * p.shard / c.shards, last = n * (p.shard + 1) / c.shards;
    for (size_t k = first; k < last; ++k) {
        RunSpec r = bounded(c, h);
        r.how = Inject::Loud;
        r.index = k;
        const Outcome o = run_op(c, r, look);
        const std::string where = describe(c, r);
        EXPECT_NE(o.status, 0) << "failure reported as success: " << where;
        expect_bus_failure(g_account, where);
        EXPECT_EQ(problems, "") << where;
        EXPECT_LT(std::fabs(after_mm - before_mm), 3.0)
            << "the sensor does not range as before: " << after_mm << " mm, before " << before_mm << " mm, " << where;
    }
    std::printf("host fault matrix: %s: %zu accesses, points %zu..%zu\n", c.name.c_str(), n, first, last);
}

INSTANTIATE_TEST_SUITE_P(Host, HostCalibrationFaults, testing::ValuesIn(calib_points()),
                         [](const testing::TestParamInfo<CalibPoint> &info) {
                             return case_name(std::string(rq57host::calib_name(info.param.kind)) + "_part" +
                                              std::to_string(info.param.shard));
                         });

}  // namespace
}  // namespace rq57fault
