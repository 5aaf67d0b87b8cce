// main.cpp - rq57 [--bus N | --sim [KEY=VALUE,...]] [--addr 0x55] COMMAND
//
// Parses the global options (which may also follow the command), lets the
// registered command check its own, binds the core to the virtual RQ57 or to
// /dev/i2c-N, and runs the command. Exit status 0 on success; otherwise a
// one-line message on stderr and 1 (the sensor, the bus or a file failed), 2
// (the command line was wrong), or 128 + the signal that stopped a calibration.
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "backend.h"
#include "command.h"
#include "commands.h"
#include "failure.h"
#include "fleet.h"
#include "output.h"
#include "transport_log.h"

namespace rq57tool {
namespace {

// The usage line printed after an unknown or missing command.
std::string g_usage;

// Turns a command line into one command run and one exit status. main() first offers the raw
// arguments to a command that reads its own; otherwise run() parses them with CLI11, checks the
// global values into Globals and asks the chosen command for its Plan. The plan then runs alone,
// on a single Session, or on a Fleet. Refusals travel as exceptions to main(), which prints them
// and picks the status. Arguments are checked and saved blocks read before a Backend or Fleet is
// built, so a bad command line causes no bus traffic.
constexpr uint64_t kMaxBus = 65535;

const char *const kFooter =
    "Global options may also follow the command. RQ57_CALIB=FILE in the environment\n"
    "does what --calib FILE does.\n\n"
    "Without --bus the commands run on the virtual RQ57, looking at the scene that\n"
    "--sim describes as KEY=VALUE pairs separated by commas, for example\n"
    "  rq57 --sim distance=500,reflectivity=0.3,xtalk=35 range -n 20\n"
    "rq57 --sim help lists the scene keys. Each command has its own --help.\n"
    "Exit status: 0 success, 1 the sensor, the bus or a file failed, 2 the command\n"
    "line was wrong, 128 + N a calibration stopped by signal N. man rq57 has more.";

// `app` points to a subcommand owned by the CLI::App in run(), so a Declared must not outlive that
// object.
struct Declared {
    CommandEntry entry;
    std::unique_ptr<Command> command;  // null for a command that reads its own command line
    CLI::App *app;
};

std::string usage_of(const std::vector<Declared> &commands) {
    std::string names;
    for (const Declared &d : commands) names += (names.empty() ? "" : ", ") + std::string(d.entry.name);
    return "usage: rq57 [--bus N | --sim [KEY=VALUE,...]] [--addr ADDR [--force]] [--calib FILE] "
           "[--trace FILE] COMMAND ...  (commands: " + names + "; rq57 --help)";
}

// The command path of the deepest subcommand given: "calib save", or "".
CLI::App *deepest(CLI::App &app) {
    // get_subcommands() without a filter gives only the parsed ones, so the walk follows what was
    // typed and ends at `app` itself when no command was given.
    CLI::App *at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    return at;
}

std::string path_of(const CLI::App *cmd) {
    std::string path;
    // The top has no parent and adds nothing, so its path is empty; callers use that to tell "no
    // command yet" from an error inside a command. For save below calib the path grows from "save"
    // to "calib save".
    for (; cmd != nullptr && cmd->get_parent() != nullptr; cmd = cmd->get_parent())
        path = cmd->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

// The subcommand anywhere below `app` that has the option `name`, or null.
CLI::App *owner_of(CLI::App &app, const std::string &name) {
    // The filter accepts all declared subcommands, because the owner of a misplaced option is
    // usually not the command that was parsed. The search goes depth first, so of several owners
    // the first one met is named.
    for (CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->get_option_no_throw(name) != nullptr) return sub;
        if (CLI::App *deeper = owner_of(*sub, name)) return deeper;
    }
    return nullptr;
}

// An option as the help shows it: "-n/--count N".
std::string shown(const CLI::Option &opt) {
    // Each name gets a trailing slash and the last one is dropped: "-n/" and "--count/" become
    // "-n/--count". A positional argument has neither kind of name and falls back to get_name().
    std::string names;
    for (const std::string &s : opt.get_snames()) names += "-" + s + "/";
    for (const std::string &l : opt.get_lnames()) names += "--" + l + "/";
    if (!names.empty()) names.pop_back();
    if (names.empty()) names = opt.get_name();
    return names;
}

// A parser's complaint in the tool's words, naming what was wrong and where
// it belongs.
Failure parse_failure(const CLI::ParseError &e, CLI::App &app) {
    CLI::App *at = deepest(app);
    const std::string path = path_of(at);
    const std::string help = path.empty() ? "rq57 --help" : "rq57 " + path + " --help";
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        std::vector<std::string> extras = app.remaining();
        // remaining() gives one level's leftovers, so the parsed chain is walked from the top
        // down. The message is about the first word found, and those of the top come first.
        for (CLI::App *a = &app; !a->get_subcommands().empty();) {
            a = a->get_subcommands().front();
            for (const std::string &x : a->remaining()) extras.push_back(x);
        }
        const std::string word = extras.empty() ? "" : extras.front();
        if (!word.empty() && word[0] == '-') {
            // Cuts off an attached value, so "--count=5" is looked up as "--count"; without '='
            // the whole word is kept.
            const std::string name = word.substr(0, word.find('='));
            // An option that some command has, but not where it was written.
            if (CLI::App *owner = owner_of(app, name)) {
                const CLI::Option *opt = owner->get_option_no_throw(name);
                // A flag has type size 0 and takes no value, so the suggested command line shows a
                // value name only for other options.
                return Failure(shown(*opt) + " belongs to " + path_of(owner) + ": rq57 " + path_of(owner) + " " +
                                   name + (opt->get_type_size() != 0 ? " " + opt->get_type_name() : ""),
                               kExitUsage);
            }
            return Failure((path.empty() ? "" : path + ": ") + "unknown option " + name + " (" + help + ")",
                           kExitUsage);
        }
        // With no command parsed, the first stray word is taken for a mistyped command, and the
        // usage line that lists the commands is added.
        if (path.empty()) return usage_failure("unknown command '" + word + "'");
        return Failure(path + ": unexpected argument '" + word + "' (" + help + ")", kExitUsage);
    }
    const std::string what = e.what();
    // CLI11 starts its option errors with the option's name and a colon. When the text has another
    // form the lookups below find nothing, and the general message at the end is used.
    const std::string name = what.substr(0, what.find(':'));
    const CLI::Option *opt = at->get_option_no_throw(name);
    // A global option may be written after the command, so the top is asked when the deepest
    // command does not know the name.
    if (opt == nullptr) opt = app.get_option_no_throw(name);
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr && opt != nullptr) {
        // CLI11 has one exception type for too few and too many values, so its wording tells the
        // two apart.
        if (what.find("missing") != std::string::npos)
            return Failure(shown(*opt) + " needs a value: " + opt->get_type_name(), kExitUsage);
        return Failure(shown(*opt) + " is given more than once", kExitUsage);
    }
    if (dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr)
        return Failure("--bus and --sim exclude each other: the sensor on a bus, or the virtual one", kExitUsage);
    return Failure((path.empty() ? "" : path + ": ") + what + " (" + help + ")", kExitUsage);
}

// Refuses a list that names one value twice.
template <class T>
void once_each(const std::vector<T> &values, const std::string &option, std::string (*shown)(unsigned)) {
    // Values are compared after parsing, so different spellings of one address still clash:
    // "0x55,85" gives 85 twice, and i = 1 meets j = 0.
    for (size_t i = 0; i < values.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (values[j] == values[i])
                throw Failure(option + ": " + shown(static_cast<unsigned>(values[i])) + " is listed twice", kExitUsage);
}

// Has the signature once_each() takes for printing a value, as hex2 does for addresses.
std::string decimal(unsigned v) { return std::to_string(v); }

// A scene that places several virtual RQ57s (entries separated by ';').
bool is_scene_list(const std::string &text) { return text.find(';') != std::string::npos; }

// The blocks `text` names (`origin`: --calib or RQ57_CALIB), one per sensor.
std::vector<std::optional<StoredBlock>> stored_blocks(const std::string &text, const std::string &origin,
                                                      size_t sensors) {
    // Blocks keep the order of the files, which is the order of the sensors, so an index here is
    // also the session's index in a Fleet.
    std::vector<std::optional<StoredBlock>> blocks;
    for (const std::string &file : files_per_sensor(text, origin, sensors))
        blocks.push_back(StoredBlock{file, origin, read_block_file(file)});
    return blocks;
}

// `rq57 sim` reads its own command line, so it comes first.
Failure own_command_line_failure(const CommandEntry &entry) {
    // Reached when something precedes such a command, as in "rq57 --bus 1 sim": main() compares
    // only the first argument with its name.
    return Failure(std::string(entry.name) + " takes its own command line and comes first: rq57 " + entry.name +
                       " --help",
                   kExitUsage);
}

int run(int argc, char **argv) {
    CLI::App app{"rq57: bring up, range and calibrate an RQ57 time-of-flight sensor"};
    app.name("rq57");
    app.fallthrough();  // inherited: global options after the command reach the top
    // No command at all is let through the parser so that "--sim help" works by itself; run()
    // refuses the missing command after that.
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", std::string("rq57 ") + RQ57_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");

    // The default address is text too, so it passes through the same parsing and checks as one
    // that was given.
    std::string bus_text, sim_text, addr_text = "0x55", trace_path, calib_path;
    bool force = false;
    auto *bus_opt = app.add_option("--bus", bus_text, "drive /dev/i2c-N (N 0 to 65535) through the i2c-dev "
                                                      "transport; N,N,... several buses")
                        ->type_name("N");
    auto *sim_opt = app.add_option("--sim", sim_text, "run on the virtual RQ57 (the default), looking at SCENE; "
                                                      "--sim help lists the keys")
                        ->expected(0, 1)
                        ->type_name("[SCENE]");
    // Giving both makes the parser throw ExcludesError, which parse_failure() puts in the tool's
    // words.
    bus_opt->excludes(sim_opt);
    const std::string addr_range = hex2(rq57host::kFirstAddr) + " to " + hex2(rq57host::kLastAddr);
    app.add_option("--addr", addr_text, "7-bit I2C address of the sensor (default " + hex2(rq57host::kSensorAddr) +
                                            "; " + addr_range + "); ADDR,ADDR,... several sensors on each bus")
        ->type_name("ADDR");
    app.add_flag("--force", force,
                 "allow an address outside " + addr_range + "; replace a write-protected block file of your own; "
                 "send a calibration block no calibration can produce");
    app.add_option("--trace", trace_path, "virtual RQ57: write every bus access and wait to FILE as it happens")
        ->type_name("FILE");
    auto *calib_opt = app.add_option("--calib", calib_path,
                                     "hand this saved 96-byte block to the sensor after bring-up (every command "
                                     "that brings the sensor up; also RQ57_CALIB); FILE,FILE,... one per sensor")
                          ->type_name("FILE");

    std::vector<Declared> commands;
    for (const CommandEntry &entry : registered_commands()) {
        CLI::App *sub = app.add_subcommand(entry.name, entry.summary);
        // A null `make` marks a command without a Command object. Later code tests the null
        // `command` to refuse it.
        std::unique_ptr<Command> command = entry.make != nullptr ? entry.make() : nullptr;
        if (command) command->declare(*sub);
        else sub->prefix_command();
        commands.push_back(Declared{entry, std::move(command), sub});
    }
    app.footer(kFooter);  // after the subcommands, which would inherit it

    // Set before parsing, because main() prints it for usage failures thrown from here on.
    g_usage = usage_of(commands);
    try {
        // Help and version requests also arrive as exceptions. Both types derive from ParseError,
        // so their handlers must stand before the general one or they would be reported as errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);  // the help of the command given
        check_stdout();
        return 0;
    } catch (const CLI::CallForVersion &e) {
        std::printf("%s\n", e.what());
        check_stdout();
        return 0;
    } catch (const CLI::ParseError &e) {
        // Checked before the error itself is described: once such a command was parsed, the useful
        // answer is that it must come first, whatever the parser disliked.
        for (const Declared &d : commands)
            if (!d.command && d.app->parsed()) throw own_command_line_failure(d.entry);
        throw parse_failure(e, app);
    }

    // Comes before the test for a missing command, since the list of keys needs neither a command
    // nor a sensor.
    if (sim_opt->count() > 0 && sim_text == "help") {
        std::printf("Scene keys of --sim (KEY=VALUE pairs separated by commas):\n%s%s", rq57sim::scene_help().c_str(),
                    rq57sim::scene_list_help().c_str());
        check_stdout();
        return 0;
    }

    const auto subs = app.get_subcommands();
    if (subs.empty()) throw usage_failure("no command given");
    // Cannot stay null: the loop above stored a Declared for each subcommand it added to `app`.
    Declared *chosen = nullptr;
    for (Declared &d : commands)
        if (d.app == subs.front()) chosen = &d;
    if (!chosen->command) throw own_command_line_failure(chosen->entry);

    Globals g;
    g.on_bus = bus_opt->count() > 0;
    if (g.on_bus)
        for (const std::string &item : list_items(bus_text, "--bus", "bus"))
            g.buses.push_back(static_cast<int>(parse_decimal(item, 0, kMaxBus, "--bus")));
    if (g.on_bus) {
        once_each(g.buses, "--bus", decimal);
        // list_items() returns at least one item, so front() is valid.
        g.bus = g.buses.front();
    }
    g.force = force;
    g.sim_given = sim_opt->count() > 0;
    // Globals starts with the default address in the list; left there, it would come before the
    // ones given.
    g.addrs.clear();
    for (const std::string &item : list_items(addr_text, "--addr", "address")) {
        const unsigned addr = parse_number(item, rq57host::kMaxAddr, "--addr");
        if (rq57host::is_reserved_addr(addr) && !force)
            throw Failure("--addr: " + hex2(addr) + " is reserved on the I2C bus (" + addr_range + " unless --force)",
                          kExitUsage);
        g.addrs.push_back(static_cast<uint8_t>(addr));
    }
    once_each(g.addrs, "--addr", hex2);
    g.addr = g.addrs.front();
    g.addr_given = app.count("--addr") > 0;

    // The command checks its own arguments here and may throw. Globals must be complete by now,
    // and no backend exists yet.
    const Plan plan = chosen->command->plan(*chosen->app, g);
    const std::string name = chosen->entry.name;
    if (calib_opt->count() > 0 && !plan.uses_stored_block)
        throw Failure("--calib does not apply to " + (plan.alone ? path_of(deepest(app)) + " FILE" : name),
                      kExitUsage);
    // Such a plan needs no sensor from the tool, so it returns before the checks on buses, traces
    // and sensor counts, and before RQ57_CALIB is looked at.
    if (plan.alone) {
        const int status = plan.alone();
        check_stdout();
        return status;
    }
    if (g.on_bus && plan.virtual_only)
        throw Failure(name + " runs on the virtual RQ57 only; leave out --bus", kExitUsage);
    if (!trace_path.empty() && g.on_bus) throw Failure("--trace works on the virtual RQ57 only", kExitUsage);

    // Without --bus this counts one bus: "--bus 1,2 --addr 0x55,0x56" gives 2 * 2 = 4, and the two
    // addresses alone give 2.
    const size_t count = sensor_count(g);
    // Virtual RQ57s placed by a scene list share their buses as real ones do.
    const bool board = !g.on_bus && is_scene_list(sim_text);
    // One sensor also takes the Fleet path when a scene list places it or the plan asks for a host
    // Sensor.
    const bool several = count > 1 || board || plan.host_sensor;
    if (count > 1 && !plan.several)
        throw Failure(name + " works on one sensor at a time: name one bus and one address", kExitUsage);

    // Saved blocks are read whole before any bus traffic, one per sensor.
    std::vector<std::optional<StoredBlock>> stored(count);
    // --calib wins over the environment, and an empty variable counts as unset. A command that
    // uses no stored block ignores the variable, while --calib was refused above.
    const char *env_calib = std::getenv("RQ57_CALIB");
    if (plan.uses_stored_block && calib_opt->count() > 0) {
        stored = stored_blocks(calib_path, "--calib", count);
    } else if (plan.uses_stored_block && env_calib != nullptr && *env_calib != '\0') {
        try {
            stored = stored_blocks(env_calib, "RQ57_CALIB", count);
        } catch (const Failure &f) {
            throw Failure(std::string("RQ57_CALIB: ") + f.what(), f.exit_code);
        }
    }

    rq57sim::Scene scene;
    if (!g.on_bus) {
        std::string error;
        // The command's base scene is laid down first and the user's keys go on top. An error in
        // the base is not the user's, so it keeps status 1, while one in --sim gives 2.
        if (!rq57sim::parse_scene(plan.base_scene, scene, error)) throw Failure(name + " scene: " + error);
        if (!board && !rq57sim::parse_scene(sim_text, scene, error)) throw Failure("--sim: " + error, kExitUsage);
    }
    if (several) {
        // Only a scene list is passed on as text, to be parsed with `scene` as its base. Plain
        // --sim keys are already in `scene`.
        Fleet fleet(g, scene, board ? sim_text : "", std::move(stored), trace_path);
        const int status = plan.on_fleet ? plan.on_fleet(fleet) : in_turn(fleet, plan.on_sensor, plan.names_sensor);
        // Called before the status is returned, so a trace that could not be written turns a
        // successful run into a Failure.
        fleet.finish();
        check_stdout();
        return status;
    }
    // Declared before the session, which refers to it, so the backend is destroyed last.
    std::unique_ptr<Backend> backend = g.on_bus ? Backend::bus(g.bus) : Backend::sim(scene, trace_path);
    Session session{*backend, g.addr, std::move(stored.front())};
    session.force_block = force;
    const int status = plan.on_sensor(session);
    backend->finish();
    check_stdout();
    return status;
}

}  // namespace
}  // namespace rq57tool

int main(int argc, char **argv) {
    try {
        // Before SIGPIPE is ignored: the program `rq57 sim` runs must not inherit that.
        if (argc > 1)
            for (const rq57tool::CommandEntry &entry : rq57tool::registered_commands())
                if (entry.own_command_line != nullptr && std::strcmp(argv[1], entry.name) == 0)
                    return entry.own_command_line(argc - 1, argv + 1);
        // A closed pipe shows as EPIPE on the write, which each command handles.
        std::signal(SIGPIPE, SIG_IGN);
        const int status = rq57tool::run(argc, argv);
        rq57tool::flush_transport_log(0);
        return status;
    } catch (const rq57tool::Failure &f) {
        // Failure derives from std::exception, so this handler must stay first or the chosen exit
        // status and usage line would be lost. The errno is passed on so that the summary need not
        // repeat it.
        rq57tool::flush_transport_log(f.bus_errno);
        std::fprintf(stderr, "rq57: %s\n", f.what());
        // A command's own usage line, as chosen_subcommand() sets it, takes the place of the
        // general one.
        if (f.show_usage)
            std::fprintf(stderr, "%s\n", f.usage.empty() ? rq57tool::g_usage.c_str() : f.usage.c_str());
        return f.exit_code;
    } catch (const std::exception &e) {
        // Other exceptions carry no exit status, so they end as a general failure with status 1.
        rq57tool::flush_transport_log(0);
        std::fprintf(stderr, "rq57: %s\n", e.what());
        return rq57tool::kExitFailure;
    }
}
