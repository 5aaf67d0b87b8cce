// jni_natives.cpp - the eight natives of com/kelo/rq57sdk/RQ57 over the
// process's one device record: thin wrappers over the host layer's flows,
// which do all the work; the natives log, pick the bus and build Java values.
//
// One lock is held for each native's whole run, so calls from several Java
// threads never interleave their transfers (the transport's descriptor, the
// record and the core's module state are one per process).
//
// Until an init has succeeded (and after one that failed) the sensor is not
// fit to range: ranging gives no distance, and the measurement and
// calibration natives return -1 (-3 while no frequency is known), all
// without bus traffic. A class, field or
// object that cannot be had returns null with the Java exception pending.
#include <jni.h>
#include <pthread.h>

#include <cstring>

#include "rq57/rq57sdk.h"
#include "rq57host/host.h"
#include "rq57transport/bus.h"
#include "rq57transport/log.h"

namespace {

constexpr jint kJniVersion = JNI_VERSION_1_6;
constexpr const char *kDataClass = "com/kelo/rq57sdk/RQ57Data";

// A plain pthread mutex: the bridge needs no C++ runtime for it.
pthread_mutex_t native_lock = PTHREAD_MUTEX_INITIALIZER;

struct NativeLock {
    NativeLock() { pthread_mutex_lock(&native_lock); }
    ~NativeLock() { pthread_mutex_unlock(&native_lock); }
    NativeLock(const NativeLock &) = delete;
    NativeLock &operator=(const NativeLock &) = delete;
};

// Set by an init that brought the sensor up, cleared by one that failed.
bool sensor_ready = false;

// RQ57Data's class and fields, looked up by the first ranging and kept for
// the process (under the native lock). A global reference holds the class:
// no class unloading can leave the field IDs pointing at a class that is gone.
struct DataClass {
    jclass cls = nullptr;
    jfieldID dist = nullptr, amp = nullptr, exp = nullptr;
};
DataClass data_class;

// data_class filled in: true, or false with the Java exception pending (or
// out of memory for the reference).
bool know_data_class(JNIEnv *env) {
    if (data_class.cls != nullptr) return true;
    jclass cls = env->FindClass(kDataClass);
    if (cls == nullptr) return false;
    DataClass found;
    found.dist = env->GetFieldID(cls, "dist", "C");
    if (found.dist == nullptr) return false;
    found.amp = env->GetFieldID(cls, "amp", "C");
    if (found.amp == nullptr) return false;
    found.exp = env->GetFieldID(cls, "exp", "C");
    if (found.exp == nullptr) return false;
    found.cls = static_cast<jclass>(env->NewGlobalRef(cls));
    if (found.cls == nullptr) return false;  // out of memory
    env->DeleteLocalRef(cls);
    data_class = found;
    return true;
}

// Why init failed, in one error line.
void log_init_failure(const rq57host::Account &a) {
    if (a.step == rq57host::Step::BootProbe) {
        // Never read 1, or never answered at all.
        RQ57_LOGE("%s, RQ57 boot error\r\n", "RQ57Init");
    } else if (a.cause == rq57host::Cause::NoFrequency) {
        RQ57_LOGE("%s, invalid frequency code(%d)", "RQ57Init", a.detail);
    } else if (a.bus_errno > 0) {
        RQ57_LOGE("%s, %s failed(status=%d, errno=%s)", "RQ57Init", rq57host::step_name(a.step), a.status,
                  std::strerror(a.bus_errno));
    } else {
        char reason[rq57host::kLineSize];
        rq57host::reason_text(a, rq57host::Where{}, reason, sizeof reason);
        RQ57_LOGE("%s, %s failed(status=%d, %s)", "RQ57Init", rq57host::step_name(a.step), a.status, reason);
    }
}

jint calibrate(rq57host::CalibKind kind) {
    // Without a frequency the calibrations answer -3 whatever else went wrong.
    if (!sensor_ready) return g_rq57_dev.freq_mhz == 0 ? RQ57_ERR_NO_FREQ : -1;
    rq57host::Account account;
    return rq57host::calibrate(g_rq57_dev, kind, rq57host::CalibOptions{}, account);
}

}  // namespace

extern "C" {

RQ57_Dev_t g_rq57_dev;

JNINativeMethod methods[RQ57SDK_NATIVE_COUNT] = {
    {const_cast<char *>("init"), const_cast<char *>("(II)I"), reinterpret_cast<void *>(RQ57Init)},
    {const_cast<char *>("ranging"), const_cast<char *>("()Lcom/kelo/rq57sdk/RQ57Data;"),
     reinterpret_cast<void *>(RQ57Ranging)},
    {const_cast<char *>("startMeasurement"), const_cast<char *>("()I"),
     reinterpret_cast<void *>(RQ57StartMeasurement)},
    {const_cast<char *>("stopMeasurement"), const_cast<char *>("()I"),
     reinterpret_cast<void *>(RQ57StopMeasurement)},
    {const_cast<char *>("RQ57Calibration"), const_cast<char *>("()I"),
     reinterpret_cast<void *>(RQ57Calibration)},
    {const_cast<char *>("XTalkCalibration"), const_cast<char *>("()I"),
     reinterpret_cast<void *>(XTalkCalibration)},
    {const_cast<char *>("setCalibData"), const_cast<char *>("([B)I"),
     reinterpret_cast<void *>(RQ57SetCalibData)},
    {const_cast<char *>("getCalibData"), const_cast<char *>("()[B"),
     reinterpret_cast<void *>(RQ57GetCalibData)},
};

int register_native_method(JNIEnv *env) {
    jclass cls = env->FindClass("com/kelo/rq57sdk/RQ57");
    if (cls == nullptr) return -1;  // NoClassDefFoundError stays pending for the loader
    return env->RegisterNatives(cls, methods, RQ57SDK_NATIVE_COUNT) >= 0 ? 0 : -1;
}

JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void * /*reserved*/) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), kJniVersion) != JNI_OK) return -1;
    if (register_native_method(env) != 0) return -1;
    return kJniVersion;
}

jint RQ57Init(JNIEnv *, jobject, jint bus, jint mode) {
    const NativeLock lock;
    RQ57_LOGI("RQ57Init");
    if (!rq57host::valid_mode(mode)) {
        RQ57_LOGE("%s, invalid mode(%d)\n", "RQ57Init", mode);
        return -1;
    }
    i2c_dev_set_bus(bus);
    rq57host::bind(rq57transport::callbacks());
    rq57host::Account account;
    sensor_ready = rq57host::bring_up(g_rq57_dev, mode, account) == 0;
    if (sensor_ready) return 0;
    log_init_failure(account);
    return -1;
}

jobject RQ57Ranging(JNIEnv *env, jobject) {
    const NativeLock lock;
    RQ57_LOGI("RQ57Ranging");
    // A sample that could not be read carries no distance (65300), amplitude 0.
    rq57host::Sample sample;
    if (sensor_ready) {
        sample = rq57host::take_sample(g_rq57_dev);
    } else {
        sample.exp_us = RQ57_GetCurrentExp(&g_rq57_dev);
        delay_1ms(rq57host::kSentinelPauseMs);  // paces a caller that polls in a loop
    }

    if (!know_data_class(env)) return nullptr;
    jobject result = env->AllocObject(data_class.cls);
    if (result == nullptr) return nullptr;
    env->SetCharField(result, data_class.dist, sample.dist);
    env->SetCharField(result, data_class.amp, sample.amp);
    env->SetCharField(result, data_class.exp, sample.exp_us);
    return result;
}

jint RQ57StartMeasurement(JNIEnv *, jobject) {
    const NativeLock lock;
    if (!sensor_ready) return -1;
    rq57host::Account account;
    return rq57host::start_measurement(g_rq57_dev, account);
}

jint RQ57StopMeasurement(JNIEnv *, jobject) {
    const NativeLock lock;
    if (!sensor_ready) return -1;
    rq57host::Account account;
    return rq57host::stop_measurement(g_rq57_dev, account);
}

jint RQ57Calibration(JNIEnv *, jobject) {
    const NativeLock lock;
    RQ57_LOGI("RQ57Calibration");
    return calibrate(rq57host::CalibKind::Drnu);
}

jint XTalkCalibration(JNIEnv *, jobject) {
    const NativeLock lock;
    RQ57_LOGI("XTalkCalibration");
    return calibrate(rq57host::CalibKind::Xtalk);
}

jint RQ57SetCalibData(JNIEnv *env, jobject, jbyteArray data) {
    const NativeLock lock;
    jbyte *bytes = nullptr;
    jsize len = 0;
    if (data != nullptr) {  // a null array counts as an empty one
        bytes = env->GetByteArrayElements(data, nullptr);
        if (bytes == nullptr) return -1;  // OutOfMemoryError pending
        len = env->GetArrayLength(data);
    }
    rq57host::Account account;
    const int status = rq57host::set_block(g_rq57_dev, reinterpret_cast<const uint8_t *>(bytes),
                                           static_cast<size_t>(len), account);
    // A refused array is released without copying back.
    const bool refused = account.step == rq57host::Step::Arguments;
    if (bytes != nullptr) env->ReleaseByteArrayElements(data, bytes, refused ? JNI_ABORT : 0);
    if (account.step == rq57host::Step::Arguments)
        RQ57_LOGE("%s, calibration data len(%d) error", "RQ57SetCalibData", static_cast<int>(len));
    return status;
}

jbyteArray RQ57GetCalibData(JNIEnv *env, jobject) {
    const NativeLock lock;
    const RQ57_Dev_t *dev = &g_rq57_dev;
    jbyteArray out = env->NewByteArray(static_cast<jsize>(sizeof dev->calib));
    if (out == nullptr) return nullptr;  // OutOfMemoryError pending
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(sizeof dev->calib),
                            reinterpret_cast<const jbyte *>(dev->calib));
    return out;
}

}  // extern "C"
