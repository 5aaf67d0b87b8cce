// faults.cpp - failures injected through the bus interface, and garbage contents.
#include <algorithm>

#include "model.h"

namespace rq57sim {

std::span<const Fault> fault_table() {
    static constexpr Fault table[] = {
#define RQ57SIM_FAULT_ROW(name, kind, meaning) {#name, &Scene::name, Fault::kind, meaning},
        RQ57SIM_NAMED_FAULTS(RQ57SIM_FAULT_ROW)
#undef RQ57SIM_FAULT_ROW
    };
    return table;
}

bool set_fault(std::string_view name, Scene &scene) {
    for (const Fault &f : fault_table()) {
        if (name == f.name) {
            scene.*(f.flag) = true;
            return true;
        }
    }
    return false;
}

// Decides the status of the access with index n_access (counted before the call).
// A transfer to another address, or after the sensor dropped off the bus, is not
// acknowledged. A read or write of direct register `r` at the sensor's address
// counts against the register faults.
int Sensor::Impl::injected_failure(uint8_t a, uint8_t r, bool writes) {
    const uint64_t index = n_access;
    // The rate draws on every access so that the pattern depends on the index only.
    const bool by_rate = scene.fail_rate > 0.0 && fault_rng.uniform() < scene.fail_rate;
    if (a != address) return scene.fail_code;
    const uint64_t occurrence = ++(writes ? writes_of : reads_of)[r];
    if (scene.drop_us >= 0 && now >= static_cast<uint64_t>(scene.drop_us)) return scene.fail_code;
    if (std::find(scene.fail_at.begin(), scene.fail_at.end(), index) != scene.fail_at.end())
        return scene.fail_code;
    for (const CountedFault &f : writes ? scene.fail_write : scene.fail_read)
        if (f.what == r && f.hits(occurrence)) return scene.fail_code;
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
