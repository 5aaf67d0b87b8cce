// sim_scene.h - a virtual sensor's scene from its text, for tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rq57sim/sim.h"

namespace rq57test {

// A scene that does not parse fails the test and gives the defaults.
inline rq57sim::Scene scene_of(const std::string &text) {
    rq57sim::Scene s;
    std::string error;
    if (!rq57sim::parse_scene(text, s, error)) {
        ADD_FAILURE() << "scene \"" << text << "\": " << error;
        return rq57sim::Scene{};
    }
    return s;
}

}  // namespace rq57test
