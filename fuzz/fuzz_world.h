// fuzz_world.h - what the fuzz targets share: the virtual RQ57 behind the
// core's callbacks (with the host layer's watch in front), a watchdog on
// virtual time and bus accesses, and a loud stop when an invariant breaks.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core_state.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"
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

// The core's four callbacks over one Sensor. Every wait of the core is
// bounded, so a flow that passes `bound_us` of virtual time or `max_accesses`
// accesses hangs: that is a finding.
class Bus {
public:
    Bus(rq57sim::Sensor &s, uint64_t bound_us, uint64_t max_accesses)
        : sensor_(s), start_us_(s.now_us()), bound_us_(bound_us), max_accesses_(max_accesses) {
        current() = this;
        SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{cb_write, cb_read, cb_wait_ms, cb_wait_10us});
        rq57host::bind_installed();
    }
    ~Bus() {
        current() = nullptr;
        SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{nullptr, nullptr, nullptr, nullptr});
    }
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // A new operation starts: its own budget.
    void restart(uint64_t bound_us, uint64_t max_accesses) {
        start_us_ = sensor_.now_us();
        accesses_ = 0;
        bound_us_ = bound_us;
        max_accesses_ = max_accesses;
    }
    uint64_t accesses() const { return accesses_; }

private:
    static Bus *&current() {
        static Bus *b = nullptr;
        return b;
    }
    void watch() {
        RQ57_FUZZ_CHECK(sensor_.now_us() - start_us_ <= bound_us_, "hang: %llu us of virtual time",
                        static_cast<unsigned long long>(sensor_.now_us() - start_us_));
        RQ57_FUZZ_CHECK(accesses_ <= max_accesses_, "hang: %llu accesses", static_cast<unsigned long long>(accesses_));
    }
    static int cb_write(uint8_t a, uint8_t r, uint8_t v) {
        Bus *b = current();
        ++b->accesses_;
        b->watch();
        return b->sensor_.write(a, r, v);
    }
    static int cb_read(uint8_t a, uint8_t r, uint8_t *v) {
        Bus *b = current();
        ++b->accesses_;
        b->watch();
        return b->sensor_.read(a, r, v);
    }
    static void cb_wait_ms(uint32_t n) {
        current()->sensor_.advance_us(uint64_t{n} * 1000u);
        current()->watch();
    }
    static void cb_wait_10us(uint32_t n) {
        current()->sensor_.advance_us(uint64_t{n} * 10u);
        current()->watch();
    }

    rq57sim::Sensor &sensor_;
    uint64_t start_us_;
    uint64_t bound_us_;
    uint64_t max_accesses_;
    uint64_t accesses_ = 0;
};

// Bounds from the core's waits: 2000 polls of 1 ms for a flag, 201 ms for a
// TOF mailbox read; `polls` flag loops and `tof` mailbox reads at most, plus
// the fixed waits of `fixed_us`.
inline uint64_t bound_us(uint64_t polls, uint64_t tof, uint64_t fixed_us) {
    return polls * 2001000ull + tof * 202000ull + fixed_us;
}
inline uint64_t bound_accesses(uint64_t polls, uint64_t tof, uint64_t fixed) {
    return polls * 2001ull + tof * 203ull + fixed;
}

// The host's bring-up: the boot probe (up to 2000 polls), twelve OTP bytes and
// the frequency code once more, three TOF reads, one exposure handshake.
inline uint64_t bring_up_us() { return bound_us(15, 3, 1000000); }
inline uint64_t bring_up_accesses() { return bound_accesses(15, 3, 2000); }

// The host's bring-up on an empty record, as in a new process.
inline int bring_up(RQ57_Dev_t &dev, int mode, rq57host::Account &account) {
    dev = RQ57_Dev_t{};
    return rq57host::bring_up(dev, mode, account);
}

}  // namespace rq57fuzz
