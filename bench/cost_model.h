// cost_model.h - the bus cost of an operation as its trace shows it (reads,
// writes, waits), and the floor its algorithm allows, built from the costs of
// the register layer's accesses (bus_cost.h).
//
// A floor has a fixed part (what the operation does whatever the sensor says)
// and a sensor-paced part read from the trace: poll retries (a status read that
// found the sensor not ready, 1 ms, and the same status read again) and, for
// the loops of auto-exposure and the calibrations, the sub-operations that the
// data called for (samples, exposure writes, gray captures, ...).
#pragma once

#include <cstdint>
#include <vector>

#include "bus_cost.h"
#include "rq57sim/sim.h"

namespace rq57bench {

// The units of cost (bus_cost.h) are shared with the table of operations.
using namespace rq57ops;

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

Events scan(const std::vector<rq57sim::TraceEntry> &trace, size_t begin, size_t end);
Cost measured(const std::vector<rq57sim::TraceEntry> &trace, size_t begin, size_t end);
// The floor: fixed part, the retries, and the allowed sub-operations, with a
// sample costing `sample` (single-shot samples include their trigger).
Cost floor_of(Cost fixed, const Events &e, unsigned kinds, Cost sample);

}  // namespace rq57bench
