// transport_log.cpp - the summarising sink.
#include "transport_log.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "rq57transport/log_sink.h"

namespace rq57tool {
namespace {

constexpr size_t kMaxDistinct = 16;

struct Entry {
    std::string text;
    unsigned long long count;
};

struct Summary {
    std::string node;
    std::vector<Entry> entries;
    unsigned long long others = 0;  // lines past kMaxDistinct distinct ones
} g_log;

void sink(int, const char *, const char *text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (Entry &e : g_log.entries)
        if (e.text == line) {
            ++e.count;
            return;
        }
    if (g_log.entries.size() < kMaxDistinct)
        g_log.entries.push_back(Entry{std::move(line), 1});
    else
        ++g_log.others;
}

}  // namespace

void install_transport_log(const std::string &node) {
    g_log.node = node;
    rq57transport::set_log_sink(sink);
}

void flush_transport_log(int covered_errno) {
    const char *covered = covered_errno > 0 ? std::strerror(covered_errno) : nullptr;
    for (const Entry &e : g_log.entries) {
        if (covered != nullptr && e.text.find(covered) != std::string::npos) continue;
        if (e.count == 1)
            std::fprintf(stderr, "rq57: %s: %s\n", g_log.node.c_str(), e.text.c_str());
        else
            std::fprintf(stderr, "rq57: %s: %s (%llu times)\n", g_log.node.c_str(), e.text.c_str(), e.count);
    }
    if (g_log.others > 0)
        std::fprintf(stderr, "rq57: %s: %llu more transport messages\n", g_log.node.c_str(), g_log.others);
    g_log.entries.clear();
    g_log.others = 0;
}

}  // namespace rq57tool
