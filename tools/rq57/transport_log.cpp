// transport_log.cpp - the transport's summary, printed once at the end.
#include "transport_log.h"

#include <cstdio>
#include <cstring>

#include "rq57transport/log_summary.h"

namespace rq57tool {
namespace {

// Prints the collected transport lines on stderr, each prefixed with the node set beforehand.
// Taking the summary empties it, so a second flush shows only newer lines.
std::string g_node;

}  // namespace

void set_transport_log_node(const std::string &node) { g_node = node; }

void flush_transport_log(int covered_errno) {
    const rq57transport::LogSummary summary = rq57transport::take_log_summary();
    const char *covered = covered_errno > 0 ? std::strerror(covered_errno) : nullptr;
    for (const rq57transport::LoggedLine &e : summary.lines) {
        // Matches by the errno's text anywhere in the line; with covered_errno 0 nothing is
        // skipped.
        if (covered != nullptr && e.text.find(covered) != std::string::npos) continue;
        std::fprintf(stderr, "rq57: %s: %s\n", g_node.c_str(), e.shown().c_str());
    }
    if (summary.others > 0)
        std::fprintf(stderr, "rq57: %s: %llu more transport messages\n", g_node.c_str(), summary.others);
}

}  // namespace rq57tool
