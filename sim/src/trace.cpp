// trace.cpp - the record of every access and wait, with its virtual time.
#include <array>
#include <cstring>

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

namespace {

// A long traced run writes millions of lines: each is put together by hand
// rather than through printf's format parsing.

// "00" to "99": two digits per division.
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// `n` in decimal, right-aligned in `width` (at most 20) columns, wider when it needs more.
// Copies a fixed 20 bytes to `out`, which has room for them; returns the end of the number.
char *put_decimal(char *out, uint64_t n, int width) {
    char scratch[40];
    std::memset(scratch, ' ', sizeof scratch);
    char *const end = scratch + 20;
    char *first = end;
    while (n >= 100) {
        first -= 2;
        std::memcpy(first, &kDigitPairs[2 * (n % 100)], 2);
        n /= 100;
    }
    if (n >= 10) {
        first -= 2;
        std::memcpy(first, &kDigitPairs[2 * n], 2);
    } else {
        *--first = static_cast<char>('0' + n);
    }
    if (end - first < width) first = end - width;
    std::memcpy(out, first, 20);
    return out + (end - first);
}

char *put_hex(char *out, uint8_t byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out++ = kHex[byte >> 4];
    *out++ = kHex[byte & 0x0f];
    return out;
}

char *put_text(char *out, const char *text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

}  // namespace

// The longest line: a wait, two 20-digit numbers, " wait " and the newline.
static_assert(kTraceLineMax >= 20 + 6 + 20 + 1);

std::size_t format_trace_line(const TraceEntry &e, char (&line)[kTraceLineMax]) {
    char *out = put_decimal(line, e.t_us, 10);
    switch (e.kind) {
    case TraceEntry::Read:
    case TraceEntry::Write:
        out = put_text(out, e.kind == TraceEntry::Read ? " R " : " W ");
        out = put_hex(out, e.addr);
        *out++ = ' ';
        out = put_hex(out, e.reg);
        out = put_text(out, e.kind == TraceEntry::Read ? " -> " : " ");
        out = put_hex(out, e.value);
        if (e.status != 0) out = put_text(out, " FAIL");
        break;
    case TraceEntry::Wait:
        out = put_text(out, " wait ");
        out = put_decimal(out, e.wait_us, 0);
        break;
    }
    *out++ = '\n';
    return static_cast<std::size_t>(out - line);
}

std::string format_trace_entry(const TraceEntry &e) {
    char line[kTraceLineMax];
    return std::string(line, format_trace_line(e, line) - 1);
}

}  // namespace rq57sim
