// config.cpp - the emulation's environment variables.
#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program. The whole list is needed because getenv can only
// look up names already known.
extern char **environ;

namespace rq57i2c {
namespace {

// A new variable has to be added here as well as in read_config, or setting it stops the process.
constexpr const char *kKnown[] = {"RQ57_SIM",           "RQ57_SIM_BUS",         "RQ57_SIM_TRACE",
                                  "RQ57_SIM_DUMP",      "RQ57_SIM_SESSION",     "RQ57_SIM_CLOCK",
                                  "RQ57_SIM_IOCTL_FAIL", "RQ57_SIM_IOCTL_ERRNO",
                                  "RQ57_SIM_OPEN_ERRNO"};

// Accepts one spelling per number: "0" and "17" pass; "", "+1" and "007" do not. `out` is written
// only on success.
bool parse_canonical_uint(std::string_view text, uint64_t &out) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. After the digits 1844674407370955161, a 5 still
        // fits, giving UINT64_MAX, while a 6 lowers the bound by one and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Splits on `sep`; every piece must be non-empty.
template <class Each>
bool split_strict(std::string_view text, char sep, Each each) {
    // Stops at the first piece that is empty or that `each` rejects, so "1,3," fails at its end,
    // after `each` has already seen 1 and 3. What `each` stored by then remains, and the caller
    // must treat false as fatal.
    if (text.empty()) return false;
    size_t pos = 0;
    for (;;) {
        const size_t end = text.find(sep, pos);
        const std::string_view piece = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (piece.empty() || !each(piece)) return false;
        if (end == std::string_view::npos) return true;
        pos = end + 1;
    }
}

// Unknown names are refused too: RQ57_SIM_IOCTL_FAILS would otherwise do nothing.
void refuse_unknown_names() {
    // environ itself can be null, as after clearenv().
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        // The underscore is part of the prefix, so a name like RQ57_SIMPLE is left alone.
        if (name != "RQ57_SIM" && name.substr(0, 9) != "RQ57_SIM_") continue;
        bool known = false;
        for (const char *k : kKnown) known = known || name == k;
        if (!known) refuse(std::string(name).c_str(), "not a variable of the emulation");
    }
}

// A file the process may write at exit: checked now, so that a typo is not
// silently ignored after the run. Nothing is truncated yet.
void check_writable(const char *var, const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) refuse(var, path + ": " + std::strerror(errno));
    ::close(fd);
}

}  // namespace

// Uses _Exit because this can run while the process is already exiting, from write_dump, where a
// second exit() is not allowed. No exit handlers or destructors run, and stdio buffers are not
// flushed, hence the explicit fflush.
[[noreturn]] void refuse(const char *var, const std::string &why) {
    std::fprintf(stderr, "rq57sim_i2cdev: %s: %s\n", var, why.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

bool parse_canonical_int(std::string_view text, long &out) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    uint64_t u = 0;
    if (!parse_canonical_uint(text, u)) return false;
    // Keeps to the range of int although the result is a long: -2147483648 passes and 2147483648
    // does not. "-0" is refused, as zero has one spelling.
    if (negative ? (u == 0 || u > uint64_t{INT_MAX} + 1) : u > uint64_t{INT_MAX}) return false;
    out = negative ? -static_cast<long>(u) : static_cast<long>(u);
    return true;
}

// The sensors are read before RQ57_SIM_BUS, which is checked against the nodes they name. Any bad
// value ends the process, so a Config that is returned has passed every check here.
Config read_config() {
    Config c;
    refuse_unknown_names();
    if (const char *s = std::getenv("RQ57_SIM")) {
        std::string error;
        if (!rq57sim::parse_scene_list(s, rq57sim::Scene{}, c.sensors, error)) refuse("RQ57_SIM", error);
    }
    // The first placement speaks for the whole list, which must not be empty. If it names a node,
    // the default nodes give way to those the sensors name.
    const bool placed = c.sensors.front().bus != rq57sim::kAnyBus;
    if (placed) {
        c.buses.clear();
        for (const rq57sim::Placement &p : c.sensors) c.buses.insert(p.bus);
    }
    if (const char *b = std::getenv("RQ57_SIM_BUS")) {
        const std::set<long> named = c.buses;
        c.buses.clear();
        const bool ok = split_strict(b, ',', [&](std::string_view n) {
            long bus = 0;
            // A repeated node is an error, not ignored.
            if (!parse_canonical_int(n, bus) || c.buses.count(bus) != 0) return false;
            c.buses.insert(bus);
            return true;
        });
        if (!ok) refuse("RQ57_SIM_BUS", std::string("'") + b + "' is not a list of distinct node numbers like 1,3");
        // The list may add nodes but not leave out a used one: with sensors on 1 and 3, "1,3,5"
        // passes and "1,5" is refused because of 3.
        for (long bus : named)
            if (placed && c.buses.count(bus) == 0)
                refuse("RQ57_SIM_BUS", std::string("'") + b + "' does not list node " + std::to_string(bus) +
                                           ", where RQ57_SIM places a sensor");
    }
    if (const char *t = std::getenv("RQ57_SIM_TRACE")) c.trace_path = t;  // empty: none
    if (const char *d = std::getenv("RQ57_SIM_DUMP")) {
        c.dump_path = d;  // empty: none
        if (!c.dump_path.empty()) check_writable("RQ57_SIM_DUMP", c.dump_path);
    }
    if (const char *s = std::getenv("RQ57_SIM_SESSION")) {
        c.session_path = s;
        // Unlike the trace and the dump, an empty value does not mean none here.
        if (c.session_path.empty()) refuse("RQ57_SIM_SESSION", "empty; it names the session file");
    }
    if (const char *k = std::getenv("RQ57_SIM_CLOCK")) {
        const std::string_view v(k);
        if (v == "real")
            c.real_clock = true;
        else if (v != "virtual")
            refuse("RQ57_SIM_CLOCK", std::string("'") + k + "' is neither 'virtual' nor 'real'");
    }
    if (const char *f = std::getenv("RQ57_SIM_IOCTL_FAIL")) {
        const std::string_view which(f);
        uint64_t n = 0;
        bool ok = true;
        if (which == "all")
            c.faults.all = true;
        else if (which.substr(0, 5) == "from=")
            ok = parse_canonical_uint(which.substr(5), n) && (c.faults.from = n, true);
        else
            ok = split_strict(which, ':', [&](std::string_view i) {
                // insert reports a repeated index through `second`, so "3:7:3" is refused.
                return parse_canonical_uint(i, n) && c.faults.at.insert(n).second;
            });
        if (!ok) refuse("RQ57_SIM_IOCTL_FAIL", std::string("'") + f + "' is not 'all', 'from=N' or N[:N...]");
    }
    if (const char *e = std::getenv("RQ57_SIM_IOCTL_ERRNO")) {
        long n = 0;
        // 4095 is the largest errno a Linux system call can return.
        if (!parse_canonical_int(e, n) || n <= 0 || n > 4095)
            refuse("RQ57_SIM_IOCTL_ERRNO", std::string("'") + e + "' is not an errno from 1 to 4095");
        c.faults.err = static_cast<int>(n);
    }
    if (const char *e = std::getenv("RQ57_SIM_OPEN_ERRNO")) {
        long n = 0;
        if (!parse_canonical_int(e, n) || n <= 0 || n > 4095)
            refuse("RQ57_SIM_OPEN_ERRNO", std::string("'") + e + "' is not an errno from 1 to 4095");
        c.open_errno = static_cast<int>(n);
    }
    return c;
}

}  // namespace rq57i2c
