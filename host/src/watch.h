// watch.h - what the flows share: the bus watch and the step accounting.
#pragma once

#include "rq57host/host.h"

namespace rq57host {

// The failed accesses from a point on.
struct BusMark {
    uint32_t failures;
};
BusMark mark_bus();
uint32_t failures_since(const BusMark &mark);
int first_error_since(const BusMark &mark);

// Enters the first failure of a flow into the account; later ones keep it.
void record(Account &account, Step step, Cause cause, int status, const BusMark &mark, int detail = 0);

// Runs one step: a core status from `run`, checked against the accesses that
// failed meanwhile. Returns true when the step went through.
template <class Run>
bool run_step(Account &account, Step step, Run run) {
    const BusMark mark = mark_bus();
    const int status = run();
    if (status == 0 && failures_since(mark) == 0) return true;
    record(account, step, Cause::None, status, mark);
    return false;
}

}  // namespace rq57host
