// rig.h - a virtual RQ57 for a test, a benchmark or a fuzz input, declared in
// one line:
//   rq57test::Rig rig{"distance=150,seed=3"};                   // brought up, single-shot
//   rq57test::Rig rig{"distance=800", {.mode = 1}};            // continuous
//   rq57test::Rig rig{"fault=never_boot", {.bring_up = false}};
// The core's module state starts at its load values, as in a new process, and
// the sensor is linked (rq57transport::Link) with the host's watch in front.
// The rig checks nothing itself: `status` and `account` say how bring-up went.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core_state.h"
#include "rq57host/host.h"
#include "rq57sim/sim.h"
#include "rq57transport/link.h"

namespace rq57test {

// Lets the sensor finish booting before the host talks to it.
constexpr uint64_t kBootedUs = 10000;

struct RigOptions {
    bool bring_up = true;
    int mode = 0;              // 0 single-shot, 1 continuous
    bool fresh_core = true;    // false: keep what earlier runs in this process left
    bool tracing = true;       // the Sensor keeps its trace
    uint64_t booted_us = 0;    // virtual time let pass before bring-up (kBootedUs: booted)
    rq57sim::BindingOptions binding = {};  // a watchdog, hooks on every access
};

// A scene text that does not parse is a broken rig: the program stops, naming it.
inline rq57sim::Scene rig_scene(const std::string &text) {
    rq57sim::Scene scene;
    std::string error;
    if (!rq57sim::parse_scene(text, scene, error)) {
        std::fprintf(stderr, "rig: bad scene \"%s\": %s\n", text.c_str(), error.c_str());
        std::abort();
    }
    return scene;
}

// The module state reset first when asked, then the link.
inline std::unique_ptr<rq57transport::Link> rig_link(const rq57sim::Scene &scene, const RigOptions &o) {
    if (o.fresh_core) reset_core_state();
    rq57transport::SimOptions s;
    s.tracing = o.tracing;
    s.binding = o.binding;
    return rq57transport::Link::open_sim(scene, s);
}

struct Rig {
    explicit Rig(const rq57sim::Scene &scene, const RigOptions &options = {})
        : link(rig_link(scene, options)), sensor(*link->sensor()), binding(*link->binding()) {
        if (options.booted_us != 0) sensor.advance_us(options.booted_us);
        if (options.bring_up) status = bring_up(options.mode);
    }
    explicit Rig(const std::string &scene_text, const RigOptions &options = {})
        : Rig(rig_scene(scene_text), options) {}
    explicit Rig(const char *scene_text, const RigOptions &options = {}) : Rig(std::string(scene_text), options) {}
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    int bring_up(int mode) { return status = rq57host::bring_up(dev, mode, account); }

    std::unique_ptr<rq57transport::Link> link;
    rq57sim::Sensor &sensor;
    rq57sim::CoreBinding &binding;
    RQ57_Dev_t dev{};
    rq57host::Account account;
    int status = -1;  // bring-up's, -1 before one
};

}  // namespace rq57test
