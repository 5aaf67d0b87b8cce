// module_state.cpp - the one instance of the core's module-level state.
#include "module_state.h"

namespace rq57 {

// Constant-initialised: it holds its load-time values before any code runs.
ModuleState module_state{};

void reset_module_state() { module_state = ModuleState{}; }

}  // namespace rq57
