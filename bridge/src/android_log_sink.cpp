// android_log_sink.cpp - the log lines of the transport and the natives go to
// Android's log from the moment the bridge is loaded.
#include <android/log.h>

#include "rq57transport/log.h"

namespace {

void android_sink(int priority, const char *tag, const char *text) { __android_log_write(priority, tag, text); }

__attribute__((constructor)) void install_android_sink() { rq57transport::set_log_sink(android_sink); }

}  // namespace
