// fresh_rig.h - one run of the application on the virtual RQ57: the core's module
// state back at its load values (as in a new process), a fresh sensor bound to the
// core, and the bridge's bring-up.
#pragma once

#include "bridge_flow.h"
#include "fault_harness.h"  // reset_core_state

namespace rq57e2e {

struct FreshRig {
    FreshRig(const rq57sim::Scene &scene, uint8_t mode) : sensor(scene), bind(sensor) {
        rq57fault::reset_core_state();
        EXPECT_EQ(bridge_init(dev, mode), 0);
    }
    rq57sim::Sensor sensor;
    rq57sim::CoreBinding bind;
    RQ57_Dev_t dev;
};

}  // namespace rq57e2e
