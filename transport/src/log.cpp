// log.cpp - the one log sink of the transport and the bridge's natives.
#include "rq57transport/log.h"

#include <cstdarg>
#include <cstdio>

namespace rq57transport {
namespace {
LogSink g_sink = nullptr;
constexpr const char *kTag = "RQ57";
}  // namespace

LogSink set_log_sink(LogSink sink) {
    const LogSink previous = g_sink;
    g_sink = sink;
    return previous;
}

void log(int priority, const char *format, ...) {
    const LogSink sink = g_sink;
    if (sink == nullptr) return;
    // The longest line is a fixed text, a device name and strerror's text.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink(priority, kTag, text);
}

void log_text(int priority, const char *text) {
    if (const LogSink sink = g_sink) sink(priority, kTag, text);
}

}  // namespace rq57transport
