// cost_model.cpp - reading costs and sensor pacing from a trace slice.
#include "cost_model.h"

namespace rq57bench {
namespace {

using rq57sim::TraceEntry;

constexpr uint64_t kPollIntervalUs = 1000;
constexpr uint8_t kAllFlags = RQ57_MEAS_BUF_VALID | RQ57_MEAS_DCS | RQ57_MEAS_GRAY;

// Whether a status read found the sensor not ready for some poll of this
// register: boot flag not 1; mailbox empty (0) or OTP busy (2); a handshake
// flag of 0x3C still down.
bool not_ready(uint8_t reg, uint8_t v) {
    switch (reg) {
    case RQ57_REG_BOOT_STATUS: return v != 1;
    case RQ57_REG_READ_STATUS: return v == 0 || v == RQ57_OTP_BUSY;
    case RQ57_REG_MEAS_STATUS: return (v & kAllFlags) != kAllFlags;
    default: return false;
    }
}

bool is_read(const TraceEntry &e, uint8_t reg) { return e.kind == TraceEntry::Read && e.reg == reg; }
bool is_write(const TraceEntry &e, uint8_t reg) { return e.kind == TraceEntry::Write && e.reg == reg; }

// Bit 0 of the last read of the measurement control register before i.
bool measuring_before(const std::vector<TraceEntry> &t, size_t begin, size_t i) {
    while (i-- > begin)
        if (is_read(t[i], RQ57_REG_MEAS_CTRL)) return (t[i].value & RQ57_MEAS_RUN) != 0;
    return false;
}

}  // namespace

Events scan(const std::vector<TraceEntry> &t, size_t begin, size_t end) {
    Events e;
    for (size_t i = begin; i < end; ++i) {
        const TraceEntry &x = t[i];
        if (x.kind == TraceEntry::Read && i + 2 < end && not_ready(x.reg, x.value) &&
            t[i + 1].kind == TraceEntry::Wait && t[i + 1].wait_us == kPollIntervalUs && is_read(t[i + 2], x.reg))
            ++e.retries;
        if (is_read(x, RQ57_REG_DIST + 1)) ++e.samples;
        if (is_write(x, RQ57_REG_EXP3D + 1)) {
            ++e.exposures;
            if (measuring_before(t, begin, i)) ++e.exposures_running;
        }
        if (is_read(x, RQ57_REG_GRAY + 1)) {
            ++e.grays;
            if (measuring_before(t, begin, i)) ++e.grays_running;
        }
        if (is_write(x, RQ57_REG_TOF_WRITE_ADDR)) {
            if (x.value == RQ57_TOF_EXP2D_0) ++e.exp2d_writes;
            if (x.value == RQ57_TOF_SAMPLE_0D) ++e.sample_modes;
        }
        if (is_write(x, RQ57_REG_DRNU + 1)) ++e.calib_transfers;  // drnu[0], high byte first
        if (is_read(x, RQ57_REG_TEMPERATURE + 1)) ++e.sweep_steps;
    }
    return e;
}

Cost measured(const std::vector<TraceEntry> &t, size_t begin, size_t end) {
    Cost c;
    for (size_t i = begin; i < end; ++i) {
        switch (t[i].kind) {
        case TraceEntry::Read: ++c.reads; break;
        case TraceEntry::Write: ++c.writes; break;
        case TraceEntry::Wait: c.wait_us += t[i].wait_us; break;
        }
    }
    return c;
}

Cost floor_of(Cost fixed, const Events &e, unsigned kinds, Cost sample) {
    Cost c = fixed + e.retries * kRetry;
    if (kinds & kSamples) c = c + e.samples * sample;
    if (kinds & kExposures)
        c = c + e.exposures_running * set3dexp_cost(true) + (e.exposures - e.exposures_running) * set3dexp_cost(false);
    if (kinds & kGrays) c = c + e.grays_running * gray_cost(true) + (e.grays - e.grays_running) * gray_cost(false);
    if (kinds & kExp2d) c = c + e.exp2d_writes * kTof24Write;
    if (kinds & kSampleModes) c = c + e.sample_modes * kSampleModeSet;
    if (kinds & kCalibTransfers) c = c + e.calib_transfers * kCalibTransfer;
    // A DLL step, 1 ms, 32 samples each followed by 5 ms, the temperature.
    if (kinds & kSweepSteps) c = c + e.sweep_steps * (kDllStep + ms(1) + 32 * ms(5) + kHalfRead);
    return c;
}

}  // namespace rq57bench
