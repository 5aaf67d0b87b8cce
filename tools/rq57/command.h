// command.h - a command of the tool, registered by the one file that defines
// it: the file declares the command's options, checks them, and says what runs.
// main() knows no command by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "failure.h"
#include "session.h"

namespace rq57tool {

// The global options, parsed and checked, for a command's plan.
struct Globals {
    bool on_bus = false;
    int bus = -1;            // the first of `buses`
    std::vector<int> buses;  // --bus N,N,...; empty on the virtual RQ57
    bool addr_given = false;
    uint8_t addr = rq57host::kSensorAddr;  // the first of `addrs`
    std::vector<uint8_t> addrs{rq57host::kSensorAddr};  // --addr A,A,...
    bool force = false;  // a reserved address; a write-protected block file of one's own
    bool sim_given = false;
};

class Fleet;

// What a command does, settled from its arguments before any bus traffic.
struct Plan {
    std::function<int(Session &)> on_sensor;  // runs on the bound sensor
    std::function<int()> alone{};             // or instead runs without the tool's sensor
    // Several sensors (fleet.h): on_fleet runs on them all, or else on_sensor
    // runs on each in turn, after a line naming it unless `names_sensor`.
    bool several = false;
    std::function<int(Fleet &)> on_fleet{};
    bool names_sensor = false;
    bool host_sensor = false;  // one sensor too goes through its host Sensor
    bool uses_stored_block = true;            // --calib and RQ57_CALIB apply
    bool virtual_only = false;                // --bus is refused
    const char *base_scene = "";              // the scene --sim adds to
};

// A plan that runs `action` on the bound sensor.
inline Plan on_sensor(std::function<int(Session &)> action) {
    Plan p;
    p.on_sensor = std::move(action);
    return p;
}

class Command {
public:
    virtual ~Command() = default;
    // Adds the command's options and subcommands to `cmd`.
    virtual void declare(CLI::App &cmd) = 0;
    // Checks what was parsed; throws Failure (status 2) on a bad argument.
    virtual Plan plan(CLI::App &cmd, const Globals &globals) = 0;
};

struct CommandEntry {
    const char *name;
    const char *summary;
    int order;  // place in the list of commands
    std::unique_ptr<Command> (*make)();
    // A command that reads its own command line (rq57 sim): argv[0] is its name.
    int (*own_command_line)(int argc, char **argv) = nullptr;
};

// One static Registration in the command's own file registers it.
struct Registration {
    explicit Registration(const CommandEntry &entry);
};
template <class C>
std::unique_ptr<Command> make_command() {
    return std::make_unique<C>();
}
// Every registered command, in the order of the list.
std::vector<CommandEntry> registered_commands();

// The one subcommand of `cmd` that was given; a Failure with the command's
// usage when there is none.
CLI::App &chosen_subcommand(CLI::App &cmd);

// The items of a list option ("0x55,0x56"); an empty one is refused.
std::vector<std::string> list_items(const std::string &text, const std::string &option, const char *what);
// The block files `text` names, one per sensor (with several, separated by
// commas, in the sensors' order); a count that differs is refused.
std::vector<std::string> files_per_sensor(const std::string &text, const std::string &option, size_t sensors);

// Parsers for the arguments of commands; each throws a Failure (status 2)
// naming `option` and the range it takes.
unsigned parse_number(const std::string &text, unsigned max, const std::string &option);
uint64_t parse_decimal(const std::string &text, uint64_t min, uint64_t max, const std::string &option);

}  // namespace rq57tool
