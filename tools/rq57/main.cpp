// main.cpp - rq57 [--bus N | --sim [KEY=VALUE,...]] [--addr 0x55] COMMAND
//
// Parses the command line (global options may also follow the command), binds
// the core to the virtual RQ57 or to /dev/i2c-N, and runs one command. Exit
// status 0 on success; otherwise a one-line message on stderr and 1 (the
// sensor, the bus or a file failed), 2 (the command line was wrong), or 128 +
// the signal that stopped a calibration.
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "backend.h"
#include "commands.h"
#include "failure.h"
#include "transport_log.h"

namespace rq57tool {
namespace {

// The usage line printed after an unknown or missing command.
std::string g_usage;

// An unsigned number in decimal or 0x hex, at most `max`.
unsigned parse_number(const std::string &text, unsigned max, const std::string &what) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > max || text[0] == '-')
        throw Failure(what + ": '" + text + "' is not a number from 0 to " + std::to_string(max), kExitUsage);
    return static_cast<unsigned>(v);
}

// A whole decimal number from `min` up: digits only, no sign, no hex, no overflow.
uint64_t parse_decimal(const std::string &text, uint64_t min, const std::string &what) {
    uint64_t v = 0;
    const char *first = text.data(), *last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, v, 10);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || ec != std::errc() || end != last || v < min)
        throw Failure(what + ": '" + text + "' is not a whole decimal number from " + std::to_string(min) + " to " +
                          std::to_string(UINT64_MAX),
                      kExitUsage);
    return v;
}

std::string help_footer() {
    return "Global options may also follow the command. RQ57_CALIB=FILE in the environment\n"
           "does what --calib FILE does.\n\n"
           "Without --bus the commands run on the virtual RQ57, looking at the scene that\n"
           "--sim describes as KEY=VALUE pairs separated by commas, for example\n"
           "  rq57 --sim distance=500,reflectivity=0.3,xtalk=35 range -n 20\n"
           "rq57 sim [--bus N] [--sim SCENE] -- COMMAND runs any program on the virtual\n"
           "RQ57 at /dev/i2c-N, e.g. rq57 sim -- i2cdetect -y 1 (rq57 sim --help).\n"
           "Scene keys:\n" +
           rq57sim::scene_help();
}

std::string usage_of(CLI::App &app, const std::string &path) {
    std::string names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    if (path.empty())
        return "usage: rq57 [--bus N | --sim [KEY=VALUE,...]] [--addr ADDR [--force]] [--calib FILE] "
               "[--trace FILE] COMMAND ...  (commands: " + names + ", sim; rq57 --help)";
    return "usage: rq57 " + path + " {" + names + "} ...  (rq57 " + path + " --help)";
}

// The one subcommand of `app` that was given, or null.
CLI::App *chosen(CLI::App &app) {
    const auto subs = app.get_subcommands();
    return subs.empty() ? nullptr : subs.front();
}

int run(int argc, char **argv) {
    CLI::App app{"rq57: bring up, range and calibrate an RQ57 time-of-flight sensor"};
    app.name("rq57");
    app.footer(help_footer());
    app.fallthrough();  // inherited: global options after the command reach the top
    app.set_version_flag("--version", std::string("rq57 ") + RQ57_VERSION);

    int bus = -1;
    std::string sim_text, addr_text = "0x55", trace_path, calib_path;
    bool force = false;
    auto *bus_opt = app.add_option("--bus", bus, "drive /dev/i2c-N through the i2c-dev transport");
    auto *sim_opt = app.add_option("--sim", sim_text, "run on the virtual RQ57 (the default), with this scene")
                        ->expected(0, 1);
    bus_opt->excludes(sim_opt);
    const std::string addr_range = hex2(rq57host::kFirstAddr) + " to " + hex2(rq57host::kLastAddr);
    app.add_option("--addr", addr_text, "7-bit I2C address of the sensor (default " + hex2(rq57host::kSensorAddr) +
                                            "; " + addr_range + ")");
    app.add_flag("--force", force,
                 "allow an address outside " + addr_range + "; replace a write-protected block file of your own");
    app.add_option("--trace", trace_path, "virtual RQ57: write every bus access and wait to FILE as it happens");
    auto *calib_opt = app.add_option("--calib", calib_path,
                                     "hand this saved 96-byte block to the sensor after bring-up (every command "
                                     "that brings the sensor up; also RQ57_CALIB)");

    auto *info = app.add_subcommand("info", "firmware, OTP identification, frequency, range mode, calibration summary");

    auto *range = app.add_subcommand("range", "stream readings; Ctrl-C, SIGTERM or SIGHUP end with a summary");
    RangeOptions ro;
    std::string format_name = "text", count_text, stamp_text, interval_text;
    range->add_option("-n,--count", count_text, "number of readings (default: until stopped)");
    range->add_flag("--continuous", ro.continuous, "continuous measurement instead of single shots");
    range->add_option("--format", format_name, "text, csv (with a header row) or json (one object per line)")
        ->check(CLI::IsMember({"text", "csv", "json"}));
    auto *stamp_opt = range->add_option("--timestamp", stamp_text, "wall-clock time of each reading: iso (the "
                                                                   "default, UTC) or epoch (seconds)")
                          ->expected(0, 1);
    range->add_option("--interval", interval_text, "at least MS milliseconds from one reading to the next");
    range->add_flag("--no-ae", ro.no_ae, "keep the exposure fixed (no auto-exposure)");
    range->add_flag("--no-xtalk", ro.no_xtalk, "no host-side crosstalk correction");

    auto *calibrate = app.add_subcommand("calibrate", "run a calibration (progress on stderr)");
    CalibrateOptions co;
    auto *drnu = calibrate->add_subcommand("drnu", "DRNU and offset calibration; target at the box length");
    auto *box_opt = drnu->add_option("--box-mm", co.target_mm, "calibration box length in mm (default 150)");
    drnu->add_option("--save", co.save_file, "write the new block to FILE");
    auto *xtalk = calibrate->add_subcommand("xtalk", "crosstalk calibration: a very dark target at 800 mm (an ordinary one saturates)");
    xtalk->add_option("--save", co.save_file, "write the new block to FILE");
    auto *steplsb = calibrate->add_subcommand("steplsb", "step-LSB calibration; target at --target-mm");
    auto *target_opt = steplsb->add_option("--target-mm", co.target_mm, "target distance in mm (default 800)");
    steplsb->add_option("--save", co.save_file, "write the new block to FILE");

    auto *calib = app.add_subcommand("calib", "the 96-byte calibration block");
    std::string calib_file;
    auto *show = calib->add_subcommand("show", "decode every field (of the block in use, or of FILE)");
    show->add_option("FILE", calib_file, "a block file to decode instead");
    auto *save = calib->add_subcommand("save", "write the block in use to FILE (atomically)");
    save->add_option("FILE", calib_file, "block file")->required();
    auto *load = calib->add_subcommand("load", "send the block in FILE (exactly 96 bytes) to the sensor");
    load->add_option("FILE", calib_file, "block file")->required();

    auto *temp = app.add_subcommand("temp", "chip temperature word and temperature in degrees Celsius");
    auto *otp = app.add_subcommand("otp", "print the OTP calibration values read at bring-up");

    auto *regs = app.add_subcommand("regs", "read and write registers (only the boot probe runs first)");
    RegsOptions rgo;
    std::string reg_text, value_text;
    auto *get = regs->add_subcommand("get", "print one register");
    get->add_option("REG", reg_text, "register number")->required();
    get->add_flag("--tof", rgo.tof, "a TOF register (through the mailbox)");
    auto *set = regs->add_subcommand("set", "write one register");
    set->add_option("REG", reg_text, "register number")->required();
    set->add_option("VALUE", value_text, "byte to write")->required();
    set->add_flag("--tof", rgo.tof, "a TOF register (through the mailbox)");
    auto *dump = regs->add_subcommand("dump", "print all 256 registers");
    dump->add_flag("--tof", rgo.tof, "the TOF registers (through the mailbox)");

    auto *demo = app.add_subcommand("demo", "the whole driver on the virtual RQ57: bring-up, a moving target, calibration");

    g_usage = usage_of(app, "");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError &e) {
        // A word where a command belongs names no command.
        if (chosen(app) == nullptr && !app.remaining().empty())
            throw usage_failure("unknown command '" + app.remaining().front() + "'");
        throw Failure(e.what(), kExitUsage);
    } catch (const CLI::ParseError &e) {
        throw Failure(e.what(), kExitUsage);
    }

    CLI::App *command = chosen(app);
    if (command == nullptr) throw usage_failure("no command given");
    for (CLI::App *parent : {calibrate, calib, regs})
        if (command == parent && chosen(*parent) == nullptr) {
            g_usage = usage_of(*parent, parent->get_name());
            throw usage_failure(parent->get_name() + ": a subcommand is required");
        }

    // What the chosen command does, once the sensor is bound; each is checked
    // here, before any bus traffic.
    std::function<int(Session &)> action;
    bool uses_stored_block = true;  // the commands that bring the sensor up
    if (command == info) {
        action = cmd_info;
    } else if (command == range) {
        if (!count_text.empty()) ro.count = parse_decimal(count_text, 1, "-n/--count");
        if (!interval_text.empty()) ro.interval_ms = parse_decimal(interval_text, 0, "--interval");
        if (stamp_opt->count() > 0) ro.stamp = parse_stamp(stamp_text.empty() ? "iso" : stamp_text);
        ro.format = parse_format(format_name);
        action = [&](Session &s) { return cmd_range(s, ro); };
    } else if (command == calibrate) {
        co.force = force;
        CLI::App *which = chosen(*calibrate);
        co.kind = which == drnu ? CalibKind::Drnu : which == xtalk ? CalibKind::Xtalk : CalibKind::Steplsb;
        check_calibrate_args(co, box_opt->count() + target_opt->count() > 0);
        action = [&](Session &s) { return cmd_calibrate(s, co); };
    } else if (command == calib) {
        CLI::App *which = chosen(*calib);
        if (which == show && !calib_file.empty()) {
            if (calib_opt->count() > 0) throw Failure("--calib does not apply to calib show FILE", kExitUsage);
            const int status = cmd_calib_show_file(calib_file);
            check_stdout();
            return status;
        }
        if (which == show) action = cmd_calib_show;
        if (which == save) action = [&](Session &s) { return cmd_calib_save(s, calib_file, force); };
        if (which == load) {
            uses_stored_block = false;
            action = [&](Session &s) { return cmd_calib_load(s, calib_file); };
        }
    } else if (command == temp) {
        action = cmd_temp;
    } else if (command == otp) {
        action = cmd_otp;
    } else if (command == regs) {
        CLI::App *which = chosen(*regs);
        rgo.op = which == get ? RegsOptions::Get : which == set ? RegsOptions::Set : RegsOptions::Dump;
        if (rgo.op != RegsOptions::Dump) rgo.reg = static_cast<uint8_t>(parse_number(reg_text, 255, "register"));
        if (rgo.op == RegsOptions::Set) rgo.value = static_cast<uint8_t>(parse_number(value_text, 255, "value"));
        uses_stored_block = false;
        action = [&](Session &s) { return cmd_regs(s, rgo); };
    } else if (command == demo) {
        uses_stored_block = false;
        action = cmd_demo;
    }

    const bool on_bus = bus_opt->count() > 0;
    if (on_bus && command == demo) throw Failure("demo runs on the virtual RQ57 only; leave out --bus", kExitUsage);
    if (on_bus && bus < 0) throw Failure("--bus: a bus number is 0 or more", kExitUsage);
    if (!trace_path.empty() && on_bus) throw Failure("--trace works on the virtual RQ57 only", kExitUsage);
    if (calib_opt->count() > 0 && !uses_stored_block)
        throw Failure("--calib does not apply to " + command->get_name(), kExitUsage);
    const unsigned addr = parse_number(addr_text, rq57host::kMaxAddr, "--addr");
    if (rq57host::is_reserved_addr(addr) && !force)
        throw Failure("--addr: " + hex2(addr) + " is reserved on the I2C bus (" + addr_range + " unless --force)",
                      kExitUsage);

    // A saved block is read whole before any bus traffic.
    std::optional<StoredBlock> stored;
    const char *env_calib = std::getenv("RQ57_CALIB");
    if (uses_stored_block && calib_opt->count() > 0) {
        stored = StoredBlock{calib_path, "--calib", read_block_file(calib_path)};
    } else if (uses_stored_block && env_calib != nullptr && *env_calib != '\0') {
        try {
            stored = StoredBlock{env_calib, "RQ57_CALIB", read_block_file(env_calib)};
        } catch (const Failure &f) {
            throw Failure(std::string("RQ57_CALIB: ") + f.what());
        }
    }

    std::unique_ptr<Backend> backend;
    if (on_bus) {
        backend = Backend::bus(bus);
    } else {
        rq57sim::Scene scene;
        std::string error;
        if (command == demo && !rq57sim::parse_scene(kDemoScene, scene, error)) throw Failure("demo scene: " + error);
        if (!rq57sim::parse_scene(sim_text, scene, error)) throw Failure("--sim: " + error, kExitUsage);
        backend = Backend::sim(scene, trace_path);
    }
    Session session{*backend, static_cast<uint8_t>(addr), std::move(stored)};
    const int status = action(session);
    backend->finish();
    check_stdout();
    return status;
}

}  // namespace
}  // namespace rq57tool

int main(int argc, char **argv) {
    try {
        // Before SIGPIPE is ignored: the program `rq57 sim` runs must not inherit that.
        if (argc > 1 && std::string_view(argv[1]) == "sim") return rq57tool::cmd_sim(argc - 1, argv + 1);
        // A closed pipe shows as EPIPE on the write, which each command handles.
        std::signal(SIGPIPE, SIG_IGN);
        const int status = rq57tool::run(argc, argv);
        rq57tool::flush_transport_log(0);
        return status;
    } catch (const rq57tool::Failure &f) {
        rq57tool::flush_transport_log(f.bus_errno);
        std::fprintf(stderr, "rq57: %s\n", f.what());
        if (f.show_usage) std::fprintf(stderr, "%s\n", rq57tool::g_usage.c_str());
        return f.exit_code;
    } catch (const std::exception &e) {
        rq57tool::flush_transport_log(0);
        std::fprintf(stderr, "rq57: %s\n", e.what());
        return rq57tool::kExitFailure;
    }
}
