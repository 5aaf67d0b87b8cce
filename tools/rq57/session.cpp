// session.cpp - the host layer's flows for the tool, and their accounts in words.
#include "session.h"

#include <cstdio>

#include "failure.h"
#include "rq57host/checks.h"

namespace rq57tool {

using rq57host::Account;
using rq57host::Cause;
using rq57host::Step;

// Runs the host layer's flows on one session and turns their failed accounts into thrown Failures.
// probe, send_block and bring_up each start a fresh Account; failure_of has explain word it and
// copies the bus errno alongside. bring_up sends a stored block last, after the sensor itself has
// come up.
std::string hex2(unsigned v) {
    char buf[8];
    // The mask keeps the text at two digits: 0x155 gives "0x55".
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFFu);
    return buf;
}

std::string Session::block_source() const {
    if (!stored) return "the sensor";
    return stored->path + " (" + stored->origin + ")";
}

std::string explain(const Session &s, const Account &a, Words words) {
    char line[rq57host::kLineSize];
    const std::string bus = s.backend.name();
    words(a, rq57host::Where{bus.c_str(), s.addr}, line, sizeof line);
    return line;
}

Failure failure_of(const Session &s, const Account &a, const std::string &prefix, Words words) {
    Failure f(prefix + explain(s, a, words));
    f.bus_errno = a.bus_errno;
    return f;
}

void probe(Session &s) {
    Account a;
    // probe_boot gets no address argument, unlike bring_up, so the device record must hold it
    // first.
    s.dev.i2c_addr = s.addr;
    if (rq57host::probe_boot(s.dev, a) != 0) throw failure_of(s, a);
}

void send_block(Session &s, const CalibBlock &block, const std::string &name) {
    Account a;
    rq57host::BlockProblem problem;
    if (rq57host::send_stored_block(s.dev, block.data(), s.force_block, problem, a) == 0) return;
    // problem is read only for this cause; other failures are worded from the account.
    if (a.cause != rq57host::Cause::ImplausibleBlock) throw failure_of(s, a);
    throw Failure(name + ": " + problem.field + " is " + std::to_string(problem.value) + ", which no calibration makes (" +
                  problem.why + "); nothing was sent (--force sends it anyway)");
}

Account bring_up(Session &s, bool continuous, bool identify_only_ok) {
    Account a;
    if (rq57host::bring_up(s.dev, continuous ? 1 : 0, a, s.addr) != 0) {
        // Returns before any stored block is sent; the caller must check the cause, since nothing
        // is thrown.
        if (identify_only_ok && a.cause == Cause::NoFrequency) return a;
        throw failure_of(s, a);
    }
    if (s.stored) send_block(s, s.stored->block, s.stored->path);
    return a;
}

const char *reading_status(const rq57host::Sample &sample) {
    return rq57host::reading_status_name(sample.status, sample.account.cause);
}

}  // namespace rq57tool
