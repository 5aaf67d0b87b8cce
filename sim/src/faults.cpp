// faults.cpp - failures injected through the bus interface, and garbage contents.
#include <algorithm>

#include "model.h"

namespace rq57sim {

// Decides the status of the access with index n_access (counted before the call).
// A transfer to another address, or after the sensor dropped off the bus, is not
// acknowledged.
int Sensor::Impl::injected_failure(uint8_t a) {
    const uint64_t index = n_access;
    // The rate draws on every access so that the pattern depends on the index only.
    const bool by_rate = scene.fail_rate > 0.0 && fault_rng.uniform() < scene.fail_rate;
    if (a != address) return scene.fail_code;
    if (scene.drop_us >= 0 && now >= static_cast<uint64_t>(scene.drop_us)) return scene.fail_code;
    if (std::find(scene.fail_at.begin(), scene.fail_at.end(), index) != scene.fail_at.end())
        return scene.fail_code;
    return by_rate ? scene.fail_code : 0;
}

// Garbage register contents: every direct register the model does not drive, the
// calibration registers included, and every TOF register power on with random bytes.
void Sensor::Impl::fill_garbage() {
    Rng rng(scene.seed ^ 0x6761726261676521ull);
    for (unsigned r = 0; r < 256; ++r) {
        const bool driven = r == RQ57_REG_BOOT_STATUS || r == RQ57_REG_READ_STATUS ||
                            r == RQ57_REG_READ_DATA || r == RQ57_REG_TEMPERATURE ||
                            r == RQ57_REG_TEMPERATURE + 1u;
        if (!driven) reg[r] = static_cast<uint8_t>(rng.next());
    }
    for (unsigned t = 0; t < 256; ++t) tofr[t] = static_cast<uint8_t>(rng.next());
}

}  // namespace rq57sim
