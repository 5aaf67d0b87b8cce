// module_state.h - the core's module-level state, all in one place. Not
// installed, not exported.
//
// One instance for the process, shared by every device record: a process
// drives one sensor. The four callback variables are not in here: they are
// part of the library's interface (bus.cpp).
#pragma once

#include <cstdint>

#include "rq57/rq57.h"

namespace rq57 {

constexpr unsigned kDllSteps = 16;

// Auto-exposure captures a gray value every this many decisions, and begins
// its exposure probe again after a raw distance jump of this size
// (auto_exposure.cpp).
constexpr uint16_t kGrayEvery = 30;
constexpr uint16_t kProbeRestartRaw = 360;

// Auto-exposure's memory between decisions (auto_exposure.cpp). Bring-up
// leaves it alone.
struct AeState {
    uint16_t gray_count = 30;                // decisions since the last gray capture; 30 at load,
                                             // so the first decision captures
    uint16_t gray = 0;                       // last gray value
    uint16_t last_mm = RQ57_DIST_NO_TARGET;  // distance in mm kept from the previous decision
    uint8_t cut_flag = 0;                    // 1 after a cut to a third: selects the ratio rule
    uint8_t step = 0;                        // exposure-probe counter, 0..4
    uint16_t last_dist = 0;                  // raw distance at the previous counted call
    uint16_t saved_amp = 0;                  // amplitude remembered by the probe
    uint16_t saved_exp = 0;                  // exposure remembered by the probe
};

// What the last DRNU sweep left behind, kept until the next run (drnu_calib.cpp).
struct DrnuWork {
    uint16_t drnu_step_avg[kDllSteps] = {};  // unwrapped average per DLL step
    uint16_t temp_calib_acc = 0;             // running temperature sum, then the mean
    uint16_t drnu_steplsb = 0;               // slope of the last RQ57_RenewDRNU
};

struct ModuleState {
    RQ57_CalibrateData_t otp_calib_data{};  // the chip's calibration values at bring-up
    uint16_t calib_box_len_mm = 150;        // DRNU calibration box, mm
    uint32_t step_calib_len_mm = 800;       // step-LSB calibration target, mm
    AeState ae{};
    uint16_t tof_bad_mask = 0;              // mask of the last bad-pixel detection
    DrnuWork drnu{};
};

extern ModuleState module_state;

// Everything above back to its load-time values, as in a freshly started
// process. For hosts that run many independent sessions in one process
// (tests, fuzzers, benchmarks).
void reset_module_state();

}  // namespace rq57
