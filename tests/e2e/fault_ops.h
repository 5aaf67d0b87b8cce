// fault_ops.h - the fault campaign's cases: every operation of the table of
// core operations (core_ops.h) that talks to the sensor, with its world, the
// rule that finds which of its accesses' statuses reach its result, the
// bounds of its waits, and one run of it with an access failing or a flag
// that never rises.
//
// Accesses are found by register (the first write of 0x3D, the last
// read-modify-write of 0x3E before a poll), never by their position in the
// flow, so that an access added elsewhere moves no expectation.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core_ops.h"
#include "fault_harness.h"

namespace rq57fault {

using Log = std::vector<Access>;
using Mask = std::vector<bool>;  // true: the access's status reaches the result

inline bool is_read(const Access &a, uint8_t reg) { return !a.write && a.reg == reg; }
inline bool is_write(const Access &a, uint8_t reg) { return a.write && a.reg == reg; }

// ---- poll loops in a recorded flow ----------------------------------------
// A poll of direct 0x3C is a run of reads of it that are not the read half of a
// read-modify-write; the data read after the run tells which flag it waited for.
enum class PollKind { Buffer, Dcs, Gray };
struct PollRun {
    size_t first, last;
    PollKind kind;
};

inline bool is_rmw_read(const Log &a, size_t i) { return i + 1 < a.size() && is_write(a[i + 1], RQ57_REG_MEAS_STATUS); }

inline std::vector<PollRun> poll_runs(const Log &a) {
    std::vector<PollRun> runs;
    for (size_t i = 0; i < a.size();) {
        if (!is_read(a[i], RQ57_REG_MEAS_STATUS) || is_rmw_read(a, i)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < a.size() && is_read(a[j + 1], RQ57_REG_MEAS_STATUS) && !is_rmw_read(a, j + 1)) ++j;
        // The data read first after the run, before the next poll, names the flag.
        PollKind kind = PollKind::Buffer;
        for (size_t k = j + 1; k < a.size(); ++k) {
            if (is_read(a[k], RQ57_REG_MEAS_STATUS) && !is_rmw_read(a, k)) break;
            if (is_read(a[k], RQ57_REG_DCS_DATA)) kind = PollKind::Dcs;
            if (is_read(a[k], RQ57_REG_GRAY + 1)) kind = PollKind::Gray;
            if (is_read(a[k], RQ57_REG_DCS_DATA) || is_read(a[k], RQ57_REG_GRAY + 1) || is_read(a[k], RQ57_REG_DIST + 1))
                break;
        }
        runs.push_back(PollRun{i, j, kind});
        i = j + 1;
    }
    return runs;
}

inline void set_range(Mask &m, size_t first, size_t last, bool v) {
    for (size_t i = first; i <= last && i < m.size(); ++i) m[i] = v;
}

// The buffer-valid poll looks at no read status.
inline void drop_buffer_polls(const Log &a, Mask &m) {
    for (const PollRun &r : poll_runs(a))
        if (r.kind == PollKind::Buffer) set_range(m, r.first, r.last, false);
}

// In single-shot mode RQ57_GetRangingData triggers its sample with a start
// whose status it does not use: the read-modify-write of 0x3E before its poll.
inline std::optional<size_t> find_first(const Log &a, size_t from, bool (*pred)(const Access &)) {
    for (size_t i = from; i < a.size(); ++i)
        if (pred(a[i])) return i;
    return std::nullopt;
}
// The last match before `end` (the whole flow by default).
inline std::optional<size_t> find_last(const Log &a, bool (*pred)(const Access &), size_t end = SIZE_MAX) {
    for (size_t i = std::min(end, a.size()); i-- > 0;)
        if (pred(a[i])) return i;
    return std::nullopt;
}

// In single-shot mode RQ57_GetRangingData triggers its sample with a start
// whose status it does not use: the last read-modify-write of 0x3E before its
// poll.
inline void drop_sample_triggers(const Log &a, Mask &m) {
    for (const PollRun &r : poll_runs(a)) {
        if (r.kind != PollKind::Buffer) continue;
        const auto sample = find_first(a, r.last + 1, [](const Access &x) { return is_read(x, RQ57_REG_DIST + 1); });
        const auto next_poll = find_first(a, r.last + 1, [](const Access &x) { return is_read(x, RQ57_REG_MEAS_STATUS); });
        if (!sample || (next_poll && *next_poll < *sample)) continue;  // no sample read after this poll
        const auto start = find_last(a, [](const Access &x) { return is_write(x, RQ57_REG_MEAS_CTRL); }, r.first);
        const auto start_read =
            start ? find_last(a, [](const Access &x) { return is_read(x, RQ57_REG_MEAS_CTRL); }, *start) : std::nullopt;
        EXPECT_TRUE(start && start_read && (a[*start].value & RQ57_MEAS_RUN))
            << "no trigger before the sample poll at access " << r.first;
        if (!start || !start_read) continue;
        m[*start_read] = m[*start] = false;
    }
}

// ---- the operations --------------------------------------------------------
// The flags that never rise: every Stuck fault of the sim's table; the rows'
// expectations (core_ops.cpp) name some of them.
using rq57ops::Budget;
using rq57ops::Expect;
using rq57ops::Flag;
using rq57ops::Reports;

inline std::vector<Flag> stuck_flags() {
    std::vector<Flag> flags;
    for (const rq57sim::Fault &f : rq57sim::fault_table())
        if (f.kind == rq57sim::Fault::Stuck) flags.push_back(Flag{f.name});
    return flags;
}

inline std::string flag_name(Flag f) { return std::string(f.name); }

inline void raise_flag_fault(rq57sim::Scene &s, Flag f) {
    EXPECT_TRUE(rq57sim::set_fault(f.name, s)) << "no fault named " << f.name << " in the sim's table";
}

// The bounded waits of a budget: a flag poll gives up after 2000 x 1 ms, a
// TOF mailbox read after 200 polls plus the 1 ms before.
constexpr uint64_t kFlagPollCapUs = 2000u * 1000u + 1000u;
constexpr uint64_t kTofReadCapUs = 201u * 1000u + 1000u;

inline uint64_t bound_us(const Budget &b, uint64_t healthy_us) {
    return healthy_us + b.flag_polls * kFlagPollCapUs + b.tof_reads * kTofReadCapUs + b.extra_us;
}
inline uint64_t bound_accesses(const Budget &b, uint64_t healthy_accesses) {
    return 4 * healthy_accesses + b.flag_polls * 2001u + b.tof_reads * 203u + 10000u;
}

// One case of the campaign: a row of the table, or a host flow set beside one.
struct OpCase {
    std::string name;
    std::string scene = "distance=800";
    int mode = 0;                              // bring-up range mode: 0 single shot, 1 continuous
    std::function<void(RQ57_Dev_t &)> setup;   // before the operation, not counted
    std::function<int(RQ57_Dev_t &)> op;
    std::function<Mask(const Log &)> reported;  // null: every access
    Budget budget;
    std::map<Flag, Expect> flags;  // flags not named: the same result as without the fault
    bool has_status = true;        // false: void operations and AE_algo_func's decision
    unsigned shards = 1;
    bool brought_up = true;        // false: the operation meets the sensor as it booted
};

inline Mask all(const Log &a, bool v) { return Mask(a.size(), v); }

inline Mask only_first(const Log &a) {
    Mask m = all(a, false);
    if (!m.empty()) m[0] = true;
    return m;
}

inline Mask config_reported(const Log &a) {
    Mask m = all(a, true);
    // Step 1: the stop, the first read-modify-write of 0x3E.
    auto stop = find_first(a, 0, [](const Access &x) { return is_write(x, RQ57_REG_MEAS_CTRL); });
    auto stop_read = stop ? find_last(a, [](const Access &x) { return is_read(x, RQ57_REG_MEAS_CTRL); }, *stop) : std::nullopt;
    EXPECT_TRUE(stop && stop_read) << "no stop step";
    if (!stop || !stop_read) return m;
    m[*stop_read] = m[*stop] = false;
    auto set3d = find_first(a, *stop + 1, [](const Access &x) { return is_read(x, RQ57_REG_MEAS_CTRL); });
    EXPECT_TRUE(set3d.has_value()) << "no 3D exposure step";
    if (set3d) set_range(m, *set3d, a.size() - 1, false);  // step 18: 3D exposure
    return m;
}

inline Mask ranging_reported(const Log &a) {
    Mask m = all(a, true);
    drop_sample_triggers(a, m);
    return m;
}

// The 3D exposure that AE_MainFunc writes is the last one in its flow.
inline Mask ae_main_reported(const Log &a) {
    Mask m = all(a, false);
    auto tof72 = find_last(a, [](const Access &x) { return is_write(x, RQ57_REG_TOF_WRITE_ADDR) && x.value == RQ57_TOF_EXP3D_0; });
    if (!tof72) return m;
    for (size_t i = *tof72; i-- > 0;) {
        if (is_read(a[i], RQ57_REG_MEAS_CTRL)) {
            set_range(m, i, a.size() - 1, true);
            break;
        }
    }
    return m;
}

inline Mask xtalk_reported(const Log &a) {
    Mask m = all(a, true);
    auto exp_end = find_first(a, 0, [](const Access &x) { return is_write(x, RQ57_REG_EXP3D); });
    std::vector<size_t> readouts;
    for (size_t i = 0; i < a.size(); ++i)
        if (is_read(a[i], RQ57_REG_DIST + 1)) readouts.push_back(i);
    EXPECT_TRUE(exp_end.has_value());
    EXPECT_EQ(readouts.size(), 12u) << "two warm-up and ten counted samples";
    if (!exp_end || readouts.size() != 12) return m;
    auto warm_end = find_first(a, readouts[1], [](const Access &x) { return is_write(x, RQ57_REG_MEAS_STATUS); });
    EXPECT_TRUE(warm_end.has_value());
    if (warm_end) set_range(m, *exp_end + 1, *warm_end, false);
    drop_sample_triggers(a, m);  // the counted samples' own triggers; their explicit starts count
    return m;
}

inline Mask drnu_calibration_reported(const Log &a) {
    Mask m = all(a, false);
    // Preparation: range mode 0, amplitude threshold 0, mask 0, Steplsb 0,
    // each the first write of its register, in this order.
    const uint8_t prep[] = {RQ57_REG_RANGE_MODE, RQ57_REG_AMP_TH + 1, RQ57_REG_AMP_TH, RQ57_REG_TOF_BAD + 1,
                            RQ57_REG_TOF_BAD, RQ57_REG_STEPLSB + 1, RQ57_REG_STEPLSB};
    size_t from = 0;
    for (uint8_t reg : prep) {
        size_t i = from;
        while (i < a.size() && !is_write(a[i], reg)) ++i;
        EXPECT_LT(i, a.size()) << "no preparing write of 0x" << std::hex << int(reg);
        if (i >= a.size()) break;
        m[i] = true;
        from = i + 1;
    }
    // Bad-pixel detection: from the DCS request to the mask write.
    auto dcs_req = find_first(a, 0, [](const Access &x) { return is_write(x, RQ57_REG_MEAS_CTRL) && (x.value & RQ57_MEAS_DCS); });
    EXPECT_TRUE(dcs_req.has_value()) << "no bad-pixel detection";
    if (dcs_req) {
        auto mask = find_first(a, *dcs_req, [](const Access &x) { return is_write(x, RQ57_REG_TOF_BAD); });
        EXPECT_TRUE(mask.has_value());
        if (mask) set_range(m, *dcs_req - 1, *mask, true);
    }
    // The block's transfer: from drnu[0]'s high byte to ct_calib_amp.
    auto xfer_end = find_last(a, [](const Access &x) { return is_write(x, RQ57_REG_CT_AMP); });
    auto xfer_begin = xfer_end ? find_last(a, [](const Access &x) { return is_write(x, RQ57_REG_DRNU + 1); }, *xfer_end)
                               : std::nullopt;
    EXPECT_TRUE(xfer_begin && xfer_end) << "no block transfer";
    if (xfer_begin && xfer_end) set_range(m, *xfer_begin, *xfer_end, true);
    // The final range-mode restore: the last write of 0x3D, after the transfer.
    auto restore = find_last(a, [](const Access &x) { return is_write(x, RQ57_REG_RANGE_MODE); });
    EXPECT_TRUE(restore && xfer_end && *restore > *xfer_end) << "no range-mode restore at the end";
    if (restore) m[*restore] = true;
    return m;
}

// Only the two range-mode writes; the start after the restore is not used.
inline Mask steplsb_reported(const Log &a) {
    Mask m = all(a, false);
    auto first = find_first(a, 0, [](const Access &x) { return is_write(x, RQ57_REG_RANGE_MODE); });
    auto last = find_last(a, [](const Access &x) { return is_write(x, RQ57_REG_RANGE_MODE); });
    EXPECT_TRUE(first && last && *first < *last) << "not two range-mode writes";
    if (first) m[*first] = true;
    if (last) m[*last] = true;
    return m;
}

// Which accesses of the healthy flow `a` report their status.
inline Mask reported_mask(const OpCase &c, const Log &a) {
    Mask m = c.reported ? c.reported(a) : all(a, true);
    drop_buffer_polls(a, m);
    return m;
}

// The rule of the table that finds an operation's reported accesses.
inline std::function<Mask(const Log &)> reported_by(Reports r) {
    switch (r) {
    case Reports::Every: return nullptr;
    case Reports::FirstOnly: return only_first;
    case Reports::Nothing: return [](const Log &a) { return all(a, false); };
    case Reports::ConfigSteps: return config_reported;
    case Reports::NotTheTrigger: return ranging_reported;
    case Reports::ItsExposure: return ae_main_reported;
    case Reports::CountedSamples: return xtalk_reported;
    case Reports::DrnuSteps: return drnu_calibration_reported;
    case Reports::RangeModeWrites: return steplsb_reported;
    }
    return nullptr;
}

// Every operation of the table that talks to the sensor.
inline const std::vector<OpCase> &operations() {
    static const std::vector<OpCase> ops = [] {
        std::vector<OpCase> v;
        for (const rq57ops::CoreOp &row : rq57ops::core_operations()) {
            if (!row.faults) continue;
            const rq57ops::SensorFaults &f = *row.faults;
            OpCase c;
            c.name = row.name;
            c.scene = f.scene;
            c.mode = f.mode;
            if (f.setup) c.setup = f.setup;
            c.op = row.call;
            c.reported = reported_by(f.reports);
            c.budget = f.budget;
            c.flags = f.flags;
            c.has_status = f.has_status;
            c.shards = f.shards;
            v.push_back(std::move(c));
        }
        return v;
    }();
    return ops;
}

// An operation of the table by its name; a name it does not hold fails the test.
inline const OpCase &op_named(const std::string &name) {
    for (const OpCase &c : operations())
        if (c.name == name) return c;
    ADD_FAILURE() << "no operation " << name;
    return operations().front();
}

// The calibrations' rows, beside which the host's calibration flows run.
inline constexpr const char *kDrnuCalibration = "RQ57_Calibration (DRNU, 150 mm)";
inline constexpr const char *kXtalkCalibration = "XTalk_Calibration";
inline constexpr const char *kSteplsbCalibration = "RQ57_SteplsbCalibration (800 mm)";

// A test case's name: letters and digits, runs of anything else one '_'.
inline std::string case_name(const std::string &text) {
    std::string n;
    for (char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            n += ch;
        else if (!n.empty() && n.back() != '_')
            n += '_';
    }
    while (!n.empty() && n.back() == '_') n.pop_back();
    return n;
}

// ---- one run ---------------------------------------------------------------
struct Outcome {
    int status = 0;
    Log log;
    uint64_t us = 0;
    int bring_up = -1;               // the host's bring-up before the operation
    rq57host::Account bring_up_account;
};

struct RunSpec {
    Inject how = Inject::None;
    uint64_t index = 0;
    std::optional<Flag> flag;
    uint64_t bound_us = UINT64_MAX / 2;
    uint64_t max_accesses = UINT64_MAX / 2;
};

inline std::string describe(const OpCase &c, const RunSpec &r) {
    std::string s = c.name + " [scene " + c.scene + ", bring-up mode " + std::to_string(c.mode) + "]";
    if (r.how == Inject::Loud) s += " with access " + std::to_string(r.index) + " failing";
    if (r.how == Inject::Silent) s += " with access " + std::to_string(r.index) + " lost silently";
    if (r.flag) s += " with " + flag_name(*r.flag);
    return s;
}

// Looks at the world after the operation (the bus no longer armed, the flag
// fault cleared): the record, and the sensor as the next caller finds it.
using Inspect = std::function<void(RQ57_Dev_t &, rq57sim::Sensor &)>;

inline Outcome run_op(const OpCase &c, const RunSpec &r, const Inspect &inspect = {}) {
    FaultRig rig(c.scene, c.mode, c.brought_up);
    FaultBus &bus = rig.bus;
    rq57sim::Sensor &sensor = rig.sensor;
    RQ57_Dev_t &dev = rig.dev;
    Outcome o;
    if (c.brought_up) {
        o.bring_up = rig.status;
        o.bring_up_account = rig.account;
    }
    if (c.setup) c.setup(dev);
    if (r.flag) raise_flag_fault(sensor.scene(), *r.flag);
    bus.arm(r.how, r.index, r.bound_us, r.max_accesses, describe(c, r));
    o.status = c.op(dev);
    o.log = bus.log();
    o.us = bus.elapsed_us();
    bus.disarm();
    if (inspect) {
        if (r.flag) sensor.scene() = scene_of(c.scene);
        inspect(dev, sensor);
    }
    return o;
}

}  // namespace rq57fault
