// core_state.h - the core's module-level state back to its load-time values,
// so that a run inside a long-lived process starts like a fresh process.
#pragma once

#include "internal.h"

namespace rq57test {

inline void reset_core_state() {
    rq57::ae_gray_count = 30;
    rq57::ae_gray = 0;
    rq57::ae_last_mm = RQ57_DIST_NO_TARGET;
    rq57::ae_cut_flag = 0;
    rq57::ae_step = 0;
    rq57::ae_last_dist = 0;
    rq57::ae_saved_amp = 0;
    rq57::ae_saved_exp = 0;
    rq57::otp_calib_data() = RQ57_CalibrateData_t{};
    rq57::tof_bad_mask() = 0;
    rq57::drnu_work() = rq57::DrnuWork{};
    RQ57_SetCalibBoxLen(150);
    RQ57_SetStepCalibLen(800);
}

}  // namespace rq57test
