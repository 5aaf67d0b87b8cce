// host_world.h - a virtual RQ57 bound to the host layer, for the host's tests.
#pragma once

#include <string>

#include "rq57host/host.h"
#include "rq57sim/sim.h"
#include "sim_scene.h"

namespace rq57test {

struct HostWorld {
    rq57sim::Sensor sensor;
    rq57sim::CoreBinding binding{sensor};
    RQ57_Dev_t dev{};
    explicit HostWorld(const std::string &scene) : sensor(scene_of(scene)) { rq57host::bind_installed(); }
    int bring_up(int mode, rq57host::Account &a) { return rq57host::bring_up(dev, mode, a); }
    uint64_t accesses() const { return sensor.reads() + sensor.writes(); }
};

}  // namespace rq57test
