// core_ops.h - the table of the core's public operations, one row a case:
// how to call it on a device record, and what each check takes from it:
//   - the operation-cost check (bench/opcost.cpp): its floor;
//   - the fault campaign (tests/e2e/fault_ops.h), when it talks to the
//     sensor: which of its accesses' statuses reach its result, its bounded
//     waits, what a flag that never rises must give;
//   - the null-argument test (tests/core/null_args_test.cpp), when it takes a
//     pointer: the call with each pointer null.
// A new operation is one row in core_ops.cpp.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "bus_cost.h"
#include "rq57/rq57.h"

namespace rq57ops {

using Call = int (*)(RQ57_Dev_t &);     // the status, or 0 where there is none
using Prepare = void (*)(RQ57_Dev_t &);  // before the call, not measured

// The operation-cost check: the operation on a sensor the host layer brought
// up, its reads, writes and waits against its floor.
struct CostFloor {
    const char *stated = "";      // the floor as the operation's documentation states it, or ""
    Cost fixed = kNothing;        // what it does whatever the sensor says
    unsigned kinds = kNoEvents;   // the sub-operations the data may call for (EventKinds)
    Cost sample = kSample;        // what one of those samples costs
    bool continuous = true;       // bring-up's range mode
    const char *scene = "";
    Prepare prepare = nullptr;
};

// A flag that never rises: a Stuck fault of the sim's fault table, by name.
struct Flag {
    std::string_view name;
    auto operator<=>(const Flag &) const = default;
};

// What a flag that never rises must give: a non-zero status, exactly a value,
// or anything (the operation drops the status and its result follows the data).
struct Expect {
    enum Kind { Same, Nonzero, Exactly, Any } kind = Same;  // Same: as without the fault
    int value = 0;
};
inline Expect nonzero() { return Expect{Expect::Nonzero, 0}; }
inline Expect exactly(int v) { return Expect{Expect::Exactly, v}; }
inline Expect any() { return Expect{Expect::Any, 0}; }

// The most bounded waits an operation may make: polls of a flag (2000 x 1 ms
// each), TOF mailbox reads (200 polls plus the 1 ms before), and any fixed
// waits beyond the healthy run's (DRNU sweep restarts).
struct Budget {
    uint64_t flag_polls = 0;
    uint64_t tof_reads = 0;
    uint64_t extra_us = 0;
};

// Which accesses' statuses reach the result. The buffer-valid poll never
// reports its reads, wherever it runs; the rules find accesses by register
// (the first write of 0x3D, the last read-modify-write of 0x3E before a
// poll), never by their position in the flow.
enum class Reports {
    Every,            // every access (GetOtpData, GetRevisionVersionData: the OR of their OTP reads)
    FirstOnly,        // InitDevice: its direct 0x3D read; SetRangeMode: its 0x3D write, not the start
    Nothing,          // void operations, AE_algo_func, auto_set_exp
    ConfigSteps,      // config: not step 1 (stop), not step 18 (3D exposure)
    NotTheTrigger,    // GetRangingData in single-shot mode: not its trigger
    ItsExposure,      // AE_MainFunc: only its RQ57_Set3dExp
    CountedSamples,   // XTalk_Calibration: its 3D exposure and the ten counted samples, not the warm-up
    DrnuSteps,        // RQ57_Calibration: preparation, bad-pixel detection, the block's transfer and the
                      // final range-mode write; not auto-exposure, TOF 0x88, the DLL steps, the sweep
    RangeModeWrites,  // RQ57_SteplsbCalibration: only its two range-mode writes
};

// The fault campaign: the operation on a booted sensor the host brought up,
// every access failing once, every flag that never rises.
struct SensorFaults {
    Budget budget;
    std::map<Flag, Expect> flags = {};  // flags not named: the same result as without the fault
    Reports reports = Reports::Every;
    bool has_status = true;             // false: void operations and AE_algo_func's decision
    unsigned shards = 1;                // test cases the access faults are split into
    int mode = 0;                       // bring-up's range mode: 0 single shot, 1 continuous
    const char *scene = "distance=800";
    Prepare setup = nullptr;
};

// The call with one pointer argument null; void operations return `expect`
// themselves (or what the pointer that is there holds).
struct NullArg {
    const char *which;  // the argument, where there are several
    long long (*call)(RQ57_Dev_t *);
    long long expect;
};

struct CoreOp {
    const char *name;  // as docs/performance.md lists it
    Call call;
    std::optional<CostFloor> cost;        // none: the op-cost check leaves it out
    std::optional<SensorFaults> faults;   // none: it does not talk to the sensor (or another row covers it)
    std::vector<NullArg> null_args = {};  // none: it takes no pointer (or another row covers it)
};

const std::vector<CoreOp> &core_operations();

}  // namespace rq57ops
