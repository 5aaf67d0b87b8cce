// trace.cpp - the record of every access and wait, with its virtual time.
#include <cstdio>

#include "model.h"

namespace rq57sim {

// Entries are stamped with the current virtual time, so the caller decides whether an entry shows
// the time before or after a step. A sink takes the entries instead of the vector: while one is
// set, trace() does not grow.
void Sensor::Impl::record(TraceEntry::Kind kind, uint8_t a, uint8_t r, uint8_t v, int status,
                          uint64_t wait_us) {
    if (!tracing) return;
    const TraceEntry entry{now, kind, a, r, v, status, wait_us};
    if (trace_sink != nullptr)
        trace_sink(entry, trace_context);
    else
        trace.push_back(entry);
}

std::string format_trace_entry(const TraceEntry &e) {
    char line[96];
    const unsigned long long t = static_cast<unsigned long long>(e.t_us);
    // A read at 1500 us appears as "1500 R 55 20 -> 01", with the time right-aligned to 10
    // columns. A non-zero status adds FAIL without the code.
    switch (e.kind) {
    case TraceEntry::Read:
        std::snprintf(line, sizeof line, "%10llu R %02x %02x -> %02x%s", t, e.addr, e.reg,
                      e.value, e.status ? " FAIL" : "");
        break;
    case TraceEntry::Write:
        std::snprintf(line, sizeof line, "%10llu W %02x %02x %02x%s", t, e.addr, e.reg, e.value,
                      e.status ? " FAIL" : "");
        break;
    case TraceEntry::Wait:
        std::snprintf(line, sizeof line, "%10llu wait %llu", t,
                      static_cast<unsigned long long>(e.wait_us));
        break;
    }
    return line;
}

}  // namespace rq57sim
