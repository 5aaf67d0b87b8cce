// log_sink.h - where the i2c-dev transport's log lines go. The Android bridge
// sends them to Android's log; the command-line tool to a sink of its own.
// Without a sink they are dropped.
#pragma once

namespace rq57transport {

// Android's priorities: 4 information, 6 error. `text` is the whole formatted
// line, as the log call would form it; the tag is always "RQ57".
constexpr int kLogInfo = 4;
constexpr int kLogError = 6;
using LogSink = void (*)(int priority, const char *tag, const char *text);

// Returns the sink that was installed before.
LogSink set_log_sink(LogSink sink);

// Formats one line and hands it to the sink (nothing when there is none).
void log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rq57transport
