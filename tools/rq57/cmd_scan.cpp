// cmd_scan.cpp - rq57 scan: every address on the bus that answers, and which
// of them is an RQ57 (firmware, modulation frequency). Reads only what the
// bring-up's identification reads; no sensor is configured or started.
#include <cstdio>

#include "command.h"
#include "commands.h"
#include "failure.h"
#include "output.h"
#include "rq57host/scan.h"
#include "rq57transport/log_summary.h"

namespace rq57tool {
namespace {

int cmd_scan(Session &s) {
    rq57host::ScanResult found;
    rq57host::Account a;
    const int status = rq57host::scan_bus(found, a);
    // Every absent address is a failed transfer in the transport's log; the
    // listing says all there is to say.
    (void)rq57transport::take_log_summary();
    if (status != 0) throw failure_of(s, a);
    std::printf("%s\n", s.backend.name().c_str());
    if (found.count == 0) std::printf("  nothing answers from %s to %s\n", hex2(rq57host::kFirstAddr).c_str(),
                                      hex2(rq57host::kLastAddr).c_str());
    for (size_t i = 0; i < found.count; ++i) {
        char line[rq57host::kLineSize];
        rq57host::found_text(found.found[i], line, sizeof line);
        std::printf("  %s  %s\n", hex2(found.found[i].addr).c_str(), line);
    }
    return 0;
}

struct ScanCommand : Command {
    void declare(CLI::App &cmd) override {
        cmd.footer("Lists every address from " + hex2(rq57host::kFirstAddr) + " to " + hex2(rq57host::kLastAddr) +
                   " that answers on the bus (--bus N, or the virtual RQ57's), and whether it is an RQ57. "
                   "A device whose direct register 0x20 reads 1 is asked for its firmware version and its OTP "
                   "(through the OTP read address, direct 0x01); nothing else is written to any device.");
    }

    Plan plan(CLI::App &, const Globals &g) override {
        if (g.addr_given) throw Failure("--addr does not apply to scan: it looks at every address", kExitUsage);
        Plan p = on_sensor(cmd_scan);
        p.uses_stored_block = false;
        p.several = true;  // each bus in turn
        p.names_sensor = true;
        return p;
    }
};

const Registration scan_command{{"scan", "list the addresses on the bus that answer, and which are RQ57s", 3,
                                 make_command<ScanCommand>}};

}  // namespace
}  // namespace rq57tool
