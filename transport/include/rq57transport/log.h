// log.h - where the transport's and the bridge's log lines go. The Android
// bridge sends them to Android's log; the tool and the Python module to a
// summary (log_summary.h). Without a sink they are dropped.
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
// Hands a fixed line to the sink as it is, with no formatting.
void log_text(int priority, const char *text);

}  // namespace rq57transport

// Information lines (a native's entry: a fixed text) and error lines,
// formatted as printf does.
#define RQ57_LOGI(text) ::rq57transport::log_text(::rq57transport::kLogInfo, text)
#define RQ57_LOGE(...) ::rq57transport::log(::rq57transport::kLogError, __VA_ARGS__)
