// log_summary.h - a log sink for hosts that show the transport's lines to a
// person: a bus that stopped answering logs every failed transfer, thousands
// in a few seconds, so each distinct line is kept once with how often it came.
// Memory stays bounded: past `max_distinct` distinct lines the rest are only
// counted. Safe to feed from several threads. Not part of librq57sdk.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rq57transport {

struct LoggedLine {
    std::string text;  // the line without its line end
    unsigned long long count;

    // The line as a person reads it: " (N times)" added when it came more than once.
    std::string shown() const { return count > 1 ? text + " (" + std::to_string(count) + " times)" : text; }
};

struct LogSummary {
    std::vector<LoggedLine> lines;  // in the order they first came
    unsigned long long others = 0;  // lines past the distinct ones kept
};

// Installs the summarising sink and starts an empty summary.
void summarise_log(size_t max_distinct);

// The summary since the last take (or the install); starts a new one.
LogSummary take_log_summary();

}  // namespace rq57transport
