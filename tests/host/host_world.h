// host_world.h - the test rig (rig.h) for the host's tests: the virtual RQ57
// bound to the host layer, brought up by each test itself.
#pragma once

#include <string>

#include "rig.h"
#include "rq57host/host.h"
#include "sim_scene.h"

namespace rq57test {

struct HostWorld : Rig {
    explicit HostWorld(const std::string &scene) : Rig(scene_of(scene), {.bring_up = false, .fresh_core = false}) {}
    int bring_up(int mode, rq57host::Account &a) { return rq57host::bring_up(dev, mode, a); }
    uint64_t accesses() const { return sensor.reads() + sensor.writes(); }
};

}  // namespace rq57test
