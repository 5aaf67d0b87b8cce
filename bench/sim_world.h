// sim_world.h - a virtual RQ57 bound to the core and brought up as the
// bridge's init does, with the bridge's ranging path (sample, crosstalk,
// auto-exposure, the pause after a sentinel), all without JNI.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_state.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"

namespace rq57bench {

constexpr uint16_t kAeTarget = 1500;
constexpr uint16_t kAeTolerance = 700;
constexpr uint32_t kBootProbes = 2000;


// A virtual RQ57 bound to the core, brought up as the bridge's init does.
struct World {
    rq57sim::Sensor sensor;
    rq57sim::CoreBinding binding{sensor};
    RQ57_Dev_t dev{};
    bool sentinel = false;  // the last bridge sample was a sentinel

    World(const std::string &scene_text, bool continuous, bool bring_up) : sensor(parse(scene_text)) {
        rq57test::reset_core_state();  // each world starts like a new process
        dev.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
        if (bring_up) bridge_init(continuous);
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

    void bridge_init(bool continuous) {
        for (uint32_t i = 0; i < kBootProbes; ++i) {
            (void)RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &dev.boot_status);
            RQ57_Delay1ms(1);
            if (dev.boot_status == 1) break;
        }
        (void)RQ57_InitDevice(&dev);
        (void)RQ57_config(&dev);
        (void)RQ57_Set3dMode(&dev);
        RQ57_SetAeFlag(&dev, 1);
        (void)RQ57_SetRangeMode(&dev, static_cast<uint8_t>((continuous ? 1 : 0) | RQ57_RANGE_MODE_BIT1));
        (void)RQ57_ReadCalibDataFromRQ57(&dev);
    }

    void bridge_ranging() {
        RQ57_RangingData_t d{};
        (void)RQ57_GetRangingData(&dev, &d);
        XTalk_Main(&dev, &d.dist, &d.amp);
        if (RQ57_GetAeStatus(&dev) == 1) (void)AE_MainFunc(&dev, d.dist, d.amp, kAeTarget, kAeTolerance);
        sentinel = d.dist == RQ57_DIST_NO_TARGET || d.dist == RQ57_DIST_SATURATED;
        if (sentinel) RQ57_Delay1ms(5);
    }
};

}  // namespace rq57bench
