// config.h - the environment of the i2c-dev emulation, parsed strictly: a
// variable that is set but malformed stops the process with one message on
// stderr naming it (exit status 2), so a test with a typo cannot pass on
// defaults.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rq57sim/sim.h"

namespace rq57i2c {

// Requests (I2C_RDWR, I2C_SMBUS, read, write) that fail before reaching the model.
struct RequestFaults {
    bool all = false;
    uint64_t from = UINT64_MAX;
    std::set<uint64_t> at;
    int err = 5;  // EIO
    bool fails(uint64_t index) const { return all || index >= from || at.count(index) != 0; }
};

struct Config {
    // The sensors of RQ57_SIM; an entry naming no bus sits on every node.
    std::vector<rq57sim::Placement> sensors{rq57sim::Placement{}};
    std::set<long> buses{1};  // the nodes that exist
    std::string trace_path;    // empty: no trace
    std::string dump_path;     // empty: no dump
    std::string session_path;  // empty: this process has its own sensors
    RequestFaults faults;
    bool real_clock = false;
    int open_errno = 0;  // every open of a node fails with it (13: no permission)
};

// Reads every RQ57_SIM* variable; stops the process on a bad one.
Config read_config();

[[noreturn]] void refuse(const char *var, const std::string &why);

// The decimal text of an int as printf("%d") writes it: no sign but '-', no
// leading zeros, no spaces. "/dev/i2c-01" is no name of node 1.
bool parse_canonical_int(std::string_view text, long &out);

}  // namespace rq57i2c
