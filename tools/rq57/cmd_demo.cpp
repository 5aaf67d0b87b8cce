// cmd_demo.cpp - the whole driver at work on the virtual RQ57, for a newcomer:
// bring-up, a target moving through the scene while readings stream, then
// the factory calibration with progress and the ranging error before and
// after it. Virtual time only: it takes a fraction of a second of wall time.
#include <cmath>
#include <cstdio>
#include <vector>

#include "command.h"
#include "commands.h"
#include "failure.h"
#include "output.h"
#include "status_text.h"

namespace rq57tool {
namespace {

// Where the calibrations want the target, and how it must look.
constexpr double kBoxMm = 150.0;            // DRNU calibration box
constexpr double kXtalkMm = 800.0;          // crosstalk calibration target
constexpr double kXtalkReflectivity = 0.01; // dark: 12000 us must not saturate
constexpr double kStepMm = 800.0;           // step-LSB calibration target

// With 25 readings there are 24 steps of (2000 - 200) / 24 = 75 mm. The interpolation in
// moving_target divides by kMoveReadings - 1, so the count has to be at least 2.
constexpr double kMoveFromMm = 200.0;
constexpr double kMoveToMm = 2000.0;
constexpr unsigned kMoveReadings = 25;

// The order matters: error_table fills its rows in this order and print_table labels row i with
// kTableMm[i].
constexpr double kTableMm[] = {150, 300, 500, 800, 1200, 1600, 2000, 2500};
constexpr unsigned kSettleReadings = 5;  // auto-exposure finds the new target first
constexpr unsigned kTableReadings = 30;

// The error is signed, measured minus true, so a positive mean reads too far. It is NAN when the
// run gave no distance to average.
struct ErrorStats {
    double mean_error;
    double stddev;
    uint64_t missing;
};

void heading(const char *title) { std::printf("\n== %s\n\n", title); }

// Speed is set to zero along with the distance, so the target holds its place while virtual time
// passes during the readings.
void place_target(rq57sim::Sensor &sensor, double mm, double reflectivity) {
    sensor.scene().distance_mm = mm;
    sensor.scene().speed_mm_s = 0.0;
    sensor.scene().reflectivity = reflectivity;
}

// Mean and spread of (measured - true) over a run of readings at one place.
ErrorStats measure_error(Session &s, rq57sim::Sensor &sensor, double mm, double reflectivity) {
    place_target(sensor, mm, reflectivity);
    // These samples are thrown away; counting them would mix the change of target into the mean
    // and spread.
    for (unsigned i = 0; i < kSettleReadings; ++i) rq57host::take_sample(s.dev);
    DistanceStats stats;
    for (unsigned i = 0; i < kTableReadings; ++i) stats.add(rq57host::take_sample(s.dev));
    // The true distance comes from the simulator, not from `mm`. With nothing counted there is no
    // mean to compare, and NAN marks the row instead of a false zero error.
    return ErrorStats{stats.count() ? stats.mean() - sensor.truth().distance_mm : NAN, stats.stddev(),
                      stats.without_distance() + stats.failed()};
}

std::vector<ErrorStats> error_table(Session &s, rq57sim::Sensor &sensor, double reflectivity) {
    // One entry per distance, in table order, so a table taken before calibration and one taken
    // after can be compared index by index.
    std::vector<ErrorStats> out;
    for (double mm : kTableMm) out.push_back(measure_error(s, sensor, mm, reflectivity));
    return out;
}

void bring_up_report(Session &s) {
    bring_up(s, false);
    // A reference into the session, read after bring_up has run. The text printed next is fixed,
    // so it has to be edited by hand if the bring-up steps change.
    const RQ57_Dev_t &d = s.dev;
    std::printf("boot probe, InitDevice, config, 3D mode, auto-exposure on, single-shot mode,\n"
                "calibration block loaded from the sensor\n\n");
    std::printf("  firmware %u.%u, OTP id 0x%08x, modulation %u MHz, range mode 0x%02x\n", d.fw_version[0],
                d.fw_version[1], d.otp_word0, d.freq_mhz, d.range_mode);
}

void moving_target(Session &s, rq57sim::Sensor &sensor, double reflectivity) {
    std::printf("  index    time s   true mm  measured mm  error mm  amplitude  exposure us\n");
    // Times in the table count from here, so the virtual time spent in bring-up is left out.
    const uint64_t t0 = s.backend.now_us();
    for (unsigned i = 0; i < kMoveReadings; ++i) {
        // The double factor comes first, so nothing is divided as integers: i = 0 gives 200 mm, i
        // = 12 gives 1100 mm and i = 24 gives 2000 mm.
        const double at = kMoveFromMm + (kMoveToMm - kMoveFromMm) * i / (kMoveReadings - 1);
        // The target moves in jumps between readings and stands still during each one, so `at` is
        // the true distance for the whole sample.
        place_target(sensor, at, reflectivity);
        const rq57host::Sample r = rq57host::take_sample(s.dev);
        // Taken after the sample, so each row's time includes the reading itself.
        const double t = (s.backend.now_us() - t0) / 1e6;
        // Without a distance the status text takes the measured column and the error stays blank
        // at the same widths, which keeps the columns in line.
        if (!r.has_distance())
            std::printf("  %5u  %8.3f  %8.0f  %11s  %8s  %9u  %11u\n", i, t, at, reading_status(r), "", r.amp,
                        r.exp_us);
        else
            std::printf("  %5u  %8.3f  %8.0f  %11u  %+8.0f  %9u  %11u\n", i, t, at, r.dist, r.dist - at, r.amp,
                        r.exp_us);
    }
}

// The options come by value, so whatever the calibration does with them, the caller's copy stays
// as it was for the next step.
void calibrate_step(Session &s, rq57sim::Sensor &sensor, const char *what, double mm, double reflectivity,
                    CalibrateOptions o) {
    std::printf("  %s, target at %.0f mm%s\n", what, mm, reflectivity < 0.1 ? " (a dark one)" : "");
    // The line has no part in the calibration's own output; flushing shows it before the run
    // starts, even when stdout is buffered.
    std::fflush(stdout);
    place_target(sensor, mm, reflectivity);
    run_calibration(s, o);
}

// Both tables must come from error_table: the loop runs over `before` and uses the same index in
// `after` and kTableMm.
void print_table(const std::vector<ErrorStats> &before, const std::vector<ErrorStats> &after) {
    std::printf("  target mm   before: error mm  std mm   after: error mm  std mm\n");
    double worst_before = 0.0, worst_after = 0.0;
    for (size_t i = 0; i < before.size(); ++i) {
        std::printf("  %9.0f   %16.1f  %6.1f   %15.1f  %6.1f\n", kTableMm[i], before[i].mean_error, before[i].stddev,
                    after[i].mean_error, after[i].stddev);
        // Compared by size without sign, so errors of -12 and +5 give 12. fmax passes over a NAN,
        // so a row without distances prints as nan but does not enter the largest error.
        worst_before = std::fmax(worst_before, std::fabs(before[i].mean_error));
        worst_after = std::fmax(worst_after, std::fabs(after[i].mean_error));
    }
    std::printf("\n  largest error: %.1f mm before, %.1f mm after calibration\n", worst_before, worst_after);
}

}  // namespace

const char *const kDemoScene = "xtalk=200";

int cmd_demo(Session &s) {
    rq57sim::Sensor *sensor = s.backend.sensor();
    if (sensor == nullptr) throw Failure("demo runs on the virtual RQ57 only; leave out --bus", 2);
    // Kept before any step changes the scene. The crosstalk step leaves a target of 0.01 behind,
    // and the later steps use this value to put the original one back.
    const double reflectivity = sensor->scene().reflectivity;

    std::printf("rq57 demo: the driver on the virtual RQ57 (cover-glass crosstalk %.0f, chip at %.0f C)\n",
                sensor->scene().xtalk, sensor->scene().temperature_c);
    heading("1. bring-up");
    bring_up_report(s);

    heading("2. a target moving away, readings streaming");
    moving_target(s, *sensor, reflectivity);

    heading("3. ranging error as the sensor came");
    // Has to run before the calibrations, and with the same reflectivity as the second table, or
    // the two would differ by more than the calibration.
    const std::vector<ErrorStats> before = error_table(s, *sensor, reflectivity);
    std::printf("  measured at %zu distances, %u readings each\n", before.size(), kTableReadings);

    heading("4. factory calibration");
    // One set of options serves all three steps; each step changes only the fields assigned before
    // its call.
    CalibrateOptions o;
    o.kind = CalibKind::Drnu;
    o.target_mm = static_cast<uint32_t>(kBoxMm);
    calibrate_step(s, *sensor, "DRNU and offset", kBoxMm, reflectivity, o);
    o.kind = CalibKind::Xtalk;
    calibrate_step(s, *sensor, "crosstalk", kXtalkMm, kXtalkReflectivity, o);
    o.kind = CalibKind::Steplsb;
    o.target_mm = static_cast<uint32_t>(kStepMm);
    calibrate_step(s, *sensor, "step LSB", kStepMm, reflectivity, o);

    heading("5. ranging error before and after calibration");
    // error_table places its own targets, so the scene left by the last calibration has no effect
    // here.
    const std::vector<ErrorStats> after = error_table(s, *sensor, reflectivity);
    print_table(before, after);
    std::printf("\nnext: rq57 --help, and the README's manual of the tool\n");
    return 0;
}

namespace {

struct DemoCommand : Command {
    void declare(CLI::App &) override {}
    Plan plan(CLI::App &, const Globals &) override {
        Plan p = on_sensor(cmd_demo);
        p.uses_stored_block = false;
        // cmd_demo still tests for a null sensor itself, since it reaches straight into the
        // simulated scene.
        p.virtual_only = true;
        p.base_scene = kDemoScene;
        return p;
    }
};

const Registration demo_command{{"demo", "the whole driver on the virtual RQ57: bring-up, a moving target, "
                                         "calibration",
                                 80, make_command<DemoCommand>}};

}  // namespace

}  // namespace rq57tool
