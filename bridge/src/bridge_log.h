// bridge_log.h - the bridge's Android log lines: tag "RQ57", information for
// the entry of a native, error for failures.
#pragma once

#include <android/log.h>

#define RQ57_LOG_TAG "RQ57"
#define RQ57_LOGI(...) __android_log_print(ANDROID_LOG_INFO, RQ57_LOG_TAG, __VA_ARGS__)
#define RQ57_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, RQ57_LOG_TAG, __VA_ARGS__)
