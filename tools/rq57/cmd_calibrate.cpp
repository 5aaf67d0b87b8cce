// cmd_calibrate.cpp - the three calibrations through the host layer, with a
// first look at the target and their progress read off the bus traffic.
#include <cstdio>
#include <optional>

#include "calib_file.h"
#include "command.h"
#include "commands.h"
#include "failure.h"
#include "progress.h"
#include "rq57/rq57_regs.h"
#include "signals.h"
#include "status_text.h"

namespace rq57tool {
namespace {

using rq57host::BusEvent;

constexpr unsigned kDllSteps = 16;
constexpr unsigned kSweepSamplesPerStep = 32;  // 2 discarded + 30 averaged
constexpr unsigned kXtalkSamples = 12;         // 2 discarded + 10 counted
constexpr unsigned kSteplsbWarmup = 15;
constexpr unsigned kSteplsbWorstSamples = 15 + 30 * 10;
// The lowest modulation frequency, 12 MHz, has the longest unambiguous range.
constexpr uint32_t kLongestRangeMm = RQ57_PHASE_PERIOD * 5u / 12u;

// A sample is over when its distance's low byte has been read (high byte first).
bool is_sample_read(const BusEvent &e) { return !e.write && e.reg == RQ57_REG_DIST; }

// Follows the TOF mailbox in the direct accesses: the register written to
// 0x4F, then the value to 0x50.
struct TofWriteTracker {
    int pending_reg = -1;
    bool feed(const BusEvent &e, uint8_t *tof_reg, uint8_t *value) {
        if (!e.write) return false;
        if (e.reg == RQ57_REG_TOF_WRITE_ADDR) {
            pending_reg = e.value;
            return false;
        }
        if (e.reg != RQ57_REG_TOF_WRITE_DATA || pending_reg < 0) return false;
        *tof_reg = static_cast<uint8_t>(pending_reg);
        *value = e.value;
        pending_reg = -1;
        return true;
    }
};

// DRNU: preparation (auto-exposure, bad pixels), then the sweep of the sixteen
// DLL steps, each announced by a write of TOF 0x89; a step back to 0 is a
// restart after the temperature moved.
struct DrnuProgress {
    Progress bar{"drnu"};
    TofWriteTracker tof;
    bool sweeping = false, finishing = false;
    int step = -1;
    unsigned samples = 0, restarts = 0;

    static void observe(const BusEvent &e, void *context) {
        auto &p = *static_cast<DrnuProgress *>(context);
        uint8_t reg = 0, value = 0;
        const bool tof_write = p.tof.feed(e, &reg, &value);
        // Most accesses change nothing the display shows.
        if (!(tof_write && reg == RQ57_TOF_DLL_STEP) && !is_sample_read(e)) return;
        if (tof_write && reg == RQ57_TOF_DLL_STEP) {
            const int next = value & 0x0F;
            if (!p.sweeping)
                p.sweeping = true;
            else if (next == 0 && p.step > 0)
                ++p.restarts;
            else if (next != p.step + 1)
                p.finishing = true;  // the DLL goes back to its working step
            p.step = next;
            p.samples = 0;
        }
        if (is_sample_read(e)) ++p.samples;
        p.show();
    }

    void show() {
        if (!sweeping) return bar.update(0.0, 0, [] { return std::string("auto-exposure and bad pixels"); });
        if (finishing) return bar.update(1.0, 1, [] { return std::string("checking and writing the block"); });
        const double within = std::min(samples, kSweepSamplesPerStep) / double(kSweepSamplesPerStep);
        const unsigned stage = 2 + static_cast<unsigned>(step) + kDllSteps * restarts;
        bar.update(0.05 + 0.95 * (step + within) / kDllSteps, stage, [&] {
            std::string label = "sweep step " + std::to_string(step + 1) + "/16";
            if (restarts > 0) label += " (restart " + std::to_string(restarts) + ": temperature moved)";
            return label;
        });
    }
};

// Crosstalk: twelve samples.
struct XtalkProgress {
    Progress bar{"xtalk"};
    unsigned samples = 0;
    static void observe(const BusEvent &e, void *context) {
        auto &p = *static_cast<XtalkProgress *>(context);
        if (!is_sample_read(e)) return;
        ++p.samples;
        p.bar.update(double(p.samples) / kXtalkSamples, p.samples, [&] {
            return "sample " + std::to_string(p.samples) + "/" + std::to_string(kXtalkSamples);
        });
    }
};

// Step-LSB: 15 warm-up samples, then rounds of ten, each round but the last
// ending in a new Steplsb sent to the chip. The bar counts the worst case.
struct SteplsbProgress {
    Progress bar{"steplsb"};
    unsigned samples = 0, updates = 0;
    static void observe(const BusEvent &e, void *context) {
        auto &p = *static_cast<SteplsbProgress *>(context);
        if (e.write && e.reg == RQ57_REG_STEPLSB) ++p.updates;
        if (!is_sample_read(e)) return;
        ++p.samples;
        const bool warming = p.samples <= kSteplsbWarmup;
        p.bar.update(double(p.samples) / kSteplsbWorstSamples, warming ? 0 : 1 + p.updates, [&] {
            return warming ? std::string("auto-exposure warm-up") : "iteration " + std::to_string(p.updates + 1) + "/30";
        });
    }
};

const char *kind_name(CalibKind k) {
    switch (k) {
    case CalibKind::Drnu: return "DRNU calibration";
    case CalibKind::Xtalk: return "crosstalk calibration";
    case CalibKind::Steplsb: return "step-LSB calibration";
    }
    return "";
}

const char *distance_option(CalibKind k) { return k == CalibKind::Drnu ? "--box-mm" : "--target-mm"; }

void print_result(const RQ57_Dev_t &dev, CalibKind kind, uint16_t steplsb_before) {
    const CalibBlock d = block_of(dev);
    switch (kind) {
    case CalibKind::Drnu:
        std::printf("Steplsb %u, offset %u, bad pixels 0x%04x, box %u raw\n", block_u16(d, RQ57_CALIB_OFS_STEPLSB),
                    block_u16(d, RQ57_CALIB_OFS_OFFSET), block_u16(d, RQ57_CALIB_OFS_TOFBAD),
                    block_u16(d, RQ57_CALIB_OFS_BOXLEN));
        break;
    case CalibKind::Xtalk: {
        const uint32_t xt = block_u32(d, RQ57_CALIB_OFS_XT_AMP_VAL);
        std::printf("xt_amp_val %u (crosstalk amplitude %.2f at 12000 us)\n", xt, xt / 100.0);
        break;
    }
    case CalibKind::Steplsb:
        std::printf("Steplsb %u -> %u\n", steplsb_before, block_u16(d, RQ57_CALIB_OFS_STEPLSB));
        break;
    }
}

// The core's calibration under the host's save and restore, with its progress
// on the bus; a stop signal ends it at once.
int calibrate_with_progress(Session &s, const CalibrateOptions &o, rq57host::Account &a) {
    const rq57host::CalibOptions options{o.target_mm, StopSignals::flag()};
    auto run = [&](auto &progress) {
        rq57host::ObserverScope scope(&std::remove_reference_t<decltype(progress)>::observe, &progress);
        const int st = rq57host::calibrate(s.dev, o.kind, options, a);
        progress.bar.finish(st == 0 && a.ok() ? "done" : "failed");
        return st;
    };
    switch (o.kind) {
    case CalibKind::Drnu: {
        DrnuProgress p;
        return run(p);
    }
    case CalibKind::Xtalk: {
        XtalkProgress p;
        return run(p);
    }
    case CalibKind::Steplsb: {
        SteplsbProgress p;
        return run(p);
    }
    }
    return -1;
}

// The target where the calibration needs it, before the calibration touches
// the chip's settings.
void check_target(Session &s, const CalibrateOptions &o, const std::string &unsaved) {
    const std::string name = kind_name(o.kind);
    const uint32_t mm = rq57host::calib_target_mm(o.kind, o.target_mm);
    rq57host::Account a;
    if (rq57host::check_target_arg(s.dev, o.kind, o.target_mm, a) != 0) {
        const unsigned range = s.dev.freq_mhz != 0 ? RQ57_PHASE_PERIOD * 5u / s.dev.freq_mhz : 0;
        throw Failure(name + ": " + std::to_string(mm) + " mm cannot be measured at " +
                          std::to_string(s.dev.freq_mhz) + " MHz (" + std::to_string(rq57host::kMinTargetMm) +
                          " mm up to below " + std::to_string(range) + " mm)" + unsaved,
                      kExitUsage);
    }
    if (o.kind == CalibKind::Xtalk) return;  // a fixed 800 mm, and a dark target that may read nothing yet
    if (rq57host::check_target_position(s.dev, mm, a) == 0) return;
    if (a.cause == rq57host::Cause::TargetMismatch)
        throw Failure(name + " refused: the target reads " + std::to_string(a.detail) + " mm, but the calibration needs it at " +
                      std::to_string(mm) + " mm (" + distance_option(o.kind) + ")" + unsaved);
    if (a.cause == rq57host::Cause::NoDistance)
        throw Failure(name + " refused: a first measurement found no distance (saturated or too weak) with the target "
                             "meant to stand at " + std::to_string(mm) + " mm" + unsaved);
    Failure f = failure_of(s, a, name + " refused: ");
    throw Failure(f.what() + unsaved);
}

}  // namespace

void check_calibrate_args(const CalibrateOptions &o, bool given) {
    if (o.kind == CalibKind::Xtalk || !given) return;
    if (o.target_mm < rq57host::kMinTargetMm || o.target_mm >= kLongestRangeMm)
        throw Failure(std::string(distance_option(o.kind)) + ": " + std::to_string(o.target_mm) +
                          " mm is outside what the sensor can measure (" + std::to_string(rq57host::kMinTargetMm) +
                          " to " + std::to_string(kLongestRangeMm - 1) + " mm at most)",
                      kExitUsage);
}

void run_calibration(Session &s, const CalibrateOptions &o) {
    const std::string name = kind_name(o.kind);
    const std::string unsaved = o.save_file.empty() ? "" : "; " + o.save_file + " was not written";
    StopSignals stop;
    // Once a stop signal came, every access fails at once and the flow ends.
    const rq57host::StopScope stopping(StopSignals::flag());
    try {
        check_target(s, o, unsaved);
    } catch (const Failure &) {
        if (StopSignals::caught() == 0) throw;
    }
    const uint16_t steplsb_before = block_u16(block_of(s.dev), RQ57_CALIB_OFS_STEPLSB);
    rq57host::Account a;
    const int st = StopSignals::caught() != 0 ? -1 : calibrate_with_progress(s, o, a);
    if (const int sig = StopSignals::caught()) {
        rq57host::Account put_back;
        rq57host::put_back(s.dev, put_back);  // after a stopped target check
        const std::string state = rq57host::needs_init() ? std::string(rq57host::needs_init_text())
                                                         : "the sensor was put back as it was";
        throw Failure(name + " stopped by " + signal_name(sig) + "; " + state + ", nothing saved",
                      signal_exit_status(sig));
    }
    if (st != 0 || !a.ok()) {
        Failure f = failure_of(s, a, name + " failed: ");
        Failure out(f.what() + unsaved);
        out.bus_errno = f.bus_errno;
        throw out;
    }
    std::printf("%s: success; ", name.c_str());
    print_result(s.dev, o.kind, steplsb_before);
}

int cmd_calibrate(Session &s, const CalibrateOptions &o) {
    // Where the block goes is settled, and the folder proved writable, first.
    std::optional<BlockFileWriter> out;
    if (!o.save_file.empty()) out.emplace(o.save_file, o.force);
    bring_up(s, false);
    run_calibration(s, o);
    if (out) {
        out->commit(block_of(s.dev));
        note_saved(o.save_file);
        std::printf("calibration block written to %s\n", o.save_file.c_str());
    }
    return 0;
}

namespace {

struct CalibrateCommand : Command {
    CalibrateOptions o;
    std::string distance;
    CLI::App *drnu = nullptr, *xtalk = nullptr, *steplsb = nullptr;

    void declare(CLI::App &cmd) override {
        const std::string range = " (" + std::to_string(rq57host::kMinTargetMm) + " to " +
                                  std::to_string(kLongestRangeMm - 1) + ")";
        drnu = cmd.add_subcommand("drnu", "DRNU and offset calibration; target at the box length");
        drnu->add_option("--box-mm", distance, "calibration box length in mm, default 150" + range)->type_name("MM");
        xtalk = cmd.add_subcommand("xtalk", "crosstalk calibration: a very dark target at 800 mm (an ordinary one "
                                            "saturates)");
        steplsb = cmd.add_subcommand("steplsb", "step-LSB calibration; target at --target-mm");
        steplsb->add_option("--target-mm", distance, "target distance in mm, default 800" + range)->type_name("MM");
        for (CLI::App *kind : {drnu, xtalk, steplsb})
            kind->add_option("--save", o.save_file, "write the new block to FILE")->type_name("FILE");
    }

    Plan plan(CLI::App &cmd, const Globals &g) override {
        CLI::App &which = chosen_subcommand(cmd);
        o.kind = &which == drnu ? CalibKind::Drnu : &which == xtalk ? CalibKind::Xtalk : CalibKind::Steplsb;
        o.force = g.force;
        const bool given = o.kind != CalibKind::Xtalk && which.count(distance_option(o.kind)) > 0;
        if (given) o.target_mm = static_cast<uint32_t>(parse_decimal(distance, 0, UINT32_MAX, distance_option(o.kind)));
        check_calibrate_args(o, given);
        return on_sensor([this](Session &s) { return cmd_calibrate(s, o); });
    }
};

const Registration calibrate_command{{"calibrate", "run a calibration (progress on stderr)", 30,
                                      make_command<CalibrateCommand>}};

}  // namespace

}  // namespace rq57tool
