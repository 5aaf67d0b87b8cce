// opcost.cpp - rq57_opcost: the bus cost of every public operation on the
// virtual RQ57, beside the floor its algorithm allows, and the bus-time model
// of one sample over the bridge's transport.
//
//   rq57_opcost            Markdown for docs/performance.md on stdout
//   rq57_opcost --check    exit 1 (with the trace of the operation) when any
//                          operation's reads, writes or waits differ from its
//                          floor; counts and virtual time are deterministic
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_model.h"
#include "core_ops.h"
#include "cost_model.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57sim/sim.h"
#include "sim_world.h"

namespace {

using namespace rq57bench;

struct Op {
    const char *name;
    CostFloor floor;
    std::function<void(World &)> run;
    std::function<Cost(World &)> extra = [](World &) { return kNothing; };  // decided by the run
    bool bring_up = true;
};

// The core's operations from the table, then the host layer's bring-up and
// its ranging path as the bridge runs them (without JNI).
std::vector<Op> operations() {
    std::vector<Op> ops;
    for (const rq57ops::CoreOp &op : rq57ops::core_operations())
        if (op.cost) ops.push_back(Op{op.name, *op.cost, [call = op.call](World &w) { (void)call(w.dev); }});
    // Probe, bring-up, 3D mode; the range mode changes from power-on 0 to 3 and
    // starts measuring.
    ops.push_back(Op{.name = "rq57host::bring_up (probe + bring-up, continuous)",
                     .floor = {.fixed = kRead + ms(1) + kInitDevice + kConfig + kSet3dMode + kWrite + kStart + kCalibFetch},
                     .run = [](World &w) { (void)w.bring_up(true); },
                     .bring_up = false});
    const auto paused = [](World &w) { return w.paused() ? ms(5) : kNothing; };
    ops.push_back(Op{"rq57host::take_sample (continuous)",
                     {.stated = "polls + 6 transfers", .fixed = kSample, .kinds = kAutoExposure},
                     [](World &w) { (void)w.sample(); }, paused});
    ops.push_back(Op{"rq57host::take_sample (single-shot)",
                     {.stated = "polls + 8 transfers", .fixed = kSingleShotSample, .kinds = kAutoExposure, .continuous = false},
                     [](World &w) { (void)w.sample(); }, paused});
    return ops;
}

// op points into the vector that main owns, so that vector must outlive the results and must not
// grow while they exist. The trace slice is a copy because the sensor it came from is destroyed
// when measure() returns.
struct Result {
    const Op *op;
    Cost got;
    Cost floor;
    Events events;
    std::vector<rq57sim::TraceEntry> slice;
};

Result measure(const Op &op) {
    // Every operation gets its own sensor, and the auto-exposure state of a
    // settled stream (no gray capture due, probe done) unless it says otherwise.
    World w(op.floor.scene, op.floor.continuous, op.bring_up);
    rq57::module_state.ae.gray_count = 0;
    rq57::module_state.ae.step = 4;
    if (op.floor.prepare) op.floor.prepare(w.dev);
    const auto &trace = w.sensor.trace();
    const size_t begin = trace.size();
    op.run(w);
    const size_t end = trace.size();
    Result r{&op, measured(trace, begin, end), kNothing, scan(trace, begin, end), {}};
    r.floor = floor_of(op.floor.fixed + op.extra(w), r.events, op.floor.kinds, op.floor.sample);
    r.slice.assign(trace.begin() + static_cast<std::ptrdiff_t>(begin), trace.begin() + static_cast<std::ptrdiff_t>(end));
    return r;
}

// Whole milliseconds print without decimals and the rest with two: 5000 gives "5", 2500 gives
// "2.50" and 130 gives "0.13".
std::string fmt_ms(uint64_t us) {
    char b[32];
    if (us % 1000 == 0)
        std::snprintf(b, sizeof b, "%" PRIu64, us / 1000);
    else
        std::snprintf(b, sizeof b, "%.2f", static_cast<double>(us) / 1000.0);
    return b;
}

std::string excess(const Result &r) {
    if (r.got == r.floor) return "0";
    char b[96];
    // The counts are unsigned, so they are cast before subtracting; a run below its floor would
    // otherwise wrap to a huge number. Seven reads against a floor of six, with the rest equal,
    // print as "**+1 R, +0 W, +0.00 ms**".
    std::snprintf(b, sizeof b, "**%+" PRId64 " R, %+" PRId64 " W, %+.2f ms**",
                  static_cast<int64_t>(r.got.reads) - static_cast<int64_t>(r.floor.reads),
                  static_cast<int64_t>(r.got.writes) - static_cast<int64_t>(r.floor.writes),
                  (static_cast<double>(r.got.wait_us) - static_cast<double>(r.floor.wait_us)) / 1000.0);
    return b;
}

void print_table(const std::vector<Result> &results) {
    std::printf("| operation | reads | writes | waits (ms) | floor: transfers | floor: waits (ms) | excess | "
                "sensor-paced polls | with the bridge's transport (ms) | stated floor |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---|---:|---:|---|\n");
    for (const Result &r : results) {
        // The transport sleeps 1 ms after every read.
        const uint64_t bridge_us = r.got.wait_us + r.got.reads * 1000u;
        std::printf("| `%s` | %" PRIu64 " | %" PRIu64 " | %s | %" PRIu64 " | %s | %s | %" PRIu64 " | %s | %s |\n", r.op->name,
                    r.got.reads, r.got.writes, fmt_ms(r.got.wait_us).c_str(), r.floor.transfers(),
                    fmt_ms(r.floor.wait_us).c_str(), excess(r).c_str(), r.events.retries, fmt_ms(bridge_us).c_str(),
                    r.op->floor.stated);
    }
}

void print_trace(const Result &r) {
    // Goes to stderr, so stdout holds just the summary line in check mode.
    std::fprintf(stderr, "rq57_opcost: %s: got %" PRIu64 " R %" PRIu64 " W %s ms, floor %" PRIu64 " R %" PRIu64
                         " W %s ms\n",
                 r.op->name, r.got.reads, r.got.writes, fmt_ms(r.got.wait_us).c_str(), r.floor.reads, r.floor.writes,
                 fmt_ms(r.floor.wait_us).c_str());
    // Long calibrations can leave very long traces, so printing stops after 120 entries and the
    // line below reports how many were left out.
    constexpr size_t kMaxLines = 120;
    for (size_t i = 0; i < r.slice.size() && i < kMaxLines; ++i)
        std::fprintf(stderr, "  %s\n", rq57sim::format_trace_entry(r.slice[i]).c_str());
    if (r.slice.size() > kMaxLines) std::fprintf(stderr, "  ... %zu more\n", r.slice.size() - kMaxLines);
}

}  // namespace

int main(int argc, char **argv) {
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    const std::vector<Op> ops = operations();
    std::vector<Result> results;
    results.reserve(ops.size());
    // What an operation prints (RQ57_PrintOtpCalibData's dump) would land in
    // this program's own output.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    for (const Op &op : ops) results.push_back(measure(op));
    std::fflush(stdout);
    if (saved >= 0) dup2(saved, STDOUT_FILENO);
    if (null_fd >= 0) close(null_fd);
    if (saved >= 0) close(saved);

    if (check) {
        unsigned off = 0;
        for (const Result &r : results)
            if (!(r.got == r.floor)) {
                print_trace(r);
                ++off;
            }
        std::printf("%zu operations: %zu at their floor, %u off it\n", results.size(), results.size() - off, off);
        return off == 0 ? 0 : 1;
    }
    print_table(results);
    std::printf("\n");
    print_bus_model();
    return 0;
}
