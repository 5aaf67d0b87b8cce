// log_summary.cpp - the summarising sink.
#include "rq57transport/log_summary.h"

#include <mutex>

#include "rq57transport/log.h"

namespace rq57transport {
namespace {

struct {
    std::mutex mutex;
    // While this is 0 no text is kept and each line only raises others.
    size_t max_distinct = 0;
    LogSummary summary;
} g_log;

// Trailing newlines and spaces are cut before comparing, so the same message with and without a
// newline shares one count.
void summarising_sink(int, const char *, const char *text) {
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::lock_guard<std::mutex> lock(g_log.mutex);
    for (LoggedLine &kept : g_log.summary.lines)
        if (kept.text == line) {
            ++kept.count;
            return;
        }
    // With a limit of 2, the lines A, B, A, C leave A at 2, B at 1 and others at 1.
    if (g_log.summary.lines.size() < g_log.max_distinct)
        g_log.summary.lines.push_back(LoggedLine{std::move(line), 1});
    else
        ++g_log.summary.others;
}

}  // namespace

void summarise_log(size_t max_distinct) {
    {
        const std::lock_guard<std::mutex> lock(g_log.mutex);
        g_log.max_distinct = max_distinct;
        g_log.summary = LogSummary{};
    }
    // Installed after the reset, so the first line through it meets the new limit.
    set_log_sink(summarising_sink);
}

LogSummary take_log_summary() {
    const std::lock_guard<std::mutex> lock(g_log.mutex);
    LogSummary taken = std::move(g_log.summary);
    // A moved-from summary has no guaranteed counts, so it is reset; max_distinct stays in force.
    g_log.summary = LogSummary{};
    return taken;
}

}  // namespace rq57transport
