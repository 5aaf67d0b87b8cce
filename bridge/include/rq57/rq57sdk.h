/*
 * rq57sdk.h - the Android bridge: the Linux i2c-dev transport handed to the
 * core library (rq57transport.h, exported from librq57sdk), the process's one
 * device record and the JNI natives. The transport's log goes to Android's
 * log (tag "RQ57").
 *
 * The JNI natives hold one lock for each native's whole run, so calls from
 * several Java threads never interleave their transfers; a C caller of the
 * transport's functions serialises its own calls.
 *
 * Valid C99 and C++.
 */
#ifndef RQ57_RQ57SDK_H
#define RQ57_RQ57SDK_H

#include <stdint.h>

#include "rq57/rq57.h"
#include "rq57/rq57transport.h"

#if defined(RQ57SDK_BUILDING_LIB)
#define RQ57SDK_API __attribute__((visibility("default")))
#else
#define RQ57SDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The process's device record; every native works on it. Zero at load. */
extern RQ57SDK_API RQ57_Dev_t g_rq57_dev;

#ifdef __cplusplus
}
#endif

/* The JNI side, visible when <jni.h> came first. */
#if defined(JNI_VERSION_1_6)
#ifdef __cplusplus
extern "C" {
#endif

#define RQ57SDK_NATIVE_COUNT 8

/* The natives of com/kelo/rq57sdk/RQ57, in registration order. */
extern RQ57SDK_API JNINativeMethod methods[RQ57SDK_NATIVE_COUNT];

/* Registers `methods` on com/kelo/rq57sdk/RQ57: 0, or -1 on failure. */
RQ57SDK_API int register_native_method(JNIEnv *env);

RQ57SDK_API jint RQ57Init(JNIEnv *env, jobject thiz, jint bus, jint mode);
RQ57SDK_API jobject RQ57Ranging(JNIEnv *env, jobject thiz);
RQ57SDK_API jint RQ57StartMeasurement(JNIEnv *env, jobject thiz);
RQ57SDK_API jint RQ57StopMeasurement(JNIEnv *env, jobject thiz);
RQ57SDK_API jint RQ57Calibration(JNIEnv *env, jobject thiz);
RQ57SDK_API jint XTalkCalibration(JNIEnv *env, jobject thiz);
RQ57SDK_API jint RQ57SetCalibData(JNIEnv *env, jobject thiz, jbyteArray data);
RQ57SDK_API jbyteArray RQ57GetCalibData(JNIEnv *env, jobject thiz);

#ifdef __cplusplus
}
#endif
#endif /* JNI_VERSION_1_6 */

#endif /* RQ57_RQ57SDK_H */
