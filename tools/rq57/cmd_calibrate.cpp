// cmd_calibrate.cpp - the calibrations through the host layer's checked flow
// (set-up checked, result verified), one by one or as the factory sequence,
// with the host's progress drawn.
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "calib_file.h"
#include "command.h"
#include "commands.h"
#include "failure.h"
#include "fleet.h"
#include "progress.h"
#include "rq57/rq57_regs.h"
#include "rq57host/checks.h"
#include "rq57sim/sim.h"
#include "signals.h"
#include "status_text.h"

namespace rq57tool {
namespace {

using rq57host::CalibDescriptor;
using rq57host::CalibProgress;

constexpr const char *kNoCheckHelp = "go on when the set-up cannot be checked (the result is still verified)";

// The lowest modulation frequency, 12 MHz, has the longest unambiguous range.
constexpr uint32_t kLongestRangeMm = RQ57_PHASE_PERIOD * 5u / 12u;

// The unnamed parameter is there so that the printers share the signature of print_result;
// print_steplsb is the one that needs the earlier value.
void print_drnu(const CalibBlock &d, uint16_t) {
    std::printf("Steplsb %u, offset %u, bad pixels 0x%04x, box %u raw\n", block_u16(d, RQ57_CALIB_OFS_STEPLSB),
                block_u16(d, RQ57_CALIB_OFS_OFFSET), block_u16(d, RQ57_CALIB_OFS_TOFBAD),
                block_u16(d, RQ57_CALIB_OFS_BOXLEN));
}

void print_xtalk(const CalibBlock &d, uint16_t) {
    const uint32_t xt = block_u32(d, RQ57_CALIB_OFS_XT_AMP_VAL);
    // The stored value is in hundredths: 250 prints as 2.50.
    std::printf("xt_amp_val %u (crosstalk amplitude %.2f at 12000 us)\n", xt, xt / 100.0);
}

// The earlier value has to be handed in, because by now the device record holds the new block.
void print_steplsb(const CalibBlock &d, uint16_t steplsb_before) {
    std::printf("Steplsb %u -> %u\n", steplsb_before, block_u16(d, RQ57_CALIB_OFS_STEPLSB));
}

// What the command line adds to each of the host's calibration kinds.
struct KindCommand {
    CalibKind kind;
    const char *help;
    const char *distance_option;  // null for a fixed target
    const char *distance_help;    // "calibration box length in mm"
    // Called after a successful run, with the block then in the device record and the Steplsb read
    // before the run.
    void (*print_result)(const CalibBlock &after, uint16_t steplsb_before);
};

// declare() walks this table, so its order is the order in which the subcommands are added, and a
// row with a null distance_option gets no distance option.
constexpr KindCommand kKindCommands[] = {
    {CalibKind::Drnu, "DRNU and offset calibration; target at the box length, a short one (a long box fails the table check)",
     "--box-mm",
     "calibration box length in mm", print_drnu},
    {CalibKind::Xtalk, "crosstalk calibration: a very dark (1 %) target at 800 mm (an ordinary one saturates)",
     nullptr, nullptr, print_xtalk},
    {CalibKind::Steplsb, "step-LSB calibration; a grey target at --target-mm", "--target-mm", "target distance in mm",
     print_steplsb},
};

const KindCommand &command_of(CalibKind kind) {
    for (const KindCommand &c : kKindCommands)
        if (c.kind == kind) return c;
    // A kind without a row falls back to the first one, so the reference is valid in every case. A
    // new kind needs its own row, or it would take the DRNU option and result line.
    return kKindCommands[0];
}

const char *kind_name(CalibKind k) { return rq57host::calib_descriptor(k).title; }
const char *distance_option(CalibKind k) { return command_of(k).distance_option; }

// The host's progress of a run, drawn.
void draw(const CalibProgress &p, void *context) {
    // The context must point to a live Progress; LazyBar::draw_on passes the one it holds.
    auto &bar = *static_cast<Progress *>(context);
    const CalibDescriptor &k = *p.kind;
    bar.update(p.fraction, p.stage, [&] {
        switch (p.phase) {
        case CalibProgress::Phase::Preparing: return std::string("auto-exposure and bad pixels");
        case CalibProgress::Phase::Finishing: return std::string("checking and writing the block");
        case CalibProgress::Phase::Sweeping: {
            // Steps count from 0, so step 0 of 100 is shown as 1/100. A restart count is added
            // when the sweep had to begin again.
            std::string label = "sweep step " + std::to_string(p.step + 1) + "/" + std::to_string(k.steps);
            if (p.restarts > 0) label += " (restart " + std::to_string(p.restarts) + ": temperature moved)";
            return label;
        }
        case CalibProgress::Phase::WarmingUp: return std::string("auto-exposure warm-up");
        case CalibProgress::Phase::Round:
            return "iteration " + std::to_string(p.step + 1) + "/" + std::to_string(k.steps);
        // Sampling leaves the switch for the return below, which also gives the lambda a value on
        // every path. The sample number is shown as it comes, without the + 1 that steps get.
        case CalibProgress::Phase::Sampling: break;
        }
        return "sample " + std::to_string(p.sample) + "/" + std::to_string(k.samples);
    });
}

// One decimal is enough for a person to read: 149.96 becomes "150.0".
std::string mm1(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", mm);
    return text;
}

// The sign is printed for positive values too, so an error shows its direction: 3.26 becomes
// "+3.3", -3.26 becomes "-3.3".
std::string signed_mm(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f", mm);
    return text;
}

// The set-up as the check saw it, on stderr (a note, not a result), when the
// calibration goes on; a refusal says it in its own line.
void report_setup(const rq57host::CalibReport &r, void *) {
    const rq57host::SetupCheck &c = r.check;
    std::string line = rq57host::calib_name(r.kind) + std::string(": set-up: ");
    if (c.seen.ranged())
        line += "the target reads " + mm1(c.seen.mean_mm) + " mm (spread " + mm1(c.seen.spread_mm) + " mm), " +
                std::to_string(r.target_mm) + " mm wanted within " + mm1(r.tolerance.check_mm) + " mm";
    else
        line += "the target gave no distance";
    line += ": ";
    // Three outcomes: nothing could be judged and the run goes on because of --no-check; the check
    // passed but one part of it could not be judged, which c.unchecked names; or the plain name of
    // the verdict.
    line += c.verdict == rq57host::Verdict::Unchecked ? "could not check " + std::string(c.unchecked) + "; going on (--no-check)"
            : c.unchecked != nullptr                  ? "passed, but could not check " + std::string(c.unchecked)
                                                      : rq57host::verdict_name(c.verdict);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The new block measured against the old one, on stdout with the result.
void report_verification(const rq57host::CalibReport &r) {
    const rq57host::Verification &v = r.verify;
    // Callers need not know whether the run got as far as verifying: without a verification
    // nothing is printed.
    if (v.verdict == rq57host::Verdict::NotRun) return;
    // Tested before any number is used, since a mean and an error mean nothing without a distance.
    if (!v.after.ranged()) {
        std::printf("verification: the target gave no distance with the new block: refused\n");
        return;
    }
    std::printf("verification: the target reads %s mm with the new block (error %s mm, spread %s mm",
                mm1(v.after.mean_mm).c_str(), signed_mm(v.error_mm).c_str(), mm1(v.after.spread_mm).c_str());
    // The old error is given when the target could also be measured with the old block. The
    // bracket opened above is closed by the next print in either case.
    if (v.before.ranged()) std::printf("; before %s mm", signed_mm(v.old_error_mm).c_str());
    std::printf("): %s\n", rq57host::verdict_name(v.verdict));
}

// Why a checked calibration did not keep its block, in one line.
Failure checked_failure(Session &s, const rq57host::CalibReport &r, const rq57host::Account &a,
                        const std::string &unsaved) {
    const std::string name = kind_name(r.kind);
    const std::string mm = std::to_string(r.target_mm);
    const rq57host::SetupCheck &c = r.check;
    // Causes that belong to the checked flow get their own wording; all others leave the switch
    // and are worded by failure_of.
    switch (a.cause) {
    case rq57host::Cause::BadArgument: {
        // The range depends on this sensor's frequency: at 24 MHz it is half of kLongestRangeMm,
        // so a distance that check_calibrate_args let through can still be refused here. A
        // frequency of 0 gives 0 instead of a division by zero.
        const unsigned range = s.dev.freq_mhz != 0 ? RQ57_PHASE_PERIOD * 5u / s.dev.freq_mhz : 0;
        return Failure(name + ": " + mm + " mm cannot be measured at " + std::to_string(s.dev.freq_mhz) + " MHz (" +
                           std::to_string(rq57host::kMinTargetMm) + " mm up to below " + std::to_string(range) +
                           " mm)" + unsaved,
                       kExitUsage);
    }
    case rq57host::Cause::TargetMismatch: {
        // Null for a fixed target, where no option could change the distance, so the message then
        // names none.
        const char *option = distance_option(r.kind);
        return Failure(name + " refused: the target reads " + std::to_string(a.detail) +
                       " mm, but the calibration needs it at " + mm + " mm within " + mm1(r.tolerance.check_mm) +
                       " mm" + (option != nullptr ? std::string(" (") + option + ")" : std::string()) + unsaved);
    }
    // The text in c.unchecked goes straight into the message, so this cause needs it to be
    // non-null. The measured distance is added when there was one.
    case rq57host::Cause::SetupUnchecked:
        return Failure(name + " refused: the set-up could not be checked: " + c.unchecked +
                       (c.seen.ranged() ? " (the target reads " + std::to_string(a.detail) + " mm, " + mm + " mm wanted)"
                                        : std::string()) +
                       "; --no-check calibrates anyway" + unsaved);
    case rq57host::Cause::VerifyFailed: {
        const rq57host::Verification &v = r.verify;
        // The order matters: without a distance the errors cannot be quoted; a result worse than
        // the old block is told with both errors; what remains is an error beyond the tolerance.
        const std::string why = !v.after.ranged() ? "the target gave no distance with the new block"
                                : v.worse ? "the new block reads the target " + signed_mm(v.error_mm) +
                                                " mm off, the old one " + signed_mm(v.old_error_mm) + " mm"
                                          : "the new block reads the target " + signed_mm(v.error_mm) +
                                                " mm off, more than " + mm1(r.tolerance.verify_mm) + " mm";
        return Failure(name + " refused: " + why + "; the old block is in force again" + unsaved);
    }
    default: break;
    }
    Failure f = failure_of(s, a, name + " failed: ");
    // The text is extended by building a second Failure, which does not take over the bus error by
    // itself, so it is copied across.
    Failure out(f.what() + unsaved);
    out.bus_errno = f.bus_errno;
    return out;
}

// A bar that exists from the calibration's first progress on.
struct LazyBar {
    std::optional<Progress> bar;
    CalibKind kind = CalibKind::Drnu;
    static void draw_on(const CalibProgress &p, void *context) {
        auto &b = *static_cast<LazyBar *>(context);
        // The first progress creates the bar, so kind must be set before the run starts. A run
        // refused before any progress shows no bar.
        if (!b.bar) b.bar.emplace(rq57host::calib_name(b.kind));
        draw(p, &*b.bar);
    }
    void finish(bool ok) {
        if (bar) bar->finish(ok ? "done" : "failed");
        // Dropping the bar lets the next factory step begin with a fresh one under its own name;
        // without a bar the call does nothing.
        bar.reset();
    }
};

// A stop signal: the words of the exit. The checked flow has put the sensor
// back, with the old block, wherever the stop came.
[[noreturn]] void stopped(const std::string &name, int sig) {
    // The host may report that the sensor now needs a new initialisation; its text then replaces
    // the claim that the sensor was put back.
    const std::string state = rq57host::needs_init() ? std::string(rq57host::needs_init_text())
                                                     : "the sensor was put back as it was";
    throw Failure(name + " stopped by " + signal_name(sig) + "; " + state + ", nothing saved", signal_exit_status(sig));
}

// Whether the core's calibration ran (and so drew a bar to finish).
bool calibration_ran(const rq57host::Account &a) {
    // A run that ended at its arguments or at the target check never reached the core's
    // calibration.
    return a.step != rq57host::Step::TargetCheck && a.step != rq57host::Step::Arguments;
}

}  // namespace

void check_calibrate_args(const CalibrateOptions &o, bool given) {
    // A fixed target has no option to check, and a distance that was not given is left to the
    // host's default.
    if (rq57host::calib_descriptor(o.kind).fixed_target || !given) return;
    // The lower bound is included and the upper is not, which is why the message names
    // kLongestRangeMm - 1. The sensor's frequency is not known yet, so the bound is that of 12
    // MHz, the most generous one.
    if (o.target_mm < rq57host::kMinTargetMm || o.target_mm >= kLongestRangeMm)
        throw Failure(std::string(distance_option(o.kind)) + ": " + std::to_string(o.target_mm) +
                          " mm is outside what the sensor can measure (" + std::to_string(rq57host::kMinTargetMm) +
                          " to " + std::to_string(kLongestRangeMm - 1) + " mm at most)",
                      kExitUsage);
}

void run_calibration(Session &s, const CalibrateOptions &o) {
    const std::string name = kind_name(o.kind);
    const std::string unsaved = o.save_file.empty() ? "" : "; " + o.save_file + " was not written";
    // Declared before the StopScope that uses its flag, so the scope ends first when the function
    // is left, also by a throw.
    StopSignals stop;
    // Once a stop signal came, every access fails at once and the flow ends.
    const rq57host::StopScope stopping(StopSignals::flag());
    // Read before the run, which replaces the block in s.dev.
    const uint16_t steplsb_before = block_u16(block_of(s.dev), RQ57_CALIB_OFS_STEPLSB);
    LazyBar bar;
    bar.kind = o.kind;
    rq57host::CheckedOptions options;
    options.target_mm = o.target_mm;
    options.check = !o.no_check;
    // The same flag serves twice: here it tells the flow to give up, and through the StopScope it
    // makes bus accesses fail.
    options.abandon = StopSignals::flag();
    options.progress = &LazyBar::draw_on;
    options.checked = report_setup;
    // The flow gets a pointer to a local, which holds because calibrate_checked returns before bar
    // goes away.
    options.context = &bar;
    rq57host::CalibReport report;
    rq57host::Account a;
    const int st = rq57host::calibrate_checked(s.dev, o.kind, options, report, a);
    // Ending at verification means that the calibration itself finished, so the bar says "done"
    // even if the new block is then refused.
    if (calibration_ran(a)) bar.finish(a.step == rq57host::Step::Verification || (st == 0 && a.ok()));
    // Looked at before the status: a stop makes accesses fail, and the run would otherwise be
    // reported as a bus error instead of a stop.
    if (const int sig = StopSignals::caught()) stopped(name, sig);
    if (st != 0 || !a.ok()) {
        // The measurements are printed before the refusal they led to, so the user can see the
        // numbers behind it.
        if (a.step == rq57host::Step::Verification) report_verification(report);
        throw checked_failure(s, report, a, unsaved);
    }
    std::printf("%s: success; ", name.c_str());
    command_of(o.kind).print_result(block_of(s.dev), steplsb_before);
    report_verification(report);
}

namespace {

// Writes the block in force to the file prepared before the run, and says so.
void save_block(BlockFileWriter &out, Session &s, const std::string &path) {
    // The commit comes first, so a write that throws is not announced as saved.
    out.commit(block_of(s.dev));
    note_saved(path);
    std::printf("calibration block written to %s\n", path.c_str());
}

}  // namespace

int cmd_calibrate(Session &s, const CalibrateOptions &o) {
    // Where the block goes is settled, and the folder proved writable, first.
    std::optional<BlockFileWriter> out;
    if (!o.save_file.empty()) out.emplace(o.save_file, o.force);
    bring_up(s, false);
    // Throws on a stop, a failure or a refusal, so the save below is reached just with a block
    // that passed.
    run_calibration(s, o);
    if (out) save_block(*out, s, o.save_file);
    return 0;
}

namespace {

// The factory sequence as the tool walks a person or a station through it.
struct FactoryWalk {
    // The host's callbacks reach this object through their context pointer. For each step place()
    // prepares the state, draw_on() shows progress and done() reports the result, with bar and
    // steplsb_before carried from one to the next.
    Session &s;
    const FactoryCliOptions &o;
    LazyBar bar;
    uint16_t steplsb_before = 0;

    static bool place(const rq57host::FactoryStep &step, size_t i, void *context) {
        auto &w = *static_cast<FactoryWalk *>(context);
        std::fprintf(stderr, "factory step %zu/%zu, %s: put the %s at %u mm in front of the sensor\n", i + 1,
                     rq57host::kFactorySteps, kind_name(step.kind), step.target, step.target_mm);
        // The prompt goes to stderr, which leaves stdout to the results; --yes skips the wait.
        if (!w.o.yes) {
            std::fprintf(stderr, "press Enter when it stands there (end of input stops) ");
            std::fflush(stderr);
            char line[256];
            const bool answered = std::fgets(line, sizeof line, stdin) != nullptr;
            std::fprintf(stderr, "\n");
            // End of input and a stop signal both refuse the step. Returning false tells the host
            // to end the sequence; cmd_calibrate_factory then words the two cases differently.
            if (!answered || StopSignals::caught() != 0) return false;
        }
        // The virtual sensor is its own station: its target goes where the
        // step asks, or where the scene's station key puts it.
        if (rq57sim::Sensor *sensor = w.s.backend.sensor())
            rq57sim::place_station_target(sensor->scene(), i, step.target_mm, step.reflectivity);
        // Taken anew for each step, so the step-LSB line compares with the block in force just
        // before that step, not with the one from before the sequence.
        w.steplsb_before = block_u16(block_of(w.s.dev), RQ57_CALIB_OFS_STEPLSB);
        w.bar.kind = step.kind;
        return true;
    }

    static void draw_on(const CalibProgress &p, void *context) {
        // The context here is the whole walk, so the bar is picked out of it before the shared
        // drawing code runs.
        LazyBar::draw_on(p, &static_cast<FactoryWalk *>(context)->bar);
    }

    static void done(const rq57host::FactoryStep &step, size_t, const rq57host::CalibReport &report, int status,
                     const rq57host::Account &a, void *context) {
        auto &w = *static_cast<FactoryWalk *>(context);
        // The same rule as for a single calibration: reaching verification counts as a finished
        // bar, whatever the verdict.
        if (calibration_ran(a)) w.bar.finish(a.step == rq57host::Step::Verification || (status == 0 && a.ok()));
        if (status == 0 && a.ok()) {
            std::printf("%s: success; ", kind_name(step.kind));
            command_of(step.kind).print_result(block_of(w.s.dev), w.steplsb_before);
        }
        // Also called for a failed step, so a refused block still shows its measurements.
        report_verification(report);
        // stdout is fully buffered when it is not a terminal; without the flush, results would
        // appear after the stderr prompts of later steps.
        std::fflush(stdout);
    }
};

}  // namespace

int cmd_calibrate_factory(Session &s, const FactoryCliOptions &o) {
    std::optional<BlockFileWriter> out;
    // Settles the target file before bring-up, so a bad path costs no walk through the steps.
    if (!o.save_file.empty()) out.emplace(o.save_file, o.force);
    bring_up(s, false);
    const std::string unsaved = o.save_file.empty() ? "" : "; " + o.save_file + " was not written";
    StopSignals stop;
    const rq57host::StopScope stopping(StopSignals::flag());
    FactoryWalk walk{s, o, {}, 0};
    rq57host::FactoryOptions options;
    options.box_mm = o.box_mm;
    options.step_mm = o.step_mm;
    options.check = !o.no_check;
    options.abandon = StopSignals::flag();
    options.progress = &FactoryWalk::draw_on;
    options.checked = report_setup;
    options.place = &FactoryWalk::place;
    options.done = &FactoryWalk::done;
    // All callbacks get the walk, so it must stay alive until factory() returns.
    options.context = &walk;
    rq57host::FactoryReport report;
    rq57host::Account a;
    const int st = rq57host::factory(s.dev, options, report, a);
    // Comes first for the same reason as in run_calibration, and it leaves the Interrupted case
    // below to a person who ended the input.
    if (const int sig = StopSignals::caught()) stopped("factory calibration", sig);
    if (st != 0 || !a.ok()) {
        // The count of passed steps is also the 0-based index of the one that failed: with 1
        // passed, steps[1] is at fault and the message says factory step 2.
        const size_t failed = report.passed;
        if (a.cause == rq57host::Cause::Interrupted && a.step == rq57host::Step::TargetCheck)
            throw Failure("factory calibration stopped before step " + std::to_string(failed + 1) +
                          "; the block from before is in force, nothing saved");
        // Gets an empty note because the text about the unwritten file belongs at the end, after
        // the step number.
        const Failure f = checked_failure(s, report.steps[failed], a, "");
        Failure out(std::string(f.what()) + " (factory step " + std::to_string(failed + 1) +
                        "); the block from before is in force" + unsaved,
                    f.exit_code);
        // The exit code went through the constructor; the bus error has to be copied separately.
        out.bus_errno = f.bus_errno;
        throw out;
    }
    std::printf("factory calibration: all %zu steps passed\n", rq57host::kFactorySteps);
    // Reached when all steps passed, so the file never receives the block of a partial sequence.
    if (out) save_block(*out, s, o.save_file);
    return 0;
}

namespace {

struct CalibrateCommand : Command {
    CalibrateOptions o;
    FactoryCliOptions fo;
    // Distances stay text until plan() parses them, where a bad number can be reported under the
    // name of its option. The single calibrations share one string, since one subcommand is chosen
    // per run.
    std::string distance, box_distance, step_distance;
    std::vector<std::string> save_files;  // with several sensors, one per sensor
    std::vector<std::pair<CLI::App *, CalibKind>> kinds;
    CLI::App *factory = nullptr;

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
            sub->add_flag("--no-check", o.no_check, kNoCheckHelp);
            // Remembers which subcommand stands for which kind; plan() finds the kind again by
            // comparing pointers.
            kinds.emplace_back(sub, c.kind);
        }
        factory = cmd.add_subcommand("factory", "DRNU, crosstalk and step-LSB in order, telling where to put which "
                                                "target; one block saved when all three passed");
        factory->add_option("--box-mm", box_distance, "DRNU box length in mm, default 150" + range)->type_name("MM");
        factory->add_option("--target-mm", step_distance, "step-LSB target in mm, default 800" + range)
            ->type_name("MM");
        factory->add_flag("-y,--yes", fo.yes, "do not wait for Enter: a station places the targets itself (the "
                                              "virtual sensor moves its target; see the scene's station key)");
        factory->add_option("--save", fo.save_file, "write the block to FILE when all three passed")->type_name("FILE");
        factory->add_flag("--no-check", fo.no_check, kNoCheckHelp);
    }

    // A factory distance option, checked as the single calibration's.
    uint32_t factory_mm(CLI::App &which, CalibKind kind, const char *option, const std::string &text) {
        const bool given = which.count(option) > 0;
        CalibrateOptions one;
        one.kind = kind;
        // Without the option, target_mm keeps the default of CalibrateOptions, and the check below
        // lets it pass unexamined.
        if (given) one.target_mm = static_cast<uint32_t>(parse_decimal(text, 0, UINT32_MAX, option));
        check_calibrate_args(one, given);
        return one.target_mm;
    }

    Plan plan(CLI::App &cmd, const Globals &g) override {
        CLI::App &which = chosen_subcommand(cmd);
        if (&which == factory) {
            fo.force = g.force;
            fo.box_mm = factory_mm(which, CalibKind::Drnu, "--box-mm", box_distance);
            fo.step_mm = factory_mm(which, CalibKind::Steplsb, "--target-mm", step_distance);
            // The lambda reads fo through this, so the command object must still exist when the
            // plan runs.
            return Plan{[this](Session &s) { return cmd_calibrate_factory(s, fo); }};
        }
        // Subcommands are told apart by address, so the chosen one matches exactly one entry of
        // kinds.
        for (const auto &[sub, kind] : kinds)
            if (sub == &which) o.kind = kind;
        o.force = g.force;
        const char *option = distance_option(o.kind);
        // Crosstalk has no distance option, so the null test must come before the count.
        const bool given = option != nullptr && which.count(option) > 0;
        if (given) o.target_mm = static_cast<uint32_t>(parse_decimal(distance, 0, UINT32_MAX, option));
        check_calibrate_args(o, given);
        // Each sensor in turn; a block file belongs to one of them, and where
        // each goes is settled before any bus traffic.
        const size_t sensors = sensor_count(g);
        if (sensors > 1 && !o.save_file.empty()) {
            save_files = files_per_sensor(o.save_file, "--save", sensors);
            // Built and dropped at once: the constructor alone refuses a file that cannot be used,
            // so a bad name for the third sensor stops the run before the first is calibrated.
            // cmd_calibrate makes the writer that commits.
            for (const std::string &file : save_files) BlockFileWriter settled(file, o.force);
        }
        Plan p = on_sensor([this](Session &s) {
            // Each sensor works on its own copy of the options, so the file name set for one does
            // not carry over to the next.
            CalibrateOptions one = o;
            if (!save_files.empty()) one.save_file = save_files[s.index];
            return cmd_calibrate(s, one);
        });
        p.several = true;
        return p;
    }
};

const Registration calibrate_command{{"calibrate", "run a calibration (progress on stderr)", 30,
                                      make_command<CalibrateCommand>}};

}  // namespace

}  // namespace rq57tool
