// fault_harness.h - the virtual RQ57 behind a bus that can fail one chosen
// access, loudly (the callback reports failure) or silently (the access is
// lost just the same, but the callback says 0), and a watchdog on virtual time.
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

#include "core_state.h"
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

// The core's callbacks over one Sensor, with injection and a watchdog. One bus
// at a time (C callbacks carry no user pointer).
class FaultBus {
public:
    explicit FaultBus(rq57sim::Sensor &sensor) : sensor_(sensor) {
        current() = this;
        SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{cb_write, cb_read, cb_wait_ms, cb_wait_10us});
        // The host's watch in front: it passes every access on unchanged and
        // counts the failed ones for the host's flows.
        rq57host::bind_installed();
    }
    ~FaultBus() {
        current() = nullptr;
        SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{nullptr, nullptr, nullptr, nullptr});
    }
    FaultBus(const FaultBus &) = delete;
    FaultBus &operator=(const FaultBus &) = delete;

    // From here on accesses are counted and recorded; access `index` (0-based)
    // fails as `how` says. A run that passes `bound_us` of virtual time or
    // `max_accesses` accesses is a hang: the process stops with `what`.
    void arm(Inject how, uint64_t index, uint64_t bound_us, uint64_t max_accesses, std::string what) {
        how_ = how;
        index_ = index;
        armed_ = true;
        start_us_ = sensor_.now_us();
        bound_us_ = bound_us;
        max_accesses_ = max_accesses;
        what_ = std::move(what);
        log_.clear();
    }
    void disarm() { armed_ = false; }

    const std::vector<Access> &log() const { return log_; }
    uint64_t elapsed_us() const { return sensor_.now_us() - start_us_; }
    rq57sim::Sensor &sensor() { return sensor_; }

private:
    static FaultBus *&current() {
        static FaultBus *bus = nullptr;
        return bus;
    }

    [[noreturn]] void hang(const char *why) {
        std::fprintf(stderr, "HANG (%s) after %llu us and %zu accesses: %s\n", why,
                     static_cast<unsigned long long>(elapsed_us()), log_.size(), what_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
    }

    void watch() {
        if (!armed_) return;
        if (elapsed_us() > bound_us_) hang("virtual time bound");
        if (log_.size() > max_accesses_) hang("access bound");
    }

    // Returns true when the access is to be lost; *status gets what to report.
    bool injected(int *status) {
        if (!armed_ || how_ == Inject::None || log_.size() != index_) return false;
        *status = how_ == Inject::Loud ? kFailCode : 0;
        return true;
    }

    int write(uint8_t addr, uint8_t reg, uint8_t value) {
        int status = 0;
        if (!injected(&status)) status = sensor_.write(addr, reg, value);
        if (armed_) log_.push_back(Access{true, reg, value, status});
        watch();
        return status;
    }
    int read(uint8_t addr, uint8_t reg, uint8_t *value) {
        int status = 0;
        uint8_t seen = 0;
        if (!injected(&status)) {
            status = sensor_.read(addr, reg, value);
            if (status == 0 && value) seen = *value;
        }
        if (armed_) log_.push_back(Access{false, reg, seen, status});
        watch();
        return status;
    }
    void wait_us(uint64_t us) {
        sensor_.advance_us(us);
        watch();
    }

    static int cb_write(uint8_t a, uint8_t r, uint8_t v) { return current() ? current()->write(a, r, v) : -1; }
    static int cb_read(uint8_t a, uint8_t r, uint8_t *v) { return current() ? current()->read(a, r, v) : -1; }
    static void cb_wait_ms(uint32_t n) {
        if (current()) current()->wait_us(uint64_t{n} * 1000u);
    }
    static void cb_wait_10us(uint32_t n) {
        if (current()) current()->wait_us(uint64_t{n} * 10u);
    }

    rq57sim::Sensor &sensor_;
    Inject how_ = Inject::None;
    uint64_t index_ = 0;
    bool armed_ = false;
    uint64_t start_us_ = 0, bound_us_ = 0, max_accesses_ = 0;
    std::string what_;
    std::vector<Access> log_;
};

using rq57test::scene_of;

// Lets the sensor finish booting before the host talks to it.
constexpr uint64_t kBootedUs = 10000;

}  // namespace rq57fault
