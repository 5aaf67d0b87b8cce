// cmd_calibrate.cpp - the three calibrations through the host layer, with a
// first look at the target and their progress read off the bus traffic.
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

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

using rq57host::CalibDescriptor;
using rq57host::CalibProgress;

// The lowest modulation frequency, 12 MHz, has the longest unambiguous range.
constexpr uint32_t kLongestRangeMm = RQ57_PHASE_PERIOD * 5u / 12u;

void print_drnu(const CalibBlock &d, uint16_t) {
    std::printf("Steplsb %u, offset %u, bad pixels 0x%04x, box %u raw\n", block_u16(d, RQ57_CALIB_OFS_STEPLSB),
                block_u16(d, RQ57_CALIB_OFS_OFFSET), block_u16(d, RQ57_CALIB_OFS_TOFBAD),
                block_u16(d, RQ57_CALIB_OFS_BOXLEN));
}

void print_xtalk(const CalibBlock &d, uint16_t) {
    const uint32_t xt = block_u32(d, RQ57_CALIB_OFS_XT_AMP_VAL);
    std::printf("xt_amp_val %u (crosstalk amplitude %.2f at 12000 us)\n", xt, xt / 100.0);
}

void print_steplsb(const CalibBlock &d, uint16_t steplsb_before) {
    std::printf("Steplsb %u -> %u\n", steplsb_before, block_u16(d, RQ57_CALIB_OFS_STEPLSB));
}

// What the command line adds to each of the host's calibration kinds.
struct KindCommand {
    CalibKind kind;
    const char *help;
    const char *distance_option;  // null for a fixed target
    const char *distance_help;    // "calibration box length in mm"
    void (*print_result)(const CalibBlock &after, uint16_t steplsb_before);
};

constexpr KindCommand kKindCommands[] = {
    {CalibKind::Drnu, "DRNU and offset calibration; target at the box length", "--box-mm",
     "calibration box length in mm", print_drnu},
    {CalibKind::Xtalk, "crosstalk calibration: a very dark target at 800 mm (an ordinary one saturates)", nullptr,
     nullptr, print_xtalk},
    {CalibKind::Steplsb, "step-LSB calibration; target at --target-mm", "--target-mm", "target distance in mm",
     print_steplsb},
};

const KindCommand &command_of(CalibKind kind) {
    for (const KindCommand &c : kKindCommands)
        if (c.kind == kind) return c;
    return kKindCommands[0];
}

const char *kind_name(CalibKind k) { return rq57host::calib_descriptor(k).title; }
const char *distance_option(CalibKind k) { return command_of(k).distance_option; }

// The host's progress of a run, drawn.
void draw(const CalibProgress &p, void *context) {
    auto &bar = *static_cast<Progress *>(context);
    const CalibDescriptor &k = *p.kind;
    bar.update(p.fraction, p.stage, [&] {
        switch (p.phase) {
        case CalibProgress::Phase::Preparing: return std::string("auto-exposure and bad pixels");
        case CalibProgress::Phase::Finishing: return std::string("checking and writing the block");
        case CalibProgress::Phase::Sweeping: {
            std::string label = "sweep step " + std::to_string(p.step + 1) + "/" + std::to_string(k.steps);
            if (p.restarts > 0) label += " (restart " + std::to_string(p.restarts) + ": temperature moved)";
            return label;
        }
        case CalibProgress::Phase::WarmingUp: return std::string("auto-exposure warm-up");
        case CalibProgress::Phase::Round:
            return "iteration " + std::to_string(p.step + 1) + "/" + std::to_string(k.steps);
        case CalibProgress::Phase::Sampling: break;
        }
        return "sample " + std::to_string(p.sample) + "/" + std::to_string(k.samples);
    });
}

// The core's calibration under the host's save and restore, with its
// progress drawn; a stop signal ends it at once.
int calibrate_with_progress(Session &s, const CalibrateOptions &o, rq57host::Account &a) {
    Progress bar(rq57host::calib_name(o.kind));
    rq57host::CalibOptions options;
    options.target_mm = o.target_mm;
    options.abandon = StopSignals::flag();
    options.progress = draw;
    options.progress_context = &bar;
    const int st = rq57host::calibrate(s.dev, o.kind, options, a);
    bar.finish(st == 0 && a.ok() ? "done" : "failed");
    return st;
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
    // A fixed target (crosstalk's dark one at 800 mm) may read nothing yet.
    if (rq57host::calib_descriptor(o.kind).fixed_target) return;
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
    if (rq57host::calib_descriptor(o.kind).fixed_target || !given) return;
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
    command_of(o.kind).print_result(block_of(s.dev), steplsb_before);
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
    std::vector<std::pair<CLI::App *, CalibKind>> kinds;

    void declare(CLI::App &cmd) override {
        const std::string range = " (" + std::to_string(rq57host::kMinTargetMm) + " to " +
                                  std::to_string(kLongestRangeMm - 1) + ")";
        for (const KindCommand &c : kKindCommands) {
            const CalibDescriptor &d = rq57host::calib_descriptor(c.kind);
            CLI::App *sub = cmd.add_subcommand(d.name, c.help);
            if (c.distance_option != nullptr)
                sub->add_option(c.distance_option, distance,
                                std::string(c.distance_help) + ", default " + std::to_string(d.default_mm) + range)
                    ->type_name("MM");
            sub->add_option("--save", o.save_file, "write the new block to FILE")->type_name("FILE");
            kinds.emplace_back(sub, c.kind);
        }
    }

    Plan plan(CLI::App &cmd, const Globals &g) override {
        CLI::App &which = chosen_subcommand(cmd);
        for (const auto &[sub, kind] : kinds)
            if (sub == &which) o.kind = kind;
        o.force = g.force;
        const char *option = distance_option(o.kind);
        const bool given = option != nullptr && which.count(option) > 0;
        if (given) o.target_mm = static_cast<uint32_t>(parse_decimal(distance, 0, UINT32_MAX, option));
        check_calibrate_args(o, given);
        return on_sensor([this](Session &s) { return cmd_calibrate(s, o); });
    }
};

const Registration calibrate_command{{"calibrate", "run a calibration (progress on stderr)", 30,
                                      make_command<CalibrateCommand>}};

}  // namespace

}  // namespace rq57tool
