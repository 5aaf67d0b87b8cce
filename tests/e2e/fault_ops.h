// fault_ops.h - every public operation of the core that talks to the sensor,
// with its world, which of its accesses' statuses reach its result, how many
// bounded waits it may make at most, and what a flag that never rises must
// give.
//
// Which statuses an operation reports:
//   - InitDevice: only the direct 0x3D read;
//   - config: not step 1 (stop) and not step 18 (3D exposure);
//   - SetRangeMode: only its 0x3D write (the start it may make is not used);
//   - GetRangingData in single-shot mode: not its trigger;
//   - the buffer-valid poll never reports its reads, wherever it runs;
//   - GetDevInfo, SleepModePreSetup, WakeupSetup, WaitDistAmpBufReady,
//     AE_algo_func, auto_set_exp: nothing;
//   - AE_MainFunc: only its RQ57_Set3dExp;
//   - XTalk_Calibration: its 3D exposure and the ten counted samples (start
//     and sample), not the two warm-up samples;
//   - RQ57_Calibration: the preparation, bad-pixel detection, the transfer of
//     the block and the final range-mode write; not auto-exposure, the TOF
//     0x88 change, the DLL steps, the sweep's samples and temperatures;
//   - RQ57_SteplsbCalibration: only the two range-mode writes;
//   - every other operation (GetOtpData and GetRevisionVersionData among
//     them: the OR of their OTP reads): every access.
//
// Accesses are found by register (the first write of 0x3D, the last
// read-modify-write of 0x3E before a poll), never by their position in the
// flow, so that an access added elsewhere moves no expectation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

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
// A flag that never rises: a Stuck fault of the sim's fault table, by name.
// The campaign runs every Stuck fault of the table; the names below are the
// ones the operations' expectations refer to.
struct Flag {
    std::string_view name;
    static const Flag MailboxNever, BufNever, GrayNever, DcsNever, OtpBusy, NeverBoot;
    auto operator<=>(const Flag &) const = default;
};
inline constexpr Flag Flag::MailboxNever{"mailbox_never"}, Flag::BufNever{"buf_never"},
    Flag::GrayNever{"gray_never"}, Flag::DcsNever{"dcs_never"}, Flag::OtpBusy{"otp_busy"},
    Flag::NeverBoot{"never_boot"};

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
constexpr uint64_t kFlagPollCapUs = 2000u * 1000u + 1000u;
constexpr uint64_t kTofReadCapUs = 201u * 1000u + 1000u;

inline uint64_t bound_us(const Budget &b, uint64_t healthy_us) {
    return healthy_us + b.flag_polls * kFlagPollCapUs + b.tof_reads * kTofReadCapUs + b.extra_us;
}
inline uint64_t bound_accesses(const Budget &b, uint64_t healthy_accesses) {
    return 4 * healthy_accesses + b.flag_polls * 2001u + b.tof_reads * 203u + 10000u;
}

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

inline int void_op(void (*f)(RQ57_Dev_t *), RQ57_Dev_t &dev) {
    f(&dev);
    return 0;
}

// The operation table names only the members each entry needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
inline const std::vector<OpCase> &operations() {
    static const std::vector<OpCase> ops = [] {
        std::vector<OpCase> v;
        auto add = [&](OpCase c) { v.push_back(std::move(c)); };
        const Budget none{};
        const Budget one_tof{0, 1, 0};
        const Budget one_poll{1, 0, 0};
        const Expect tof_timeout = nonzero();

        add({.name = "ReadByte", .op = [](RQ57_Dev_t &d) { uint8_t v = 0; return RQ57_ReadByte(&d, RQ57_REG_RANGE_MODE, &v); }, .budget = none});
        add({.name = "WriteByte", .op = [](RQ57_Dev_t &d) { return RQ57_WriteByte(&d, RQ57_REG_TEMP_UPDATE_INV, 2); }, .budget = none});
        add({.name = "ReadHalfWord", .op = [](RQ57_Dev_t &d) { uint16_t v = 0; return RQ57_ReadHalfWord(&d, RQ57_REG_DIST, &v); }, .budget = none});
        add({.name = "WriteHalfWord", .op = [](RQ57_Dev_t &d) { return RQ57_WriteHalfWord(&d, RQ57_REG_AMP_TH, 300); }, .budget = none});
        add({.name = "TOFReadByte", .op = [](RQ57_Dev_t &d) { uint8_t v = 0; return RQ57_TOFReadByte(&d, RQ57_TOF_FREQ, &v); },
             .budget = one_tof, .flags = {{Flag::MailboxNever, exactly(RQ57_ERR_TIMEOUT)}, {Flag::NeverBoot, exactly(RQ57_ERR_TIMEOUT)}}});
        add({.name = "TOFWriteByte", .op = [](RQ57_Dev_t &d) { return RQ57_TOFWriteByte(&d, RQ57_TOF_DLL_STEP, 1); }, .budget = none});
        add({.name = "OTPReadByte", .op = [](RQ57_Dev_t &d) { uint8_t v = 0; return RQ57_OTPReadByte(&d, RQ57_OTP_FREQ_CODE, &v); },
             .budget = one_poll, .flags = {{Flag::OtpBusy, exactly(RQ57_ERR_TIMEOUT)}}});
        add({.name = "GetOtpData", .op = [](RQ57_Dev_t &d) { uint8_t b[4] = {}; return RQ57_GetOtpData(&d, b, 0, 3); },
             .budget = {4, 0, 0}, .flags = {{Flag::OtpBusy, exactly(RQ57_ERR_TIMEOUT)}}});
        add({.name = "GetRevisionVersionData", .op = [](RQ57_Dev_t &d) { uint8_t b[2] = {}; return RQ57_GetRevisionVersionData(&d, b, 5, 6); },
             .budget = {2, 0, 0}, .flags = {{Flag::OtpBusy, exactly(RQ57_ERR_TIMEOUT)}}});
        add({.name = "GetFirmwareVersion", .op = [](RQ57_Dev_t &d) { uint8_t b[2] = {}; return RQ57_GetFirmwareVersion(&d, b); }, .budget = none});
        add({.name = "ReadOTPCalibData", .op = [](RQ57_Dev_t &d) { RQ57_CalibrateData_t r{}; return RQ57_ReadOTPCalibData(&d, &r); }, .budget = none});
        add({.name = "ReadCalibDataFromRQ57", .op = [](RQ57_Dev_t &d) { return RQ57_ReadCalibDataFromRQ57(&d); }, .budget = none});
        add({.name = "UpdateCalibData2RQ57", .op = [](RQ57_Dev_t &d) { return RQ57_UpdateCalibData2RQ57(&d); }, .budget = none});
        add({.name = "DrnuOff", .op = [](RQ57_Dev_t &d) { return RQ57_DrnuOff(&d); }, .budget = none});
        add({.name = "DrnuOn", .op = [](RQ57_Dev_t &d) { return RQ57_DrnuOn(&d); }, .budget = none});
        add({.name = "InitDevice", .op = [](RQ57_Dev_t &d) { return RQ57_InitDevice(&d); }, .reported = only_first, .budget = {12, 0, 0}});
        add({.name = "GetDevInfo", .op = [](RQ57_Dev_t &d) { return void_op(RQ57_GetDevInfo, d); },
             .reported = [](const Log &a) { return all(a, false); }, .budget = {12, 0, 0}, .has_status = false});
        add({.name = "config", .op = [](RQ57_Dev_t &d) { return RQ57_config(&d); }, .reported = config_reported,
             .budget = {1, 3, 0}, .flags = {{Flag::MailboxNever, tof_timeout}, {Flag::NeverBoot, tof_timeout}}});
        add({.name = "TofReset", .op = [](RQ57_Dev_t &d) { return RQ57_TofReset(&d); }, .budget = none});
        add({.name = "SetThermCompenstation", .op = [](RQ57_Dev_t &d) { return RQ57_SetThermCompenstation(&d, 0); }, .budget = none});
        add({.name = "SetUpdateTempInv", .op = [](RQ57_Dev_t &d) { return RQ57_SetUpdateTempInv(&d, 9); }, .budget = none});
        add({.name = "SetSlaveAddr", .op = [](RQ57_Dev_t &d) { return RQ57_SetSlaveAddr(&d, 0x56); }, .budget = none});
        add({.name = "set_vcsel", .op = [](RQ57_Dev_t &d) { return RQ57_set_vcsel(&d); }, .budget = one_tof,
             .flags = {{Flag::MailboxNever, tof_timeout}, {Flag::NeverBoot, tof_timeout}}});
        add({.name = "reset_vcsel", .op = [](RQ57_Dev_t &d) { return RQ57_reset_vcsel(&d); }, .budget = one_tof,
             .flags = {{Flag::MailboxNever, tof_timeout}, {Flag::NeverBoot, tof_timeout}}});
        add({.name = "LowPowerMode", .op = [](RQ57_Dev_t &d) { return RQ57_LowPowerMode(&d); }, .budget = none});
        add({.name = "SleepModePreSetup", .op = [](RQ57_Dev_t &d) { return void_op(RQ57_SleepModePreSetup, d); },
             .reported = [](const Log &a) { return all(a, false); }, .budget = none, .has_status = false});
        add({.name = "WakeupSetup", .op = [](RQ57_Dev_t &d) { return void_op(RQ57_WakeupSetup, d); },
             .reported = [](const Log &a) { return all(a, false); }, .budget = none, .has_status = false});
        add({.name = "StartMeasurement", .op = [](RQ57_Dev_t &d) { return RQ57_StartMeasurement(&d); }, .budget = none});
        add({.name = "StopMeasurement", .mode = 1, .op = [](RQ57_Dev_t &d) { return RQ57_StopMeasurement(&d); }, .budget = none});
        add({.name = "SetRangeMode", .op = [](RQ57_Dev_t &d) { return RQ57_SetRangeMode(&d, 3); }, .reported = only_first, .budget = none});
        add({.name = "SetSampleMode", .op = [](RQ57_Dev_t &d) { return RQ57_SetSampleMode(&d, 1); }, .budget = none});
        add({.name = "WaitDistAmpBufReady", .setup = [](RQ57_Dev_t &d) { RQ57_StartMeasurement(&d); },
             .op = [](RQ57_Dev_t &d) { return RQ57_WaitDistAmpBufReady(&d); }, .budget = one_poll,
             .flags = {{Flag::BufNever, exactly(RQ57_ERR_NO_SAMPLE)}, {Flag::NeverBoot, exactly(RQ57_ERR_NO_SAMPLE)}}});
        add({.name = "ClearBufValidFlag", .op = [](RQ57_Dev_t &d) { return RQ57_ClearBufValidFlag(&d); }, .budget = none});
        auto sample = [](RQ57_Dev_t &d) { RQ57_RangingData_t s{}; return RQ57_GetRangingData(&d, &s); };
        add({.name = "GetRangingData(single)", .op = sample, .reported = ranging_reported, .budget = one_poll,
             .flags = {{Flag::BufNever, nonzero()}, {Flag::NeverBoot, nonzero()}}});
        add({.name = "GetRangingData(continuous)", .mode = 1, .op = sample, .budget = one_poll,
             .flags = {{Flag::BufNever, nonzero()}, {Flag::NeverBoot, nonzero()}}});
        add({.name = "Set2dMode", .op = [](RQ57_Dev_t &d) { return RQ57_Set2dMode(&d); }, .budget = none});
        add({.name = "Set3dMode", .op = [](RQ57_Dev_t &d) { return RQ57_Set3dMode(&d); }, .budget = none});
        add({.name = "Set2dExp", .op = [](RQ57_Dev_t &d) { return RQ57_Set2dExp(&d, 7); }, .budget = none});
        auto set3d = [](RQ57_Dev_t &d) { return RQ57_Set3dExp(&d, 1000); };
        add({.name = "Set3dExp(single)", .op = set3d, .budget = one_poll});
        add({.name = "Set3dExp(continuous)", .mode = 1, .op = set3d, .budget = one_poll,
             .flags = {{Flag::BufNever, nonzero()}}});
        auto gray = [](RQ57_Dev_t &d) { uint16_t g = 0; return RQ57_GetGrayData(&d, &g); };
        add({.name = "GetGrayData(single)", .op = gray, .budget = {2, 0, 0},
             .flags = {{Flag::GrayNever, nonzero()}, {Flag::NeverBoot, nonzero()}}});
        add({.name = "GetGrayData(continuous)", .mode = 1, .op = gray, .budget = {2, 0, 0},
             .flags = {{Flag::GrayNever, nonzero()}, {Flag::BufNever, nonzero()}, {Flag::NeverBoot, nonzero()}}});
        add({.name = "SetAmpTh", .op = [](RQ57_Dev_t &d) { return RQ57_SetAmpTh(&d, 30); }, .budget = none});
        add({.name = "GetTemperatureFromRQ57", .op = [](RQ57_Dev_t &d) { uint16_t t = 0; return RQ57_GetTemperatureFromRQ57(&d, &t); }, .budget = none});
        add({.name = "temperature", .op = [](RQ57_Dev_t &d) { uint16_t t = 0; return RQ57_temperature(&d, &t); }, .budget = {0, 6, 0},
             .flags = {{Flag::MailboxNever, tof_timeout}, {Flag::NeverBoot, tof_timeout}}});

        // Auto-exposure decides on the sample the setup took.
        static RQ57_RangingData_t ae_sample{};
        auto take_sample = [](RQ57_Dev_t &d) { RQ57_GetRangingData(&d, &ae_sample); };
        add({.name = "AE_algo_func", .setup = take_sample,
             .op = [](RQ57_Dev_t &d) { uint16_t p = 2000; return AE_algo_func(&d, ae_sample.dist, ae_sample.amp, 1500, 700, d.exp3d_us, &p); },
             .reported = [](const Log &a) { return all(a, false); }, .budget = {3, 0, 0},
             .flags = {{Flag::MailboxNever, any()}, {Flag::BufNever, any()}, {Flag::GrayNever, any()},
                       {Flag::DcsNever, any()}, {Flag::OtpBusy, any()}, {Flag::NeverBoot, any()}},
             .has_status = false});
        add({.name = "AE_MainFunc", .setup = take_sample,
             .op = [](RQ57_Dev_t &d) { return AE_MainFunc(&d, ae_sample.dist, ae_sample.amp, 1500, 700); },
             .reported = ae_main_reported, .budget = {4, 0, 0}});
        const Budget auto_exp{99 * 5, 0, 0};
        add({.name = "auto_set_exp", .op = [](RQ57_Dev_t &d) { return auto_set_exp(&d, 1000); },
             .reported = [](const Log &a) { return all(a, false); }, .budget = auto_exp,
             .flags = {{Flag::BufNever, any()}, {Flag::GrayNever, any()}, {Flag::NeverBoot, any()}}, .shards = 2});
        add({.name = "XTalk_Calibration", .scene = "distance=800,xtalk=30", .op = [](RQ57_Dev_t &d) { return XTalk_Calibration(&d); },
             .reported = xtalk_reported, .budget = {13, 0, 0},
             .flags = {{Flag::BufNever, nonzero()}, {Flag::NeverBoot, nonzero()}}, .shards = 2});
        add({.name = "Read_DCS", .op = [](RQ57_Dev_t &d) { uint8_t raw[96] = {}; uint16_t s[64] = {}; return Read_DCS(&d, raw, s); },
             .budget = {4, 0, 0}, .flags = {{Flag::DcsNever, nonzero()}, {Flag::NeverBoot, nonzero()}}});
        add({.name = "FindBadPixel", .op = [](RQ57_Dev_t &d) { return RQ57_FindBadPixel(&d); },
             .budget = {4, 0, 0}, .flags = {{Flag::DcsNever, nonzero()}, {Flag::NeverBoot, nonzero()}}});
        add({.name = "rq57_dll_step", .op = [](RQ57_Dev_t &d) { return rq57_dll_step(&d, 5); }, .budget = one_tof,
             .flags = {{Flag::MailboxNever, tof_timeout}, {Flag::NeverBoot, tof_timeout}}});
        // DRNU calibration: two auto-exposure runs, four DCS phases, at most ten
        // sweeps of 16 x 32 samples with a DLL step each, and the TOF 0x88 change.
        const Budget drnu{2 * 99 * 5 + 4 + 10 * 16 * 32, 10 * 16 + 2, 9 * 16 * (21 + 32 * 5) * 1000ull};
        add({.name = "Calibration", .scene = "distance=150", .op = [](RQ57_Dev_t &d) { return RQ57_Calibration(&d); },
             .reported = drnu_calibration_reported, .budget = drnu,
             .flags = {{Flag::MailboxNever, any()}, {Flag::BufNever, any()}, {Flag::GrayNever, any()},
                       {Flag::DcsNever, nonzero()}, {Flag::NeverBoot, nonzero()}},
             .shards = 24});
        // Step-LSB calibration from continuous mode, so that both range-mode
        // writes happen: 15 warm-up samples with auto-exposure, 30 x 10 samples.
        add({.name = "SteplsbCalibration", .mode = 1, .op = [](RQ57_Dev_t &d) { return RQ57_SteplsbCalibration(&d); },
             .reported = steplsb_reported, .budget = {15 * 5 + 300, 0, 0},
             .flags = {{Flag::MailboxNever, any()}, {Flag::BufNever, any()}, {Flag::GrayNever, any()}, {Flag::NeverBoot, nonzero()}},
             .shards = 6});
        return v;
    }();
    return ops;
}
#pragma GCC diagnostic pop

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
