// cmd_calibrate.cpp - the calibrations through the host layer's checked flow
// (set-up checked, result verified), one by one or as the factory sequence,
// with their progress read off the bus traffic.
#include <cstdio>
#include <optional>

#include "calib_file.h"
#include "command.h"
#include "commands.h"
#include "failure.h"
#include "progress.h"
#include "rq57host/checks.h"
#include "rq57sim/sim.h"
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

// The progress of whichever calibration runs, read off its bus traffic.
struct KindProgress {
    CalibKind kind;
    std::optional<DrnuProgress> drnu;
    std::optional<XtalkProgress> xtalk;
    std::optional<SteplsbProgress> steplsb;

    explicit KindProgress(CalibKind k) : kind(k) {
        if (k == CalibKind::Drnu) drnu.emplace();
        if (k == CalibKind::Xtalk) xtalk.emplace();
        if (k == CalibKind::Steplsb) steplsb.emplace();
    }
    static void observe(const BusEvent &e, void *context) {
        auto &p = *static_cast<KindProgress *>(context);
        if (p.drnu) DrnuProgress::observe(e, &*p.drnu);
        if (p.xtalk) XtalkProgress::observe(e, &*p.xtalk);
        if (p.steplsb) SteplsbProgress::observe(e, &*p.steplsb);
    }
    void finish(bool ok) {
        Progress &bar = drnu ? drnu->bar : xtalk ? xtalk->bar : steplsb->bar;
        bar.finish(ok ? "done" : "failed");
    }
};

std::string mm1(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", mm);
    return text;
}

std::string signed_mm(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f", mm);
    return text;
}

// The set-up as the check saw it, on stderr (a note, not a result), when the
// calibration goes on; a refusal says it in its own line.
void report_setup(const rq57host::CalibReport &r) {
    const rq57host::SetupCheck &c = r.check;
    if (c.verdict == rq57host::Verdict::NotRun) return;
    std::string line = rq57host::calib_name(r.kind) + std::string(": set-up: ");
    if (c.seen.ranged())
        line += "the target reads " + mm1(c.seen.mean_mm) + " mm (spread " + mm1(c.seen.spread_mm) + " mm), " +
                std::to_string(r.target_mm) + " mm wanted within " + mm1(r.tolerance.check_mm) + " mm";
    else
        line += "the target gave no distance";
    line += ": ";
    line += c.verdict == rq57host::Verdict::Unchecked ? "could not check " + std::string(c.unchecked) + "; going on (--no-check)"
            : c.unchecked != nullptr ? "passed, but could not check " + std::string(c.unchecked)
                                     : rq57host::verdict_name(c.verdict);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The new block measured against the old one, on stdout with the result.
void report_verification(const rq57host::CalibReport &r) {
    const rq57host::Verification &v = r.verify;
    if (v.verdict == rq57host::Verdict::NotRun) return;
    if (!v.after.ranged()) {
        std::printf("verification: the target gave no distance with the new block: refused\n");
        return;
    }
    std::printf("verification: the target reads %s mm with the new block (error %s mm, spread %s mm", mm1(v.after.mean_mm).c_str(),
                signed_mm(v.error_mm).c_str(), mm1(v.after.spread_mm).c_str());
    if (r.check.seen.ranged()) std::printf("; before %s mm", signed_mm(v.old_error_mm).c_str());
    std::printf("): %s\n", rq57host::verdict_name(v.verdict));
}

// Why a checked calibration did not keep its block, in one line.
Failure checked_failure(Session &s, const rq57host::CalibReport &r, const rq57host::Account &a,
                        const std::string &unsaved) {
    const std::string name = kind_name(r.kind);
    const std::string mm = std::to_string(r.target_mm);
    const rq57host::SetupCheck &c = r.check;
    switch (a.cause) {
    case rq57host::Cause::BadArgument: {
        const unsigned range = s.dev.freq_mhz != 0 ? RQ57_PHASE_PERIOD * 5u / s.dev.freq_mhz : 0;
        return Failure(name + ": " + mm + " mm cannot be measured at " + std::to_string(s.dev.freq_mhz) + " MHz (" +
                           std::to_string(rq57host::kMinTargetMm) + " mm up to below " + std::to_string(range) +
                           " mm)" + unsaved,
                       kExitUsage);
    }
    case rq57host::Cause::TargetMismatch:
        return Failure(name + " refused: the target reads " + std::to_string(a.detail) +
                       " mm, but the calibration needs it at " + mm + " mm within " + mm1(r.tolerance.check_mm) +
                       " mm (" + distance_option(r.kind) + ")" + unsaved);
    case rq57host::Cause::SetupUnchecked:
        return Failure(name + " refused: the set-up could not be checked: " + c.unchecked +
                       (c.seen.ranged() ? " (the target reads " + std::to_string(a.detail) + " mm, " + mm + " mm wanted)"
                                        : std::string()) +
                       "; --no-check calibrates anyway" + unsaved);
    case rq57host::Cause::VerifyFailed: {
        const rq57host::Verification &v = r.verify;
        std::string why = !v.after.ranged() ? "the target gave no distance with the new block"
                          : v.worse ? "the new block reads the target " + signed_mm(v.error_mm) + " mm off, the old one " +
                                          signed_mm(v.old_error_mm) + " mm"
                                    : "the new block reads the target " + signed_mm(v.error_mm) + " mm off, more than " +
                                          mm1(r.tolerance.verify_mm) + " mm";
        return Failure(name + " refused: " + why + "; the old block is in force again" + unsaved);
    }
    default: break;
    }
    Failure f = failure_of(s, a, name + " failed: ");
    Failure out(f.what() + unsaved);
    out.bus_errno = f.bus_errno;
    return out;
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
    const uint16_t steplsb_before = block_u16(block_of(s.dev), RQ57_CALIB_OFS_STEPLSB);
    KindProgress progress(o.kind);
    rq57host::CheckedOptions options;
    options.target_mm = o.target_mm;
    options.check = !o.no_check;
    options.abandon = StopSignals::flag();
    options.observer = &KindProgress::observe;
    options.checked = [](const rq57host::CalibReport &r, void *) { report_setup(r); };
    options.context = &progress;
    rq57host::CalibReport report;
    rq57host::Account a;
    const int st = StopSignals::caught() != 0 ? -1 : rq57host::calibrate_checked(s.dev, o.kind, options, report, a);
    const bool ran = report.check.verdict != rq57host::Verdict::NotRun && a.step != rq57host::Step::TargetCheck &&
                     a.step != rq57host::Step::Arguments;
    if (ran) progress.finish(a.step == rq57host::Step::Verification || (st == 0 && a.ok()));
    if (const int sig = StopSignals::caught()) {
        rq57host::Account put_back;
        rq57host::put_back(s.dev, put_back);  // after a stopped target check
        const std::string state = rq57host::needs_init() ? std::string(rq57host::needs_init_text())
                                                         : "the sensor was put back as it was";
        throw Failure(name + " stopped by " + signal_name(sig) + "; " + state + ", nothing saved",
                      signal_exit_status(sig));
    }
    if (st != 0 || !a.ok()) {
        if (a.step == rq57host::Step::Verification) report_verification(report);
        throw checked_failure(s, report, a, unsaved);
    }
    std::printf("%s: success; ", name.c_str());
    print_result(s.dev, o.kind, steplsb_before);
    report_verification(report);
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

// The factory sequence as the tool walks a person or a station through it.
struct FactoryWalk {
    Session &s;
    const FactoryCliOptions &o;
    std::optional<KindProgress> progress;
    uint16_t steplsb_before = 0;

    static bool place(const rq57host::FactoryStep &step, size_t i, void *context) {
        auto &w = *static_cast<FactoryWalk *>(context);
        std::fprintf(stderr, "factory step %zu/%zu, %s: put the %s at %u mm in front of the sensor\n", i + 1,
                     rq57host::kFactorySteps, kind_name(step.kind), step.target, step.target_mm);
        if (!w.o.yes) {
            std::fprintf(stderr, "press Enter when it stands there (end of input stops) ");
            std::fflush(stderr);
            char line[256];
            const bool answered = std::fgets(line, sizeof line, stdin) != nullptr;
            std::fprintf(stderr, "\n");
            if (!answered || StopSignals::caught() != 0) return false;
        }
        // The virtual sensor is its own station: its target goes where the
        // step asks, or where the scene's station key puts it.
        if (rq57sim::Sensor *sensor = w.s.backend.sensor())
            rq57sim::place_station_target(sensor->scene(), i, step.target_mm, step.reflectivity);
        w.steplsb_before = block_u16(block_of(w.s.dev), RQ57_CALIB_OFS_STEPLSB);
        w.progress.emplace(step.kind);
        return true;
    }

    static void observe(const BusEvent &e, void *context) {
        auto &w = *static_cast<FactoryWalk *>(context);
        if (w.progress) KindProgress::observe(e, &*w.progress);
    }

    static void done(const rq57host::FactoryStep &step, size_t, const rq57host::CalibReport &report, int status,
                     const rq57host::Account &a, void *context) {
        auto &w = *static_cast<FactoryWalk *>(context);
        const bool ran = a.step != rq57host::Step::TargetCheck && a.step != rq57host::Step::Arguments;
        if (ran && w.progress) w.progress->finish(a.step == rq57host::Step::Verification || (status == 0 && a.ok()));
        w.progress.reset();
        if (status == 0 && a.ok()) {
            std::printf("%s: success; ", kind_name(step.kind));
            print_result(w.s.dev, step.kind, w.steplsb_before);
        }
        report_verification(report);
        std::fflush(stdout);
    }
};

}  // namespace

int cmd_calibrate_factory(Session &s, const FactoryCliOptions &o) {
    std::optional<BlockFileWriter> out;
    if (!o.save_file.empty()) out.emplace(o.save_file, o.force);
    bring_up(s, false);
    const std::string unsaved = o.save_file.empty() ? "" : "; " + o.save_file + " was not written";
    StopSignals stop;
    FactoryWalk walk{s, o, {}, 0};
    rq57host::FactoryOptions options;
    options.box_mm = o.box_mm;
    options.step_mm = o.step_mm;
    options.check = !o.no_check;
    options.abandon = StopSignals::flag();
    options.observer = &FactoryWalk::observe;
    options.checked = [](const rq57host::CalibReport &r, void *) { report_setup(r); };
    options.place = &FactoryWalk::place;
    options.done = &FactoryWalk::done;
    options.context = &walk;
    rq57host::FactoryReport report;
    rq57host::Account a;
    const int st = rq57host::factory(s.dev, options, report, a);
    if (const int sig = StopSignals::caught()) {
        throw Failure("factory calibration stopped by " + std::string(signal_name(sig)) +
                          "; the sensor was put back as it was, nothing saved",
                      signal_exit_status(sig));
    }
    if (st != 0 || !a.ok()) {
        const size_t failed = report.passed;
        if (a.cause == rq57host::Cause::Interrupted && a.step == rq57host::Step::TargetCheck)
            throw Failure("factory calibration stopped before step " + std::to_string(failed + 1) +
                          "; the block from before is in force, nothing saved");
        Failure f = checked_failure(s, report.steps[failed], a, "");
        throw Failure(std::string(f.what()) + " (factory step " + std::to_string(failed + 1) +
                          "); the block from before is in force" + unsaved,
                      f.exit_code);
    }
    std::printf("factory calibration: all %zu steps passed\n", rq57host::kFactorySteps);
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
    FactoryCliOptions fo;
    std::string distance, step_distance;
    CLI::App *drnu = nullptr, *xtalk = nullptr, *steplsb = nullptr, *factory = nullptr;

    void declare(CLI::App &cmd) override {
        const std::string range = " (" + std::to_string(rq57host::kMinTargetMm) + " to " +
                                  std::to_string(kLongestRangeMm - 1) + ")";
        drnu = cmd.add_subcommand("drnu", "DRNU and offset calibration; target at the box length");
        drnu->add_option("--box-mm", distance, "calibration box length in mm, default 150" + range)->type_name("MM");
        xtalk = cmd.add_subcommand("xtalk", "crosstalk calibration: a very dark (1 %) target at 800 mm (an "
                                            "ordinary one saturates)");
        steplsb = cmd.add_subcommand("steplsb", "step-LSB calibration; a grey target at --target-mm");
        steplsb->add_option("--target-mm", distance, "target distance in mm, default 800" + range)->type_name("MM");
        factory = cmd.add_subcommand("factory", "DRNU, crosstalk and step-LSB in order, telling where to put which "
                                                "target; one block saved when all three passed");
        factory->add_option("--box-mm", distance, "DRNU box length in mm, default 150" + range)->type_name("MM");
        factory->add_option("--target-mm", step_distance, "step-LSB target in mm, default 800" + range)
            ->type_name("MM");
        factory->add_flag("-y,--yes", fo.yes, "do not wait for Enter: a station places the targets itself (the "
                                              "virtual sensor moves its target; see the scene's station key)");
        for (CLI::App *kind : {drnu, xtalk, steplsb, factory}) {
            kind->add_option("--save", kind == factory ? fo.save_file : o.save_file, "write the new block to FILE")
                ->type_name("FILE");
            kind->add_flag("--no-check", kind == factory ? fo.no_check : o.no_check,
                           "go on when the set-up cannot be checked (the result is still verified)");
        }
    }

    Plan plan(CLI::App &cmd, const Globals &g) override {
        CLI::App &which = chosen_subcommand(cmd);
        if (&which == factory) {
            fo.force = g.force;
            CalibrateOptions box{CalibKind::Drnu, 0, {}, false, false};
            if (which.count("--box-mm") > 0)
                box.target_mm = static_cast<uint32_t>(parse_decimal(distance, 0, UINT32_MAX, "--box-mm"));
            check_calibrate_args(box, which.count("--box-mm") > 0);
            CalibrateOptions step{CalibKind::Steplsb, 0, {}, false, false};
            if (which.count("--target-mm") > 0)
                step.target_mm = static_cast<uint32_t>(parse_decimal(step_distance, 0, UINT32_MAX, "--target-mm"));
            check_calibrate_args(step, which.count("--target-mm") > 0);
            fo.box_mm = box.target_mm;
            fo.step_mm = step.target_mm;
            return Plan{[this](Session &s) { return cmd_calibrate_factory(s, fo); }};
        }
        o.kind = &which == drnu ? CalibKind::Drnu : &which == xtalk ? CalibKind::Xtalk : CalibKind::Steplsb;
        o.force = g.force;
        const bool given = o.kind != CalibKind::Xtalk && which.count(distance_option(o.kind)) > 0;
        if (given) o.target_mm = static_cast<uint32_t>(parse_decimal(distance, 0, UINT32_MAX, distance_option(o.kind)));
        check_calibrate_args(o, given);
        return Plan{[this](Session &s) { return cmd_calibrate(s, o); }};
    }
};

const Registration calibrate_command{{"calibrate", "run a calibration (progress on stderr)", 30,
                                      make_command<CalibrateCommand>}};

}  // namespace

}  // namespace rq57tool
