// cmd_addr.cpp - rq57 addr set NEW: moves the sensor at --addr to NEW through
// the host's checked address change. The sensor keeps NEW until it loses power.
#include <cstdio>

#include "command.h"
#include "commands.h"
#include "failure.h"
#include "fleet.h"

namespace rq57tool {
namespace {

// Probes first, then lets the host sensor make and check the move. Any failure throws before
// s.addr changes, so the session keeps the old address unless the move succeeded.
int cmd_addr_set(Session &s, uint8_t to, bool force) {
    // A sensor that is still booting takes no new address.
    with_sensor(s, [](Session &in_force) {
        probe(in_force);
        return 0;
    });
    rq57host::Account a;
    // Copied now because s.addr is overwritten before the message that names both addresses.
    const uint8_t from = s.addr;
    if (s.sensor->change_address(to, a, force) != 0) throw failure_of(s, a);
    s.addr = to;
    std::printf("the sensor at %s on %s answers at %s now, until it loses power\n", hex2(from).c_str(),
                s.backend.name().c_str(), hex2(to).c_str());
    return 0;
}

struct AddrCommand : Command {
    std::string to_text;
    CLI::App *set = nullptr;

    void declare(CLI::App &cmd) override {
        set = cmd.add_subcommand("set", "move the sensor at --addr (default 0x55) to NEW; it keeps NEW until it "
                                        "loses power");
        set->add_option("NEW", to_text, "the new 7-bit address, 0x08 to 0x77 (decimal or 0x hex)")
            ->required()
            ->type_name("");
        cmd.footer("The move is checked: NEW must be outside the reserved addresses (0x00-0x07, 0x78-0x7F; --force "
                   "allows them), no device may answer there before, and afterwards the sensor answers at NEW and "
                   "no longer at its old address. The sensor answers at its power-on address (0x55) again once "
                   "it loses power.");
    }

    Plan plan(CLI::App &cmd, const Globals &g) override {
        chosen_subcommand(cmd);
        const unsigned to = parse_number(to_text, rq57host::kMaxAddr, "NEW");
        // The reserved check runs while planning, before any bus traffic: 0x78 ends here with the
        // usage status, 0x77 passes, and --force lets 0x78 through.
        if (rq57host::is_reserved_addr(to) && !g.force)
            throw Failure("NEW: " + hex2(to) + " is reserved on the I2C bus (0x08 to 0x77 unless --force)", kExitUsage);
        Plan p;
        // The lambda copies to and force because it runs after plan() has returned; the command
        // works on the first sensor of the fleet.
        p.on_fleet = [to, force = g.force](Fleet &fleet) {
            return cmd_addr_set(fleet[0], static_cast<uint8_t>(to), force);
        };
        // Moving an address uses no calibration data, so no stored block is asked for.
        p.uses_stored_block = false;
        // cmd_addr_set works through s.sensor, so the plan has to ask for the host's sensor
        // object.
        p.host_sensor = true;
        return p;
    }
};

const Registration addr_command{{"addr", "move a sensor to another I2C address (until it loses power)", 65,
                                 make_command<AddrCommand>}};

}  // namespace
}  // namespace rq57tool
