// bridge_flow.h - the application's view of the virtual RQ57 for the
// end-to-end tests: the test rig brought up by the host layer, and the error
// figures the tests quote.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"
#include "rig.h"
#include "rq57sim/sim.h"
#include "sim_scene.h"

namespace rq57e2e {

using rq57test::scene_of;

// Whether a rig starts with the core's module state at its load values (as a
// new process does) or keeps what earlier runs in this process left in it.
enum class ModuleState { Fresh, CarriedOver };

// The test rig brought up in `mode`, the bring-up checked.
struct FreshRig : rq57test::Rig {
    FreshRig(const rq57sim::Scene &scene, int mode, ModuleState state = ModuleState::Fresh)
        : rq57test::Rig(scene, {.mode = mode, .fresh_core = state == ModuleState::Fresh}) {
        EXPECT_EQ(status, 0) << "bring-up failed at " << rq57host::step_name(account.step) << ": "
                             << rq57host::cause_text(account.cause);
    }
};

// Mean error in mm of the samples with a distance among the last half of n
// ranging requests (the first half lets auto-exposure settle), in the
// millimetres the application receives.
inline double mean_error_mm(rq57sim::Sensor &sensor, RQ57_Dev_t &dev, int n = 40) {
    double sum = 0;
    int valid = 0;
    for (int i = 0; i < n; ++i) {
        const rq57host::Sample s = rq57host::take_sample(dev);
        if (i >= n / 2 && s.has_distance()) {
            sum += s.dist;
            ++valid;
        }
    }
    EXPECT_GT(valid, 0);
    return valid ? sum / valid - sensor.truth().distance_mm : 1e9;
}

// Mean absolute error in mm over the targets, each ranged as mean_error_mm does.
template <size_t N>
double mean_abs_error_mm(rq57sim::Sensor &sensor, RQ57_Dev_t &dev, const double (&targets_mm)[N]) {
    double sum = 0;
    for (double mm : targets_mm) {
        sensor.scene().distance_mm = mm;
        sum += std::fabs(mean_error_mm(sensor, dev));
    }
    return sum / N;
}

inline uint16_t block16(const RQ57_Dev_t &dev, unsigned ofs) {
    return static_cast<uint16_t>(dev.calib[ofs] | (dev.calib[ofs + 1] << 8));
}

// A 16-bit direct register as the chip holds it (low byte at reg).
inline uint16_t chip16(const rq57sim::Sensor &s, uint8_t reg) {
    return static_cast<uint16_t>(s.direct(reg) | (s.direct(static_cast<uint8_t>(reg + 1)) << 8));
}

}  // namespace rq57e2e
