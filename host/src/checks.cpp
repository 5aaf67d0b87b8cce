// checks.cpp - a calibration between a check of its set-up and a verification
// of its result, with the tolerances both use.
//
// A set-up misplaced by m mm moves later readings by s(D) at distance D; the
// rule allows max(1 % of D, 10 mm) for D from 100 to 4000 mm. Measured on the
// virtual sensor (scripts/calibration-figures):
//   DRNU      s(D) = -m at every distance: the box is where the sensor reads
//             the box length, so allowed = 10 mm.
//   step-LSB  s(D) = -m (D - b) / (S - b) around the box b, the readings'
//             scale made to fit the target distance S; allowed is the smallest
//             rule(D) (S - b) / |D - b| (6.7 mm at 800 mm with a 150 mm box).
//   crosstalk s(D) grows with the exposure of the later target: a dark (10 %)
//             target at 4000 mm moves 2 to 5 mm per mm; allowed = 8 mm.
//             Its target is measured as the calibration measures it (see
//             measure_xtalk_target), where the cover glass cannot pull it.
// Before the calibration the sensor reads a well placed target off by up to
// reading_error_mm (also measured): a check that refuses readings further off
// than check_mm = allowed - reading_error refuses every set-up that breaks
// the rule and passes every set-up placed within check_mm - reading_error.
#include <cmath>
#include <cstring>

#include "rq57/rq57_regs.h"
#include "rq57host/checks.h"
#include "watch.h"

namespace rq57host {
namespace {

constexpr double kRuleFraction = 0.01;
constexpr double kRuleFloorMm = 10.0;
constexpr uint32_t kRuleNearMm = 100;
constexpr uint32_t kRuleFarMm = 4000;

constexpr double kDrnuAllowedMm = 10.0;
// The chip's own DRNU correction on: the worst error measured at the box over
// 0..60 degC, reflectivity 0.2..1 and cover-glass crosstalk 0..50 was 0.9 mm.
constexpr double kDrnuErrorOnMm = 2.0;
// Off (Steplsb 0): the chip's raw offset, 42.6 mm at 150 mm on the virtual sensor.
constexpr double kDrnuErrorOffMm = 45.0;
constexpr double kDrnuVerifyMm = 3.0;

constexpr double kXtalkAllowedMm = 8.0;
// How far the set-up measurement reads a well placed 1 % target off, over
// cover glass 0..200, 0..60 degC, before and after DRNU (bench/calibration_sweep).
constexpr double kXtalkErrorMm = 2.0;
constexpr double kXtalkVerifyMm = 3.0;
// The crosstalk calibration's fixed 3D exposure, then half of it (see
// measure_xtalk_target).
constexpr uint16_t kXtalkExposuresUs[] = {12000, 6000};
constexpr double kTurn = 6.283185307179586;  // one period of phase, in radians
constexpr uint32_t kDiscardPauseMs = 5;       // the calibration's wait after a discarded sample

// After DRNU the sensor reads 800 mm 2.5 mm short, 1200 mm 4.1 mm, 2000 mm
// 5.0 mm and 4000 mm 8.8 mm (cover glass uncorrected): 3 mm up to 1000 mm,
// then 0.3 % of the distance beyond.
constexpr double kStepErrorMm = 3.0;
constexpr double kStepErrorKneeMm = 1000.0;
constexpr double kStepErrorFraction = 0.003;
// The core's step-LSB loop stops within freq_mhz raw units (5 mm), and a
// reading is whole millimetres.
constexpr double kStepVerifyMm = 6.0;

double rule_mm(double distance_mm) {
    const double pct = kRuleFraction * distance_mm;
    return pct > kRuleFloorMm ? pct : kRuleFloorMm;
}

uint16_t block_u16(const RQ57_Dev_t &dev, size_t offset) {
    return static_cast<uint16_t>(dev.calib[offset] | dev.calib[offset + 1] << 8);
}

// The box length of the block in force, in mm: the point step-LSB scales around.
double box_mm(const RQ57_Dev_t &dev) {
    const uint16_t raw = block_u16(dev, RQ57_CALIB_OFS_BOXLEN);
    return raw != 0 && dev.freq_mhz != 0 ? raw * 5.0 / dev.freq_mhz : 150.0;
}

double step_allowed_mm(double target_mm, double box) {
    double allowed = 1e9;
    for (uint32_t d = kRuleNearMm; d <= kRuleFarMm; d += 10) {
        const double lever = std::fabs(d - box);
        if (lever < 1.0) continue;
        const double a = rule_mm(d) * std::fabs(target_mm - box) / lever;
        if (a < allowed) allowed = a;
    }
    return allowed;
}

Tolerance tolerance_of(double allowed, double error, double verify) {
    Tolerance t{};
    t.allowed_mm = allowed;
    t.reading_error_mm = error;
    t.keeps_rule = allowed >= 2.0 * error;
    // Never below the sensor's own error: a well placed target must pass.
    t.check_mm = t.keeps_rule ? allowed - error : error;
    t.verify_mm = verify;
    return t;
}

double standard_error(const Measurement &m) {
    return m.with_distance > 1 ? m.spread_mm / std::sqrt(static_cast<double>(m.with_distance)) : 0.0;
}

// The mean and spread of a measurement's distances.
struct Tally {
    double sum = 0.0, squares = 0.0;
    void add(Measurement &m, double mm) {
        ++m.with_distance;
        sum += mm;
        squares += mm * mm;
    }
    void finish(Measurement &m) const {
        if (m.with_distance == 0) return;
        const double n = m.with_distance;
        m.mean_mm = sum / n;
        const double var = squares / n - m.mean_mm * m.mean_mm;
        m.spread_mm = var > 0.0 ? std::sqrt(var) : 0.0;
    }
};

}  // namespace

const char *verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::NotRun: return "not run";
    case Verdict::Passed: return "passed";
    case Verdict::Refused: return "refused";
    case Verdict::Unchecked: return "unchecked";
    }
    return "?";
}

Tolerance calib_tolerance(const RQ57_Dev_t &dev, CalibKind kind, uint32_t target_mm) {
    const double mm = calib_target_mm(kind, target_mm);
    const bool drnu_on = block_u16(dev, RQ57_CALIB_OFS_STEPLSB) != 0;
    switch (kind) {
    case CalibKind::Drnu:
        return tolerance_of(kDrnuAllowedMm, drnu_on ? kDrnuErrorOnMm : kDrnuErrorOffMm, kDrnuVerifyMm);
    case CalibKind::Xtalk: return tolerance_of(kXtalkAllowedMm, kXtalkErrorMm, kXtalkVerifyMm);
    case CalibKind::Steplsb: {
        const double beyond = mm > kStepErrorKneeMm ? mm - kStepErrorKneeMm : 0.0;
        const double error = drnu_on ? kStepErrorMm + kStepErrorFraction * beyond : kDrnuErrorOffMm;
        const double verify = kStepVerifyMm > error ? kStepVerifyMm : error;
        return tolerance_of(step_allowed_mm(mm, box_mm(dev)), error, verify);
    }
    }
    return Tolerance{};
}

int measure_target(RQ57_Dev_t &dev, Measurement &m, Account &account) {
    m = Measurement{};
    Tally tally;
    for (uint32_t i = 0; i < kSettleSamples + kMeasureSamples; ++i) {
        const Sample s = take_sample(dev);
        // Any failure counts, one in auto-exposure too: it is named, never
        // taken for a sample without a distance.
        if (!s.account.ok()) {
            record(account, Step::TargetCheck, s.account.cause, s.account.status, mark_bus());
            account.bus_errno = s.account.bus_errno;
            account.failed_accesses += s.account.failed_accesses;
            return s.account.status != 0 ? s.account.status : -1;
        }
        if (i < kSettleSamples) continue;
        ++m.samples;
        if (s.has_distance()) tally.add(m, s.dist);
    }
    tally.finish(m);
    return 0;
}

namespace {

struct Phasor {
    double x = 0.0, y = 0.0;
};

// Raw phase distance and amplitude as a phasor (one period is a full turn).
Phasor phasor_of(const RQ57_RangingData_t &s) {
    const double angle = kTurn * s.dist / RQ57_PHASE_PERIOD;
    return Phasor{s.amp * std::cos(angle), s.amp * std::sin(angle)};
}

bool has_phase(const RQ57_RangingData_t &s) { return s.dist < RQ57_PHASE_PERIOD; }

// kMeasureSamples raw samples in sample mode 0, then as many in mode 1.
using Pairs = RQ57_RangingData_t[2][kMeasureSamples];

bool take_pairs(RQ57_Dev_t &dev, uint16_t exposure_us, Pairs &samples, Account &account) {
    auto step = [&](auto run) { return run_step(account, Step::TargetCheck, run); };
    const uint16_t discarded = calib_descriptor(CalibKind::Xtalk).discarded;
    if (!step([&] { return RQ57_Set3dExp(&dev, exposure_us); })) return false;
    for (uint8_t mode = 0; mode < 2; ++mode) {
        if (!step([&] { return RQ57_SetSampleMode(&dev, mode); })) return false;
        for (uint32_t i = 0; i < discarded + kMeasureSamples; ++i) {
            RQ57_RangingData_t s = {RQ57_DIST_NO_TARGET, 0};
            if (!step([&] { return RQ57_GetRangingData(&dev, &s); })) return false;
            if (i < discarded)
                RQ57_Delay1ms(kDiscardPauseMs);
            else
                samples[mode][i - discarded] = s;
        }
    }
    return true;
}

// The target's distance from each pair of which both samples have a phase.
void target_of_pairs(const RQ57_Dev_t &dev, const Pairs &samples, Measurement &m) {
    m = Measurement{};
    Tally tally;
    for (uint32_t i = 0; i < kMeasureSamples; ++i) {
        ++m.samples;
        const RQ57_RangingData_t &s0 = samples[0][i], &s1 = samples[1][i];
        if (!has_phase(s0) || !has_phase(s1)) continue;
        const Phasor p0 = phasor_of(s0), p1 = phasor_of(s1);
        double angle = std::atan2(p1.y - p0.y, p1.x - p0.x);
        if (angle < 0.0) angle += kTurn;
        tally.add(m, angle / kTurn * RQ57_PHASE_PERIOD * 5.0 / dev.freq_mhz);
    }
    tally.finish(m);
}

// The crosstalk target as its calibration sees it: raw samples at the
// calibration's fixed exposure, no auto-exposure, no correction. The cover
// glass adds a phasor set by the exposure alone, in either sample mode (the
// correction removes K E / 12000 in both), while sample mode 1 collects more
// of the target's light: the difference of the two modes' phasors is the
// target's alone, wherever auto-exposure left the sensor and however strong
// the cover glass. Each pair of samples gives one distance. Where most pairs
// have none, half the exposure is tried: sample mode 1 saturates a target
// brighter than about 1.5 % at 12000 us, and the difference holds at any
// exposure. The exposure and the sample mode go back to what the host set;
// after a failed access they are put back as after a failed calibration.
int measure_xtalk_target(RQ57_Dev_t &dev, Measurement &m, Account &account) {
    m = Measurement{};
    if (const int s = put_back(dev, account)) return s;
    const uint16_t saved_exposure = dev.exp3d_us;
    const uint8_t saved_sample_mode = dev.low_sample_mode;
    Pairs samples = {};
    bool ok = true;
    for (uint16_t exposure : kXtalkExposuresUs) {
        ok = take_pairs(dev, exposure, samples, account);
        if (!ok) break;
        target_of_pairs(dev, samples, m);
        if (2 * m.with_distance >= m.samples) break;
    }
    auto step = [&](auto run) { return run_step(account, Step::TargetCheck, run); };
    ok = ok && step([&] { return RQ57_SetSampleMode(&dev, saved_sample_mode); }) &&
         step([&] { return RQ57_Set3dExp(&dev, saved_exposure); });
    if (ok) return 0;
    m = Measurement{};
    dev.exp3d_us = saved_exposure;
    dev.low_sample_mode = saved_sample_mode;
    keeper_doubt(false);
    put_back(dev, account);
    return account.status != 0 ? account.status : -1;
}

}  // namespace

int measure_setup(RQ57_Dev_t &dev, CalibKind kind, Measurement &m, Account &account) {
    return kind == CalibKind::Xtalk ? measure_xtalk_target(dev, m, account) : measure_target(dev, m, account);
}

namespace {

// The set-up: 0 to go on, else the account says why not.
int check_setup(RQ57_Dev_t &dev, CalibKind kind, const CheckedOptions &options, CalibReport &r, Account &account) {
    SetupCheck &c = r.check;
    if (const int st = measure_setup(dev, kind, c.seen, account); st != 0) return st;
    const double mm = r.target_mm;
    const double off = c.seen.mean_mm - mm;
    const Tolerance &t = r.tolerance;
    if (!c.seen.ranged()) {
        c.verdict = Verdict::Unchecked;
        c.unchecked = kind == CalibKind::Xtalk
                          ? "where the target stands: it gave no distance at 12000 us in one of the sample modes "
                            "(too dark to range, or saturated: a target much brighter than 1 % saturates)"
                          : "where the target stands: it gave no distance (too dark to range, or saturated)";
    } else if (std::fabs(off) > t.check_mm) {
        c.verdict = Verdict::Refused;
    } else if (!t.keeps_rule) {
        // Checked as closely as the sensor's own error allows; the note says
        // what that leaves open.
        c.verdict = Verdict::Passed;
        c.unchecked = kind == CalibKind::Steplsb
                          ? "a misplacement as small as the rule needs at this distance: the sensor's own error is "
                            "larger (a step-LSB target further from the box is checked more closely)"
                          : "a misplacement as small as the rule needs: with the DRNU correction off the sensor "
                            "reads tens of millimetres off";
    } else {
        c.verdict = Verdict::Passed;
    }
    const int seen = c.seen.ranged() ? static_cast<int>(std::lround(c.seen.mean_mm)) : -1;
    if (c.verdict == Verdict::Refused) {
        record(account, Step::TargetCheck, Cause::TargetMismatch, -1, mark_bus(), seen);
        return -1;
    }
    if (c.verdict == Verdict::Unchecked && options.check) {
        record(account, Step::TargetCheck, Cause::SetupUnchecked, -1, mark_bus(), seen);
        return -1;
    }
    return 0;
}

// The flow was asked to stop: whatever it measured or made is thrown away,
// and the chip goes back to the old block and the state the host set.
int abandoned(RQ57_Dev_t &dev, const uint8_t *old_block, Account &account) {
    account = Account{};
    record(account, Step::Calibration, Cause::Interrupted, -1, mark_bus());
    std::memcpy(dev.calib, old_block, sizeof dev.calib);
    keeper_doubt(true);
    put_back(dev, account);
    return -1;
}

// The new block against the old one: 0 to keep it.
int verify_result(RQ57_Dev_t &dev, CalibReport &r, Account &account) {
    Verification &v = r.verify;
    if (const int st = measure_target(dev, v.after, account); st != 0) {
        account.step = Step::Verification;
        return st;
    }
    const Measurement &before = v.before;
    v.error_mm = v.after.mean_mm - r.target_mm;
    v.old_error_mm = before.mean_mm - r.target_mm;
    if (v.after.ranged() && before.ranged()) {
        // Worse by more than the two means' noise and a millimetre of rounding.
        const double se = std::sqrt(standard_error(before) * standard_error(before) +
                                    standard_error(v.after) * standard_error(v.after));
        v.worse = std::fabs(v.error_mm) > std::fabs(v.old_error_mm) + 1.0 + 2.0 * se;
    }
    const bool off = !v.after.ranged() || std::fabs(v.error_mm) > r.tolerance.verify_mm;
    v.verdict = off || v.worse ? Verdict::Refused : Verdict::Passed;
    if (v.verdict == Verdict::Passed) return 0;
    record(account, Step::Verification, Cause::VerifyFailed, -1, mark_bus(),
           v.after.ranged() ? static_cast<int>(std::lround(v.after.mean_mm)) : -1);
    return -1;
}

}  // namespace

int calibrate_checked(RQ57_Dev_t &dev, CalibKind kind, const CheckedOptions &options, CalibReport &report,
                      Account &account) {
    account = Account{};
    report = CalibReport{};
    report.kind = kind;
    report.target_mm = calib_target_mm(kind, options.target_mm);
    if (const int st = check_target_arg(dev, kind, report.target_mm, account); st != 0) return st;
    report.tolerance = calib_tolerance(dev, kind, report.target_mm);
    // A stop asked for at any step (the set-up check, the run, the
    // verification) ends the whole flow with the old block in force.
    const StopScope stop(options.abandon);
    uint8_t old_block[sizeof dev.calib];
    std::memcpy(old_block, dev.calib, sizeof old_block);
    const int checked = check_setup(dev, kind, options, report, account);
    if (stop_requested()) return abandoned(dev, old_block, account);
    if (checked != 0) return checked;
    if (options.checked != nullptr) options.checked(report, options.context);
    // The crosstalk check reads no block: the old block's reading is taken
    // as the verification takes the new one's.
    report.verify.before = report.check.seen;
    if (kind == CalibKind::Xtalk) {
        const int measured = measure_target(dev, report.verify.before, account);
        if (stop_requested()) return abandoned(dev, old_block, account);
        if (measured != 0) return measured;
    }

    CalibOptions run;
    run.target_mm = report.target_mm;
    run.abandon = options.abandon;
    run.progress = options.progress;
    run.progress_context = options.context;
    if (const int st = calibrate(dev, kind, run, account); st != 0 || !account.ok()) return st != 0 ? st : -1;

    Account verify;
    const int verified = verify_result(dev, report, verify);
    if (stop_requested()) return abandoned(dev, old_block, account);
    if (verified == 0) return 0;
    // The old block goes back; a failed send leaves the account with it.
    Account back;
    set_block(dev, old_block, sizeof old_block, back);
    account = verify;
    account.failed_accesses += back.failed_accesses;
    if (!back.ok()) account.bus_errno = back.bus_errno;
    return -1;
}

}  // namespace rq57host
