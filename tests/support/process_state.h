// process_state.h - the core's and the host's process-wide state with a
// record, kept and put back, so that a sweep resumes one healthy prefix many
// times (the sensor is each world's own).
#pragma once

#include "module_state.h"
#include "watch.h"

namespace rq57sweep {

struct ProcessState {
    rq57::ModuleState core{};
    rq57host::Watch watch{};
    rq57host::Keeper keeper{};
    RQ57_Dev_t dev{};

    void keep(const RQ57_Dev_t &d) {
        core = rq57::module_state;
        watch = rq57host::watch;
        keeper = rq57host::keeper;
        dev = d;
    }
    void put_back(RQ57_Dev_t &d) const {
        rq57::module_state = core;
        rq57host::watch = watch;
        rq57host::keeper = keeper;
        d = dev;
    }
};

}  // namespace rq57sweep
