// calibration_sweep.cpp - how far a misplaced calibration target moves later
// readings, measured on the virtual sensor: for each kind, the calibration is
// run with its target off by m mm (the kinds before it in the factory order
// run well placed), then grey, dark and white targets from 100 to 4000 mm are
// ranged. Prints CSV: kind,misplacement_mm,distance_mm,reflectivity,error_mm.
// scripts/calibration-figures turns it into docs/calibration.png.
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "core_state.h"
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

void sweep(CalibKind kind, double stated, double reflectivity, std::initializer_list<double> offsets) {
    for (double m : offsets) {
        rq57test::reset_core_state();
        rq57sim::Scene scene;
        scene.xtalk = kCoverGlass;
        scene.seed = 3;
        rq57sim::Sensor sensor(scene);
        rq57sim::CoreBinding binding(sensor);
        rq57host::bind_installed();
        RQ57_Dev_t dev{};
        rq57host::Account a;
        if (rq57host::bring_up(dev, 0, a) != 0) continue;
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

int main() {
    std::printf("kind,misplacement_mm,distance_mm,reflectivity,error_mm\n");
    sweep(CalibKind::Drnu, 150, kGreyReflectivity, {-20, -15, -10, -8, -6, -4, -2, 0, 2, 4, 6, 8, 10, 15, 20});
    sweep(CalibKind::Xtalk, 800, kDarkReflectivity, {-20, -16, -12, -10, -8, -6, -4, -2, 0, 2, 4, 6, 8, 10, 12, 16, 20});
    sweep(CalibKind::Steplsb, 800, kGreyReflectivity, {-20, -15, -10, -8, -6, -4, -2, 0, 2, 4, 6, 8, 10, 15, 20});
    return 0;
}
