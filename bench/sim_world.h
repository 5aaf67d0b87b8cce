// sim_world.h - a virtual RQ57 bound to the core, with the host layer's watch
// in front, brought up by the host layer as the bridge's init does, and its
// one sample as the bridge serves it (sample, crosstalk, auto-exposure, the
// pause after a sample without a distance), all without JNI.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_state.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"
#include "rq57sim/sim.h"

namespace rq57bench {

constexpr uint16_t kAeTarget = rq57host::kAeTargetAmp;
constexpr uint16_t kAeTolerance = rq57host::kAeAmpTolerance;

struct World {
    rq57sim::Sensor sensor;
    rq57sim::CoreBinding binding{sensor};
    RQ57_Dev_t dev{};
    rq57host::Sample last;  // the last sample taken

    World(const std::string &scene_text, bool continuous, bool bring_up) : sensor(parse(scene_text)) {
        rq57test::reset_core_state();  // each world starts like a new process
        rq57host::bind_installed();
        dev.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
        if (bring_up && this->bring_up(continuous) != 0) {
            std::fprintf(stderr, "rq57bench: bring-up failed on scene '%s'\n", scene_text.c_str());
            std::exit(2);
        }
    }

    static rq57sim::Scene parse(const std::string &text) {
        rq57sim::Scene s;
        std::string error;
        if (!rq57sim::parse_scene(text, s, error)) {
            std::fprintf(stderr, "rq57bench: bad scene '%s': %s\n", text.c_str(), error.c_str());
            std::exit(2);
        }
        return s;
    }

    int bring_up(bool continuous) {
        rq57host::Account account;
        return rq57host::bring_up(dev, continuous ? 1 : 0, account);
    }

    const rq57host::Sample &sample() { return last = rq57host::take_sample(dev); }
    // The last sample paused 5 ms: it carried no distance code but a sentinel.
    bool paused() const { return last.dist == RQ57_DIST_NO_TARGET || last.dist == RQ57_DIST_SATURATED; }
};

}  // namespace rq57bench
