// sim_world.h - the test rig's virtual RQ57 (rig.h), brought up by the host
// layer as the bridge's init does, and its one sample as the bridge serves it
// (sample, crosstalk, auto-exposure, the pause after a sample without a
// distance), all without JNI.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"
#include "rig.h"
#include "rq57sim/sim.h"

namespace rq57bench {

// A bad scene or a failed bring-up stops the program: a benchmark measures
// nothing on a sensor that did not come up.
struct World : rq57test::Rig {
    rq57host::Sample last;  // the last sample taken

    World(const std::string &scene_text, bool continuous, bool bring_up)
        : rq57test::Rig(scene_text, {.bring_up = false}) {
        dev.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
        if (bring_up && this->bring_up(continuous) != 0) {
            std::fprintf(stderr, "rq57bench: bring-up failed on scene '%s'\n", scene_text.c_str());
            std::exit(2);
        }
    }

    int bring_up(bool continuous) { return Rig::bring_up(continuous ? 1 : 0); }

    const rq57host::Sample &sample() { return last = rq57host::take_sample(dev); }
    // The last sample paused 5 ms: it carried no distance code but a sentinel.
    bool paused() const { return last.dist == RQ57_DIST_NO_TARGET || last.dist == RQ57_DIST_SATURATED; }
};

}  // namespace rq57bench
