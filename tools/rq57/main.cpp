// main.cpp - rq57 [--bus N | --sim [KEY=VALUE,...]] [--addr 0x55] COMMAND
//
// Parses the command line, binds the core to the virtual RQ57 or to
// /dev/i2c-N, and runs one command. Exit status 0 on success; otherwise a
// one-line message on stderr and 1 (the sensor or a file failed) or 2 (the
// command line was wrong).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "backend.h"
#include "commands.h"
#include "failure.h"

namespace rq57tool {
namespace {

constexpr int kUsageError = 2;

// An unsigned number in decimal or 0x hex, at most `max`.
unsigned parse_number(const std::string &text, unsigned max, const std::string &what) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > max || text[0] == '-')
        throw Failure(what + ": '" + text + "' is not a number from 0 to " + std::to_string(max), kUsageError);
    return static_cast<unsigned>(v);
}

std::string help_footer() {
    return "Without --bus the commands run on the virtual RQ57, looking at the scene that\n"
           "--sim describes as KEY=VALUE pairs separated by commas, for example\n"
           "  rq57 --sim distance=500,reflectivity=0.3,xtalk=35 range -n 20\n"
           "Scene keys:\n" +
           rq57sim::scene_help();
}

int run(int argc, char **argv) {
    CLI::App app{"rq57: bring up, range and calibrate an RQ57 time-of-flight sensor"};
    app.name("rq57");
    app.footer(help_footer());
    app.require_subcommand(1);

    int bus = -1;
    std::string sim_text;
    std::string addr_text = "0x55";
    std::string trace_path;
    auto *bus_opt = app.add_option("--bus", bus, "drive /dev/i2c-N through the bridge's i2c-dev transport");
    auto *sim_opt = app.add_option("--sim", sim_text, "run on the virtual RQ57 (the default), with this scene")
                        ->expected(0, 1);
    bus_opt->excludes(sim_opt);
    app.add_option("--addr", addr_text, "7-bit I2C address of the sensor (default 0x55)");
    app.add_option("--trace", trace_path, "virtual RQ57: write every bus access and wait to FILE");

    // What the chosen command does, once the sensor is bound.
    std::function<int(Session &)> action;
    std::function<int()> action_without_sensor;
    bool sim_only = false;

    app.add_subcommand("info", "firmware, OTP identification, frequency, range mode, calibration summary")
        ->callback([&] { action = cmd_info; });

    auto *range = app.add_subcommand("range", "stream readings; Ctrl-C ends with a summary");
    RangeOptions ro;
    std::string format_name = "text";
    range->add_option("-n", ro.count, "number of readings (default: until interrupted)");
    range->add_flag("--continuous", ro.continuous, "continuous measurement instead of single shots");
    range->add_option("--format", format_name, "text, csv (with a header row) or json (one object per line)")
        ->check(CLI::IsMember({"text", "csv", "json"}));
    range->add_flag("--no-ae", ro.no_ae, "keep the exposure fixed (no auto-exposure)");
    range->add_flag("--no-xtalk", ro.no_xtalk, "no host-side crosstalk correction");
    range->add_option("--calib", ro.calib_file, "hand this 96-byte block to the sensor first");
    range->callback([&] {
        ro.format = parse_format(format_name);
        action = [&](Session &s) { return cmd_range(s, ro); };
    });

    auto *calibrate = app.add_subcommand("calibrate", "run a calibration (progress on stderr)");
    calibrate->require_subcommand(1);
    CalibrateOptions co;
    auto calibrate_action = [&](CalibKind kind) {
        co.kind = kind;
        action = [&](Session &s) { return cmd_calibrate(s, co); };
    };
    auto *drnu = calibrate->add_subcommand("drnu", "DRNU and offset calibration; target at the box length");
    drnu->add_option("--box-mm", co.box_mm, "calibration box length in mm (default 150)");
    drnu->add_option("--save", co.save_file, "write the new block to FILE");
    drnu->callback([&] { calibrate_action(CalibKind::Drnu); });
    auto *xtalk = calibrate->add_subcommand("xtalk", "crosstalk calibration; target at 800 mm");
    xtalk->add_option("--save", co.save_file, "write the new block to FILE");
    xtalk->callback([&] { calibrate_action(CalibKind::Xtalk); });
    auto *steplsb = calibrate->add_subcommand("steplsb", "step-LSB calibration; target at --target-mm");
    steplsb->add_option("--target-mm", co.target_mm, "target distance in mm (default 800)");
    steplsb->add_option("--save", co.save_file, "write the new block to FILE");
    steplsb->callback([&] { calibrate_action(CalibKind::Steplsb); });

    auto *calib = app.add_subcommand("calib", "the 96-byte calibration block");
    calib->require_subcommand(1);
    std::string calib_path;
    auto *show = calib->add_subcommand("show", "decode every field (of the sensor's block, or of FILE)");
    show->add_option("FILE", calib_path, "a block file to decode instead");
    show->callback([&] {
        if (calib_path.empty())
            action = cmd_calib_show;
        else
            action_without_sensor = [&] { return cmd_calib_show_file(calib_path); };
    });
    auto *save = calib->add_subcommand("save", "write the sensor's block to FILE (atomically)");
    save->add_option("FILE", calib_path, "block file")->required();
    save->callback([&] { action = [&](Session &s) { return cmd_calib_save(s, calib_path); }; });
    auto *load = calib->add_subcommand("load", "send the block in FILE (exactly 96 bytes) to the sensor");
    load->add_option("FILE", calib_path, "block file")->required();
    load->callback([&] { action = [&](Session &s) { return cmd_calib_load(s, calib_path); }; });

    app.add_subcommand("temp", "chip temperature word and temperature in degrees Celsius")
        ->callback([&] { action = cmd_temp; });
    app.add_subcommand("otp", "print the OTP calibration values read at bring-up")
        ->callback([&] { action = cmd_otp; });

    auto *regs = app.add_subcommand("regs", "read and write registers (only the boot probe runs first)");
    regs->require_subcommand(1);
    RegsOptions rgo;
    std::string reg_text, value_text;
    bool tof = false;
    auto regs_action = [&](RegsOptions::Op op) {
        rgo.op = op;
        rgo.tof = tof;
        if (op != RegsOptions::Dump) rgo.reg = static_cast<uint8_t>(parse_number(reg_text, 255, "register"));
        if (op == RegsOptions::Set) rgo.value = static_cast<uint8_t>(parse_number(value_text, 255, "value"));
        action = [&](Session &s) { return cmd_regs(s, rgo); };
    };
    auto *get = regs->add_subcommand("get", "print one register");
    get->add_option("REG", reg_text, "register number")->required();
    get->add_flag("--tof", tof, "a TOF register (through the mailbox)");
    get->callback([&] { regs_action(RegsOptions::Get); });
    auto *set = regs->add_subcommand("set", "write one register");
    set->add_option("REG", reg_text, "register number")->required();
    set->add_option("VALUE", value_text, "byte to write")->required();
    set->add_flag("--tof", tof, "a TOF register (through the mailbox)");
    set->callback([&] { regs_action(RegsOptions::Set); });
    auto *dump = regs->add_subcommand("dump", "print all 256 registers");
    dump->add_flag("--tof", tof, "the TOF registers (through the mailbox)");
    dump->callback([&] { regs_action(RegsOptions::Dump); });

    app.add_subcommand("demo", "the whole driver on the virtual RQ57: bring-up, a moving target, calibration")
        ->callback([&] {
            sim_only = true;
            action = cmd_demo;
        });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        throw Failure(e.what(), kUsageError);
    }

    if (action_without_sensor) return action_without_sensor();
    const bool on_bus = bus_opt->count() > 0;
    if (on_bus && sim_only) throw Failure("demo runs on the virtual RQ57 only; leave out --bus", kUsageError);
    if (on_bus && bus < 0) throw Failure("--bus: a bus number is 0 or more", kUsageError);
    if (!trace_path.empty() && on_bus) throw Failure("--trace works on the virtual RQ57 only", kUsageError);
    const uint8_t addr = static_cast<uint8_t>(parse_number(addr_text, 0x7F, "--addr"));

    std::unique_ptr<Backend> backend;
    if (on_bus) {
        backend = make_bus_backend(bus);
    } else {
        rq57sim::Scene scene;
        std::string error;
        if (sim_only && !rq57sim::parse_scene(kDemoScene, scene, error)) throw Failure("demo scene: " + error);
        if (!rq57sim::parse_scene(sim_text, scene, error)) throw Failure("--sim: " + error, kUsageError);
        backend = make_sim_backend(scene, trace_path);
    }
    Session session{*backend};
    session.dev.i2c_addr = addr;
    return action(session);
}

}  // namespace
}  // namespace rq57tool

int main(int argc, char **argv) {
    try {
        return rq57tool::run(argc, argv);
    } catch (const rq57tool::Failure &f) {
        std::fprintf(stderr, "rq57: %s\n", f.what());
        return f.exit_code;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rq57: %s\n", e.what());
        return 1;
    }
}
