// core_state.h - the core's module-level state back to its load-time values,
// so that a run inside a long-lived process starts like a fresh process.
#pragma once

#include "module_state.h"

namespace rq57test {

inline void reset_core_state() { rq57::reset_module_state(); }

}  // namespace rq57test
