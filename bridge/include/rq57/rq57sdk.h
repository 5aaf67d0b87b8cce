/*
 * rq57sdk.h - the Android bridge: the Linux i2c-dev transport handed to the
 * core library, and the process's one device record.
 *
 * The transport talks to one bus node at a time, /dev/i2c-N (N = 1 unless
 * i2c_dev_set_bus chose another). It opens a node at the first transfer after
 * the node was chosen and keeps it open for the life of the process; going
 * back to a node opened before reuses its descriptor (five nodes are kept;
 * one beyond them is closed when another is chosen). Failures are written to
 * the Android log (tag "RQ57") and returned as the positive errno of the
 * failed open or transfer; 0 is success.
 *
 * The transport itself locks nothing: one thread at a time. The JNI natives
 * hold one lock for each native's whole run, so calls from several Java
 * threads never interleave their transfers; a C caller of these functions
 * serialises its own calls.
 *
 * Valid C99 and C++.
 */
#ifndef RQ57_RQ57SDK_H
#define RQ57_RQ57SDK_H

#include <stdint.h>

#include "rq57/rq57.h"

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

/* Chooses /dev/i2c-<bus>. Another node than the one in use is registered at
 * the next transfer (opened, or its open descriptor taken again); the node in
 * use chosen again changes nothing. After a node failed to open, the next
 * call makes the next transfer try the open again. Allocates nothing. */
RQ57SDK_API void i2c_dev_set_bus(int bus);

/* One register write: a single I2C_RDWR message {reg, value}. Returns 0, or
 * the positive errno when the bus is not open or the transfer failed. */
RQ57SDK_API int i2c_write_byte(uint8_t addr, uint8_t reg, uint8_t value);

/* One register read: a combined write-then-read I2C_RDWR request, then a
 * 1 ms sleep. *value gets the byte read, or 0 after a failed request.
 * Returns 0, or the positive errno of the failure. */
RQ57SDK_API int i2c_read_byte(uint8_t addr, uint8_t reg, uint8_t *value);

/* Sleeps count x 1000 us / count x 10 us (unsigned 32-bit product). */
RQ57SDK_API void delay_1ms(uint32_t count);
RQ57SDK_API void delay_10us(uint32_t count);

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
