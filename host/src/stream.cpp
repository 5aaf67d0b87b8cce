// stream.cpp - when a stream of readings gives up, and why.
#include <cstdio>

#include "watch.h"

namespace rq57host {

bool StreamWatch::keep_going(const Sample &sample) {
    if (!gone_.ok()) return false;
    // Just a Failed sample counts; no_target, saturated or beyond_range is an answer from the
    // sensor and sets the run back to 0.
    failed_in_a_row_ = sample.status == SampleStatus::Failed ? failed_in_a_row_ + 1 : 0;
    if (failed_in_a_row_ < kGoneAfterFailures) return true;
    gone_ = sample.account;
    return false;
}

size_t stream_end_text(const Account &gone, const Where &where, char *out, size_t size) {
    const int head = std::snprintf(out, size, "the sensor stopped answering: %u samples in a row failed: ",
                                   kGoneAfterFailures);
    // snprintf returns the full length even when it cuts, so used stops at size: with size 20,
    // explain gets 0 bytes and just counts.
    const size_t used = static_cast<size_t>(head) < size ? static_cast<size_t>(head) : size;
    return static_cast<size_t>(head) + explain(gone, where, size != 0 ? out + used : nullptr, size - used);
}

}  // namespace rq57host
