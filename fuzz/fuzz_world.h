// fuzz_world.h - what the fuzz targets share: the test rig's virtual RQ57 with
// the binding's watchdog on virtual time and bus accesses, and a loud stop
// when an invariant breaks.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"
#include "rig.h"
#include "rq57sim/sim.h"

namespace rq57fuzz {

// A broken invariant is a crash for the fuzzer: it keeps the input.
#define RQ57_FUZZ_CHECK(cond, ...)                                         \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "invariant broken: %s: ", #cond);         \
            std::fprintf(stderr, __VA_ARGS__);                             \
            std::fputc('\n', stderr);                                      \
            std::abort();                                                  \
        }                                                                  \
    } while (0)

// Core module state back to its load-time values: every input runs as in a
// fresh process, so a kept input reproduces alone.
using rq57test::reset_core_state;

// A hang is a finding: the fuzzer keeps the input.
[[noreturn]] inline void hang(const char *why, uint64_t elapsed_us, uint64_t accesses, void *) {
    std::fprintf(stderr, "invariant broken: hang (%s): %llu us of virtual time, %llu accesses\n", why,
                 static_cast<unsigned long long>(elapsed_us), static_cast<unsigned long long>(accesses));
    std::abort();
}

inline rq57sim::BindingOptions watchdog() {
    rq57sim::BindingOptions o;
    o.on_hang = hang;
    return o;
}

// Bounds from the core's waits: 2000 polls of 1 ms for a flag, 201 ms for a
// TOF mailbox read; `polls` flag loops and `tof` mailbox reads at most, plus
// the fixed waits of `fixed_us`.
inline uint64_t bound_us(uint64_t polls, uint64_t tof, uint64_t fixed_us) {
    return polls * 2001000ull + tof * 202000ull + fixed_us;
}
inline uint64_t bound_accesses(uint64_t polls, uint64_t tof, uint64_t fixed) {
    return polls * 2001ull + tof * 203ull + fixed;
}

// The host's put-back after a failed access, a time-out or a stop: at most
// kPutBackTries attempts, each at most 40 mailbox accesses (the settings
// written and read back) and 800 others (the block sent and read back, and
// the capture drain's five parts of up to 101 polls 1 ms apart).
inline uint64_t put_back_us() { return rq57host::kPutBackTries * bound_us(0, 40, 5 * 101 * 1000ull); }
inline uint64_t put_back_accesses() { return rq57host::kPutBackTries * bound_accesses(0, 40, 800); }

// The host's bring-up: the boot probe (up to 2000 polls), twelve OTP bytes and
// the frequency code once more, three TOF reads, one exposure handshake.
inline uint64_t bring_up_us() { return bound_us(15, 3, 1000000); }
inline uint64_t bring_up_accesses() { return bound_accesses(15, 3, 2000); }

// The test rig for one input: the core's module state at its load values, so
// that a kept input reproduces alone; the sensor booted, no trace. Every wait
// of the core is bounded, so a flow that passes the watchdog's budget of
// virtual time or accesses (binding.watch, first the bring-up's) hangs: that
// is a finding.
struct World : rq57test::Rig {
    explicit World(const rq57sim::Scene &scene = rq57sim::Scene{})
        : rq57test::Rig(scene, {.bring_up = false, .tracing = false, .booted_us = 10000, .binding = watchdog()}) {
        binding.watch(bring_up_us(), bring_up_accesses());
    }
};

// The host's bring-up on an empty record, as in a new process.
inline int bring_up(RQ57_Dev_t &dev, int mode, rq57host::Account &account) {
    dev = RQ57_Dev_t{};
    return rq57host::bring_up(dev, mode, account);
}

}  // namespace rq57fuzz
