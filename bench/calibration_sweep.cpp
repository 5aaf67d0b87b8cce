// calibration_sweep.cpp - how far a misplaced calibration target moves later
// readings, measured on the virtual sensor: for each kind, the calibration is
// run with its target off by m mm (the kinds before it in the factory order
// run well placed), then grey, dark and white targets from 100 to 4000 mm are
// ranged. Prints CSV: kind,misplacement_mm,distance_mm,reflectivity,error_mm.
// scripts/calibration-figures turns it into docs/calibration.png.
//
// With --check: how far the crosstalk set-up check reads a well placed dark
// target off, behind cover glass 0..200, at 0..60 degC, before and after
// DRNU, on a fresh sensor or after auto-exposure settled on grey targets.
// CSV: cover_glass,temperature_c,drnu,history,reflectivity,error_mm,spread_mm.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core_state.h"
#include "rq57host/checks.h"
#include "rq57host/host.h"
#include "rq57sim/sim.h"

namespace {

using rq57host::CalibKind;

constexpr double kDarkReflectivity = 0.01;
constexpr double kGreyReflectivity = 0.5;
constexpr double kCoverGlass = 10.0;  // the examples' scene
constexpr int kSettle = 8, kCounted = 30;

// The mean error of a target at mm, or NAN when it gave no distance.
double mean_error(rq57sim::Sensor &sensor, RQ57_Dev_t &dev, double mm, double reflectivity) {
    sensor.scene().distance_mm = mm;
    sensor.scene().reflectivity = reflectivity;
    double sum = 0;
    int n = 0;
    for (int i = 0; i < kSettle + kCounted; ++i) {
        const rq57host::Sample s = rq57host::take_sample(dev);
        if (i >= kSettle && s.has_distance()) {
            sum += s.dist;
            ++n;
        }
    }
    return n != 0 ? sum / n - mm : NAN;
}

bool calibrate_at(rq57sim::Sensor &sensor, RQ57_Dev_t &dev, CalibKind kind, double mm, double reflectivity,
                  uint32_t stated_mm) {
    sensor.scene().distance_mm = mm;
    sensor.scene().reflectivity = reflectivity;
    rq57host::CalibOptions o;
    o.target_mm = stated_mm;
    rq57host::Account a;
    return rq57host::calibrate(dev, kind, o, a) == 0 && a.ok();
}

// A virtual sensor brought up as a new process would: `up` says whether it came up.
struct World {
    rq57sim::Sensor sensor;
    rq57sim::CoreBinding binding;
    RQ57_Dev_t dev{};
    bool up = false;
    explicit World(const rq57sim::Scene &scene) : sensor((rq57test::reset_core_state(), scene)), binding(sensor) {
        rq57host::bind_installed();
        rq57host::Account a;
        up = rq57host::bring_up(dev, 0, a) == 0;
    }
};

rq57sim::Scene scene_of(double cover_glass, double temperature_c = 40.0) {
    rq57sim::Scene scene;
    scene.xtalk = cover_glass;
    scene.temperature_c = temperature_c;
    scene.seed = 3;
    return scene;
}

void sweep(CalibKind kind, double stated, double reflectivity, std::initializer_list<double> offsets) {
    for (double m : offsets) {
        World w(scene_of(kCoverGlass));
        if (!w.up) continue;
        rq57sim::Sensor &sensor = w.sensor;
        RQ57_Dev_t &dev = w.dev;
        bool ok = true;
        if (kind != CalibKind::Drnu) ok = calibrate_at(sensor, dev, CalibKind::Drnu, 150, kGreyReflectivity, 150);
        if (ok && kind == CalibKind::Steplsb)
            ok = calibrate_at(sensor, dev, CalibKind::Xtalk, 800, kDarkReflectivity, 800);
        if (!ok || !calibrate_at(sensor, dev, kind, stated + m, reflectivity, static_cast<uint32_t>(stated))) continue;
        for (double d : {100.0, 200.0, 400.0, 800.0, 1200.0, 1600.0, 2000.0, 2500.0, 3000.0, 3500.0, 4000.0})
            for (double r : {0.1, 0.5, 1.0}) {
                const double e = mean_error(sensor, dev, d, r);
                if (!std::isnan(e)) std::printf("%s,%g,%g,%g,%.2f\n", rq57host::calib_name(kind), m, d, r, e);
            }
    }
}

}  // namespace

void check_errors() {
    std::printf("cover_glass,temperature_c,drnu,history,reflectivity,error_mm,spread_mm\n");
    for (double cover : {0.0, 10.0, 35.0, 100.0, 200.0})
        for (double temperature : {0.0, 25.0, 60.0})
            for (bool drnu : {false, true})
                for (bool grey : {false, true})
                    for (double r : {0.006, 0.01, 0.012, 0.02}) {
                        World w(scene_of(cover, temperature));
                        if (!w.up || (drnu && !calibrate_at(w.sensor, w.dev, CalibKind::Drnu, 150, kGreyReflectivity, 150)))
                            continue;
                        if (grey)
                            for (double mm : {300.0, 1500.0, 2500.0}) mean_error(w.sensor, w.dev, mm, kGreyReflectivity);
                        w.sensor.scene().distance_mm = 800;
                        w.sensor.scene().reflectivity = r;
                        rq57host::Measurement m;
                        rq57host::Account a;
                        if (rq57host::measure_setup(w.dev, CalibKind::Xtalk, m, a) != 0 || !m.ranged()) continue;
                        std::printf("%g,%g,%d,%s,%g,%.2f,%.2f\n", cover, temperature, drnu, grey ? "grey" : "fresh", r,
                                    m.mean_mm - 800, m.spread_mm);
                    }
}

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        check_errors();
        return 0;
    }
    std::printf("kind,misplacement_mm,distance_mm,reflectivity,error_mm\n");
    sweep(CalibKind::Drnu, 150, kGreyReflectivity, {-20, -15, -10, -8, -6, -4, -2, 0, 2, 4, 6, 8, 10, 15, 20});
    sweep(CalibKind::Xtalk, 800, kDarkReflectivity, {-20, -16, -12, -10, -8, -6, -4, -2, 0, 2, 4, 6, 8, 10, 12, 16, 20});
    sweep(CalibKind::Steplsb, 800, kGreyReflectivity, {-20, -15, -10, -8, -6, -4, -2, 0, 2, 4, 6, 8, 10, 15, 20});
    return 0;
}
