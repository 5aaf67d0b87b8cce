// cmd_regs.cpp - direct and TOF registers, for bring-up work. Only the boot
// probe runs first: the registers are seen as the sensor holds them, not as
// configuration would leave them.
#include <cstdio>
#include <string>

#include "command.h"
#include "commands.h"
#include "failure.h"
#include "status_text.h"

namespace rq57tool {
namespace {

// Reads, writes or dumps the sensor's registers, with one flag choosing between the direct and the
// TOF ones. RegsCommand::plan turns the subcommand and its text arguments into a RegsOptions, and
// the function it hands back later runs cmd_regs on the session. There a failed get or set throws
// a Failure naming the register and the status, while a dump carries on past reads that fail.
int read_reg(RQ57_Dev_t *dev, bool tof, uint8_t reg, uint8_t *value) {
    return tof ? RQ57_TOFReadByte(dev, reg, value) : RQ57_ReadByte(dev, reg, value);
}

std::string reg_name(bool tof, uint8_t reg) {
    char buf[32];
    // The longest result, such as "direct 0xff", has 11 characters and fits the buffer easily.
    std::snprintf(buf, sizeof buf, "%s 0x%02x", tof ? "TOF" : "direct", reg);
    return buf;
}

// i2cdump's layout: sixteen to a row, "XX" where the read failed.
void dump(RQ57_Dev_t *dev, bool tof) {
    std::printf("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n");
    // The counter must be wider than a register number: a uint8_t would wrap before reaching 256
    // and the loop would never end. Row 0x30 and column 10 give register 0x3a.
    for (unsigned row = 0; row < 256; row += 16) {
        std::printf("%02x:", row);
        for (unsigned col = 0; col < 16; ++col) {
            uint8_t v = 0;
            if (read_reg(dev, tof, static_cast<uint8_t>(row + col), &v) == 0)
                std::printf(" %02x", v);
            else
                std::printf(" XX");
        }
        std::printf("\n");
    }
}

}  // namespace

int cmd_regs(Session &s, const RegsOptions &o) {
    probe(s);
    RQ57_Dev_t *dev = &s.dev;
    switch (o.op) {
    case RegsOptions::Get: {
        uint8_t v = 0;
        const int st = read_reg(dev, o.tof, o.reg, &v);
        if (st != 0) throw Failure("reading " + reg_name(o.tof, o.reg) + " failed: " + describe_status(st));
        std::printf("0x%02x\n", v);
        return 0;
    }
    case RegsOptions::Set: {
        // The register is not read back, so success means only that the write returned status 0.
        const int st = o.tof ? RQ57_TOFWriteByte(dev, o.reg, o.value) : RQ57_WriteByte(dev, o.reg, o.value);
        if (st != 0) throw Failure("writing " + reg_name(o.tof, o.reg) + " failed: " + describe_status(st));
        return 0;
    }
    case RegsOptions::Dump:
        dump(dev, o.tof);
        return 0;
    }
    // Each case above returns; this covers an `op` outside the three.
    return 0;
}

namespace {

struct RegsCommand : Command {
    RegsOptions o;
    // `reg` is bound to the REG argument of both get and set, and stays empty for dump.
    std::string reg, value;
    CLI::App *get = nullptr, *set = nullptr;

    void declare(CLI::App &cmd) override {
        get = cmd.add_subcommand("get", "print one register");
        get->add_option("REG", reg, "register number, 0 to 255 (decimal or 0x hex)")->required()->type_name("");
        get->add_flag("--tof", o.tof, "a TOF register (through the mailbox)");
        set = cmd.add_subcommand("set", "write one register");
        set->add_option("REG", reg, "register number, 0 to 255 (decimal or 0x hex)")->required()->type_name("");
        set->add_option("VALUE", value, "byte to write, 0 to 255 (decimal or 0x hex)")->required()->type_name("");
        set->add_flag("--tof", o.tof, "a TOF register (through the mailbox)");
        CLI::App *dump = cmd.add_subcommand("dump", "print all 256 registers");
        dump->add_flag("--tof", o.tof, "the TOF registers (through the mailbox)");
    }

    Plan plan(CLI::App &cmd, const Globals &) override {
        CLI::App &which = chosen_subcommand(cmd);
        // Subcommands are compared by address. Whatever is neither get nor set is the dump, so no
        // pointer to that one is kept.
        o.op = &which == get ? RegsOptions::Get : &which == set ? RegsOptions::Set : RegsOptions::Dump;
        // The limit of 255 is what lets the cast to a byte keep the whole value.
        if (o.op != RegsOptions::Dump) o.reg = static_cast<uint8_t>(parse_number(reg, 255, "REG"));
        if (o.op == RegsOptions::Set) o.value = static_cast<uint8_t>(parse_number(value, 255, "VALUE"));
        // The function holds a pointer to this command, which must therefore still exist when the
        // plan is run.
        Plan p = on_sensor([this](Session &s) { return cmd_regs(s, o); });
        p.uses_stored_block = false;
        return p;
    }
};

const Registration regs_command{{"regs", "read and write registers (only the boot probe runs first)", 70,
                                 make_command<RegsCommand>}};

}  // namespace

}  // namespace rq57tool
