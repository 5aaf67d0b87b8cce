// The trace's lines, as `rq57 --trace` writes them, against the same fields
// put through printf.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "rq57sim/sim.h"

using rq57sim::TraceEntry;

namespace {

// Both snprintf and std::string see a terminated line: the longest text, a wait with two 20-digit
// numbers, is 46 characters, so 128 bytes never truncate it. Wait lines carry no address, bytes or
// FAIL mark.
std::string reference(const TraceEntry &e) {
    char line[128];
    // %llu takes unsigned long long, which uint64_t need not be on every platform.
    const auto t = static_cast<unsigned long long>(e.t_us);
    // Any nonzero status counts as failed, positive or negative, and the number itself is not
    // printed.
    const char *fail = e.status != 0 ? " FAIL" : "";
    if (e.kind == TraceEntry::Read)
        std::snprintf(line, sizeof line, "%10llu R %02x %02x -> %02x%s", t, e.addr, e.reg, e.value, fail);
    else if (e.kind == TraceEntry::Write)
        std::snprintf(line, sizeof line, "%10llu W %02x %02x %02x%s", t, e.addr, e.reg, e.value, fail);
    else
        std::snprintf(line, sizeof line, "%10llu wait %llu", t, static_cast<unsigned long long>(e.wait_us));
    return line;
}

}  // namespace

TEST(SimTrace, LinesMatchPrintfOverEdgeValues) {
    // Times around the 10-column field and the ends of every field's range.
    const uint64_t times[] = {0, 7, 999999999, 1000000000, 9999999999ull, 10000000000ull, UINT64_MAX};
    const uint8_t bytes[][3] = {{0x00, 0x00, 0x00}, {0x55, 0x3c, 0x01}, {0xff, 0xff, 0xff}, {0x0a, 0xa0, 0x9f}};
    const int statuses[] = {0, 1, -1, 7};
    // 4294967296 is 2^32, which a formatter working in 32 bits would print as 0.
    const uint64_t waits[] = {0, 1, 1000, 4294967296ull, UINT64_MAX};
    for (uint64_t t : times) {
        for (const auto kind : {TraceEntry::Read, TraceEntry::Write})
            for (const auto &b : bytes)
                for (int status : statuses) {
                    const TraceEntry e{t, kind, b[0], b[1], b[2], status, 0};
                    const std::string want = reference(e);
                    EXPECT_EQ(rq57sim::format_trace_entry(e), want);
                    char line[rq57sim::kTraceLineMax];
                    // The string is built from the returned length, so the buffer needs no
                    // terminator. Unlike format_trace_entry, this form ends the line with a
                    // newline.
                    EXPECT_EQ(std::string(line, rq57sim::format_trace_line(e, line)), want + "\n");
                }
        for (uint64_t w : waits) {
            const TraceEntry e{t, TraceEntry::Wait, 0, 0, 0, 0, w};
            char line[rq57sim::kTraceLineMax];
            EXPECT_EQ(std::string(line, rq57sim::format_trace_line(e, line)), reference(e) + "\n");
        }
    }
}
