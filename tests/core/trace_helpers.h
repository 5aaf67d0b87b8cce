// trace_helpers.h - small views of a ScriptedBus trace for the core's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_bus.h"

namespace rq57test {

// Trace lines ("R 55 3c -> 01", "W 55 3e 01", "ms 1", "10us 1") that begin
// with prefix.
inline std::vector<std::string> lines_with(const ScriptedBus &bus, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &l : bus.lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

inline size_t count_with(const ScriptedBus &bus, const std::string &prefix) {
    return lines_with(bus, prefix).size();
}

// The waits only, in order.
inline std::vector<std::string> waits(const ScriptedBus &bus) {
    std::vector<std::string> out;
    for (const auto &l : bus.lines())
        if (l.rfind("ms ", 0) == 0 || l.rfind("10us ", 0) == 0) out.push_back(l);
    return out;
}

// Registers read, in order (direct registers, mailbox included).
inline std::vector<uint8_t> reads(const ScriptedBus &bus) {
    std::vector<uint8_t> out;
    for (const auto &a : bus.trace)
        if (a.kind == Access::Read) out.push_back(a.reg);
    return out;
}

// Passes when the trace holds these lines in this order, with any other
// traffic before, between or after them: the order of the steps that a test
// is about, whatever unrelated accesses lie between.
inline ::testing::AssertionResult in_order(const ScriptedBus &bus, const std::vector<std::string> &expected) {
    const std::vector<std::string> l = bus.lines();
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        while (at < l.size() && l[at] != expected[i]) ++at;
        if (at == l.size())
            return ::testing::AssertionFailure() << "\"" << expected[i] << "\" (step " << i
                                                 << ") not found after the steps before it";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace rq57test
