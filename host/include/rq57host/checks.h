// checks.h - the calibrations as a person or a station runs them: the set-up
// checked before, the result verified after, the block checked before it is
// sent, and the factory sequence of all three.
//
// The rule behind every tolerance: a calibration's set-up may move later
// readings of any target from 100 to 4000 mm by at most max(1 % of the
// distance, 10 mm). How far a misplaced target moves later readings, and how
// far the sensor reads a well placed target off before the calibration, were
// measured on the virtual sensor (scripts/calibration-figures, written up in
// docs/calibration.md); the constants in checks.cpp are those measurements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rq57host/host.h"

namespace rq57host {

// ---- tolerances ---------------------------------------------------------------------
struct Tolerance {
    double allowed_mm;        // misplacement that keeps later readings within the rule
    double reading_error_mm;  // how far the sensor may read a well placed target off now
    double check_mm;          // a set-up read further than this from its distance is refused
    double verify_mm;         // after the calibration the target reads within this
    // check_mm + reading_error_mm <= allowed_mm: every set-up that breaks the
    // rule is refused. When false the sensor's own error is too large for that,
    // and a check that passes proves less (the report says how much less).
    bool keeps_rule;
};
// For a calibration at target_mm (0: the kind's default) on the sensor as it is
// now: the DRNU correction on or off, a crosstalk value in force or not, the
// box length of the block in force.
Tolerance calib_tolerance(const RQ57_Dev_t &dev, CalibKind kind, uint32_t target_mm);

// ---- measuring the target -------------------------------------------------------------
struct Measurement {
    uint32_t samples = 0;        // counted samples
    uint32_t with_distance = 0;  // of those, samples with a distance
    double mean_mm = 0.0;        // of the samples with a distance
    double spread_mm = 0.0;      // their standard deviation
    bool ranged() const { return with_distance != 0; }
};
// Auto-exposure settles over kSettleSamples, then kMeasureSamples are counted.
constexpr uint32_t kSettleSamples = 5;
constexpr uint32_t kMeasureSamples = 15;
// 0, or the failed sample's status (account says why).
int measure_target(RQ57_Dev_t &dev, Measurement &m, Account &account);
// The target as the set-up check of `kind` measures it: measure_target, but
// for crosstalk kMeasureSamples pairs of raw samples at the calibration's
// 12000 us in sample modes 0 and 1, each pair giving the target's distance
// without the cover glass's pull; the exposure and sample mode go back to what
// the host set (put back after a failed access).
int measure_setup(RQ57_Dev_t &dev, CalibKind kind, Measurement &m, Account &account);

// ---- a checked calibration ----------------------------------------------------------
enum class Verdict : uint8_t {
    NotRun,
    Passed,
    Refused,    // the set-up or the result breaks the tolerance
    Unchecked,  // the check could not be made (what: SetupCheck::unchecked)
};
const char *verdict_name(Verdict verdict);  // "not run", "passed", ...

struct SetupCheck {
    Verdict verdict = Verdict::NotRun;
    Measurement seen;  // the target before the calibration
    // What could not be checked, in words: why the verdict is Unchecked, or
    // what a pass leaves open when the sensor's own error is too large for the
    // rule (Tolerance::keeps_rule false); null otherwise.
    const char *unchecked = nullptr;
};

struct Verification {
    Verdict verdict = Verdict::NotRun;
    // The target with the old block in force, read as `after` reads it: the
    // set-up check's measurement, but for crosstalk, whose check measures
    // without the correction, a measure_target of its own.
    Measurement before;
    Measurement after;           // the target with the new block in force
    double error_mm = 0.0;       // after.mean_mm - the target's distance
    double old_error_mm = 0.0;   // the same of `before`
    bool worse = false;          // the new block reads the target worse than the old one
};

struct CalibReport {
    CalibKind kind = CalibKind::Drnu;
    uint32_t target_mm = 0;
    Tolerance tolerance{};
    SetupCheck check;
    Verification verify;
};

struct CheckedOptions {
    uint32_t target_mm = 0;  // 0: the kind's default
    bool check = true;       // false: a set-up that cannot be checked goes on (--no-check)
    const volatile int *abandon = nullptr;  // as CalibOptions::abandon
    // The calibration's progress (as CalibOptions::progress).
    ProgressObserver progress = nullptr;
    // Told the set-up check's verdict when the calibration goes on after it.
    void (*checked)(const CalibReport &report, void *context) = nullptr;
    void *context = nullptr;  // for progress and checked
};

// The argument, the set-up (the target measured and compared with its
// distance), the calibration, then the new block measured against the old:
// a new block that reads the target worse than the old one, or misses its
// distance by more than the tolerance, is refused and the old block goes back
// to the sensor. A set-up that breaks the tolerance is refused before any
// calibration. 0 when the new block is in force; otherwise the account says
// why: TargetMismatch (refused set-up), SetupUnchecked (needs check=false),
// VerifyFailed (the old block is in force again), or what the calibration said.
int calibrate_checked(RQ57_Dev_t &dev, CalibKind kind, const CheckedOptions &options, CalibReport &report,
                      Account &account);

// ---- the block's plausibility -----------------------------------------------------------
// The first field of a block that no calibration on a sensor at freq_mhz can
// produce, with why; field is null when the block is plausible.
struct BlockProblem {
    const char *field = nullptr;  // "Steplsb", "drnu[3]", ...
    uint32_t value = 0;
    const char *why = nullptr;    // "no calibration makes a step LSB more than 25 % off 1875"
    bool ok() const { return field == nullptr; }
};
BlockProblem check_block(const uint8_t *block, uint8_t freq_mhz);
// A stored 96-byte block handed to the sensor (set_block) when it is plausible
// or `force` is set; else -1 with ImplausibleBlock, no bus traffic, `problem`
// naming the field.
int send_stored_block(RQ57_Dev_t &dev, const uint8_t *block, bool force, BlockProblem &problem, Account &account);

// ---- the factory sequence ---------------------------------------------------------------
struct FactoryStep {
    CalibKind kind;
    uint32_t target_mm;
    const char *target;     // "grey (about 50 %) target", "dark (about 1 %) target"
    double reflectivity;    // the target's reflectivity, for a virtual station
};
constexpr size_t kFactorySteps = 3;
// DRNU at box_mm (0: 150), crosstalk at 800 mm, step-LSB at step_mm (0: 800).
void factory_steps(uint32_t box_mm, uint32_t step_mm, FactoryStep (&steps)[kFactorySteps]);

struct FactoryOptions {
    uint32_t box_mm = 0;
    uint32_t step_mm = 0;
    bool check = true;
    const volatile int *abandon = nullptr;
    // Given to each step's CheckedOptions with `context` (`place` is told the
    // step first).
    ProgressObserver progress = nullptr;
    void (*checked)(const CalibReport &report, void *context) = nullptr;
    // Puts the target where the step needs it (asks a person, or moves a
    // station's target); false stops the sequence (Interrupted).
    bool (*place)(const FactoryStep &step, size_t index, void *context) = nullptr;
    // Told after each step, passed or not.
    void (*done)(const FactoryStep &step, size_t index, const CalibReport &report, int status,
                 const Account &account, void *context) = nullptr;
    void *context = nullptr;
};
struct FactoryReport {
    CalibReport steps[kFactorySteps];
    size_t passed = 0;  // steps that passed, in order
};
// DRNU, crosstalk and step-LSB in that order, each checked and verified. 0 when
// all three passed (the block in force is the factory block); otherwise the
// block from before the sequence is sent back and the account tells the step's
// failure.
int factory(RQ57_Dev_t &dev, const FactoryOptions &options, FactoryReport &report, Account &account);

}  // namespace rq57host
