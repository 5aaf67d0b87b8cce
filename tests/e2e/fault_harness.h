// fault_harness.h - the test rig's virtual RQ57 behind a binding that can fail
// one chosen access, loudly (the callback reports failure) or silently (the
// access is lost just the same, but the callback says 0), and a watchdog on
// virtual time.
//
// The silent twin is the oracle for dropped statuses: an operation that does
// not look at an access's status cannot tell a loud failure from a silent one,
// so both runs must produce the same result and the same bus traffic.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"
#include "rq57sim/sim.h"
#include "sim_scene.h"

namespace rq57fault {

constexpr int kFailCode = 5;  // what a failing callback returns

// One bus access as the core made it (value: written, or delivered by a read).
struct Access {
    bool write;
    uint8_t reg;
    uint8_t value;
    int status;
    bool operator==(const Access &o) const {
        return write == o.write && reg == o.reg && value == o.value && status == o.status;
    }
};

enum class Inject { None, Loud, Silent };

// Core module state back to its load-time values, so that every run of a
// campaign starts like a fresh process.
using rq57test::reset_core_state;

// Lets the sensor finish booting before the host talks to it.
using rq57test::kBootedUs;
using rq57test::scene_of;

// Injection and the access log on a rig's binding (rq57sim::BindingOptions),
// with the binding's watchdog. Nothing is injected or logged until armed.
class FaultBus {
public:
    FaultBus() = default;
    FaultBus(const FaultBus &) = delete;
    FaultBus &operator=(const FaultBus &) = delete;

    // The options to bind the sensor with; attach() the binding made with them.
    rq57sim::BindingOptions options() {
        rq57sim::BindingOptions o;
        o.on_hang = hang;
        o.intercept = intercept;
        o.observe = observe;
        o.context = this;
        return o;
    }
    void attach(rq57sim::CoreBinding &binding) { binding_ = &binding; }

    // From here on accesses are counted and recorded; access `index` (0-based)
    // fails as `how` says. A run that passes `bound_us` of virtual time or
    // `max_accesses` accesses is a hang: the process stops with `what`.
    void arm(Inject how, uint64_t index, uint64_t bound_us, uint64_t max_accesses, std::string what) {
        how_ = how;
        index_ = index;
        armed_ = true;
        what_ = std::move(what);
        log_.clear();
        binding_->watch(bound_us, max_accesses);
    }
    void disarm() {
        armed_ = false;
        binding_->unwatch();
    }

    const std::vector<Access> &log() const { return log_; }
    uint64_t elapsed_us() const { return binding_->elapsed_us(); }

private:
    [[noreturn]] static void hang(const char *why, uint64_t elapsed_us, uint64_t accesses, void *self) {
        std::fprintf(stderr, "HANG (%s) after %llu us and %llu accesses: %s\n", why,
                     static_cast<unsigned long long>(elapsed_us), static_cast<unsigned long long>(accesses),
                     static_cast<FaultBus *>(self)->what_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
    }
    // The armed access is lost: reported as failed (loud) or as done (silent).
    static bool intercept(bool, uint8_t, uint64_t index, int *status, void *context) {
        const auto *self = static_cast<FaultBus *>(context);
        if (!self->armed_ || self->how_ == Inject::None || index != self->index_) return false;
        *status = self->how_ == Inject::Loud ? kFailCode : 0;
        return true;
    }
    static void observe(bool write, uint8_t reg, uint8_t value, int status, void *context) {
        auto *self = static_cast<FaultBus *>(context);
        if (self->armed_) self->log_.push_back(Access{write, reg, value, status});
    }

    rq57sim::CoreBinding *binding_ = nullptr;
    Inject how_ = Inject::None;
    uint64_t index_ = 0;
    bool armed_ = false;
    std::string what_;
    std::vector<Access> log_;
};

struct FaultBusHolder {
    FaultBus bus;
};

// The test rig with a FaultBus on its binding: tracing off, the sensor booted,
// brought up in `mode` unless `bring_up` is false.
struct FaultRig : FaultBusHolder, rq57test::Rig {
    explicit FaultRig(const std::string &scene, int mode = 0, bool bring_up = true)
        : rq57test::Rig(scene_of(scene), {.bring_up = bring_up,
                                          .mode = mode,
                                          .tracing = false,
                                          .booted_us = kBootedUs,
                                          .binding = bus.options()}) {
        bus.attach(binding);
    }
};


}  // namespace rq57fault
