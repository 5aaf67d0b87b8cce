// cost_model.h - the bus cost of an operation: reads, writes and waits, and
// the floor each operation's algorithm allows, built from the per-access
// costs of the register layer.
//
// A floor has a fixed part (what the operation does whatever the sensor says)
// and a sensor-paced part read from the trace: poll retries (a status read that
// found the sensor not ready, 1 ms, and the same status read again) and, for
// the loops of auto-exposure and the calibrations, the sub-operations that the
// data called for (samples, exposure writes, gray captures, ...).
#pragma once

#include <cstdint>
#include <vector>

#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"

namespace rq57bench {

struct Cost {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t wait_us = 0;
    uint64_t transfers() const { return reads + writes; }
};

constexpr Cost operator+(Cost a, Cost b) { return {a.reads + b.reads, a.writes + b.writes, a.wait_us + b.wait_us}; }
constexpr Cost operator*(uint64_t n, Cost c) { return {n * c.reads, n * c.writes, n * c.wait_us}; }
constexpr bool operator==(Cost a, Cost b) {
    return a.reads == b.reads && a.writes == b.writes && a.wait_us == b.wait_us;
}

constexpr Cost kNothing{};
constexpr Cost kRead{1, 0, 0};
constexpr Cost kWrite{0, 1, 0};
constexpr Cost ms(uint64_t n) { return {0, 0, n * 1000u}; }
constexpr Cost us10(uint64_t n) { return {0, 0, n * 10u}; }

// Register layer.
constexpr Cost kRmw = kRead + kWrite;
constexpr Cost kHalfRead = 2 * kRead;
constexpr Cost kHalfWrite = 2 * kWrite;
constexpr Cost kTofWrite = 2 * kWrite;
// Address write, 1 ms, status read (ready at once), 1 ms, data read.
constexpr Cost kTofRead = kWrite + ms(1) + kRead + ms(1) + kRead;
constexpr Cost kOtpRead = kTofRead;
// One poll retry: the status read that found the sensor busy and its 1 ms.
constexpr Cost kRetry = kRead + ms(1);

// Measurement layer.
constexpr Cost kStart = kRmw;
// The ready read of the buffer-valid poll, two 16-bit reads, the flag cleared.
constexpr Cost kSample = kRead + 2 * kHalfRead + kRmw;
constexpr Cost kSingleShotSample = kStart + kSample;
constexpr Cost kSet2dMode = 2 * kTofWrite;
constexpr Cost kSet3dMode = 2 * kTofWrite + ms(1);
constexpr Cost kTof24Write = 3 * kTofWrite;
constexpr Cost kSampleModeSet = 4 * kTofWrite;
// Control read; the handshake (ready read, flag cleared) only while measuring.
constexpr Cost set3dexp_cost(bool running) {
    return kRead + (running ? kRead + kRmw : kNothing) + kTof24Write + kHalfWrite;
}
// Without the 2D exposure writes, which only a changed value costs.
constexpr Cost gray_cost(bool running) {
    return kRead + (running ? kRead + kRmw : kNothing) + kSet2dMode + kRmw + kRead + kHalfRead + kRmw +
           kSet3dMode;
}
constexpr Cost kCalibTransfer = 19 * kHalfWrite;
constexpr Cost kCalibFetch = 19 * kHalfRead;
constexpr Cost kDllStep = kTofRead + ms(10) + kTofWrite + ms(10);

// What a trace slice shows of sensor pacing and data-driven sub-operations.
struct Events {
    uint64_t retries = 0;          // poll retries
    uint64_t samples = 0;          // distance words read (high byte first)
    uint64_t exposures = 0;        // 3D exposure writes
    uint64_t exposures_running = 0;  // ... of them while measuring
    uint64_t grays = 0;            // gray captures
    uint64_t grays_running = 0;
    uint64_t exp2d_writes = 0;     // 2D exposure value sets
    uint64_t sample_modes = 0;     // sample-mode value sets
    uint64_t calib_transfers = 0;  // calibration block sent to the chip
    uint64_t sweep_steps = 0;      // DLL steps of a DRNU sweep (temperature reads)
};

// Which data-driven sub-operations an operation's floor takes from the trace.
enum EventKinds : unsigned {
    kNoEvents = 0,
    kSamples = 1u << 0,
    kExposures = 1u << 1,
    kGrays = 1u << 2,
    kExp2d = 1u << 3,
    kSampleModes = 1u << 4,
    kCalibTransfers = 1u << 5,
    kSweepSteps = 1u << 6,
    // What auto-exposure may do on its own.
    kAutoExposure = kExposures | kGrays | kExp2d | kSampleModes,
};

Events scan(const std::vector<rq57sim::TraceEntry> &trace, size_t begin, size_t end);
Cost measured(const std::vector<rq57sim::TraceEntry> &trace, size_t begin, size_t end);
// The floor: fixed part, the retries, and the allowed sub-operations, with a
// sample costing `sample` (single-shot samples include their trigger).
Cost floor_of(Cost fixed, const Events &e, unsigned kinds, Cost sample);

}  // namespace rq57bench
