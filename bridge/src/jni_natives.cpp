// jni_natives.cpp - the eight natives of com/kelo/rq57sdk/RQ57 over the
// process's one device record.
//
// Natives called before a successful init run on an empty callback set: the
// core then reports failed accesses and the natives return its codes. A
// class, field or object that cannot be had returns null with the Java
// exception pending.
#include <jni.h>

#include <cstring>

#include "bridge_log.h"
#include "internal.h"
#include "rq57/rq57sdk.h"

namespace {

constexpr jint kJniVersion = JNI_VERSION_1_6;
constexpr uint32_t kBootProbes = 2000;
constexpr uint8_t kSensorAddr = RQ57_DEFAULT_I2C_ADDR;
constexpr uint16_t kAeTargetAmp = 1500;
constexpr uint16_t kAeAmpTolerance = 700;
// A sample without a distance paces a caller that polls in a loop.
constexpr uint32_t kSentinelPauseMs = 5;
constexpr const char *kDataClass = "com/kelo/rq57sdk/RQ57Data";

bool is_sentinel(uint16_t dist) { return dist == RQ57_DIST_NO_TARGET || dist == RQ57_DIST_SATURATED; }

// Probe direct 0x20 until it reads 1: read, wait 1 ms, test.
bool sensor_booted(RQ57_Dev_t *dev) {
    for (uint32_t i = 0; i < kBootProbes; ++i) {
        RQ57_ReadByte(dev, RQ57_REG_BOOT_STATUS, &dev->boot_status);  // status not looked at
        delay_1ms(1);
        if (dev->boot_status == 1) return true;
    }
    return false;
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
    RQ57_LOGI("RQ57Init");
    if (static_cast<uint32_t>(mode) >= 2) {
        RQ57_LOGE("%s, invalid mode(%d)\n", "RQ57Init", mode);
        return -1;
    }
    RQ57_Dev_t *dev = &g_rq57_dev;
    i2c_dev_set_bus(bus);
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{i2c_write_byte, i2c_read_byte, delay_1ms, delay_10us});
    dev->i2c_addr = kSensorAddr;
    if (!sensor_booted(dev)) {
        RQ57_LOGE("%s, RQ57 boot error\r\n", "RQ57Init");
        return -1;
    }
    // Bring-up: each step's status is deliberately not looked at.
    RQ57_InitDevice(dev);
    if (dev->freq_mhz == 0) {
        // No valid frequency code in OTP: configuring the core would program
        // a meaningless frequency, so stop here and name the code.
        uint8_t code = 0;
        RQ57_OTPReadByte(dev, RQ57_OTP_FREQ_CODE, &code);
        RQ57_LOGE("%s, invalid frequency code(%d)", "RQ57Init", code);
        return -1;
    }
    RQ57_config(dev);
    RQ57_Set3dMode(dev);
    RQ57_SetAeFlag(dev, 1);
    RQ57_SetRangeMode(dev, static_cast<uint8_t>(static_cast<uint32_t>(mode) | RQ57_RANGE_MODE_BIT1));
    RQ57_ReadCalibDataFromRQ57(dev);
    return 0;
}

jobject RQ57Ranging(JNIEnv *env, jobject) {
    RQ57_LOGI("RQ57Ranging");
    RQ57_Dev_t *dev = &g_rq57_dev;
    RQ57_RangingData_t sample = {0, 0};
    RQ57_GetRangingData(dev, &sample);  // a failed sample is reported as it stands
    XTalk_Main(dev, &sample.dist, &sample.amp);
    if (RQ57_GetAeStatus(dev) == 1) AE_MainFunc(dev, sample.dist, sample.amp, kAeTargetAmp, kAeAmpTolerance);

    const uint16_t amp = sample.amp;
    const uint16_t exp = RQ57_GetCurrentExp(dev);
    uint16_t dist = sample.dist;
    if (is_sentinel(dist))
        delay_1ms(kSentinelPauseMs);
    else
        dist = rq57::raw_to_mm(dist, RQ57_GetCurentFreq(dev));

    jclass cls = env->FindClass(kDataClass);
    if (cls == nullptr) return nullptr;
    jfieldID dist_id = env->GetFieldID(cls, "dist", "C");
    if (dist_id == nullptr) return nullptr;
    jfieldID amp_id = env->GetFieldID(cls, "amp", "C");
    if (amp_id == nullptr) return nullptr;
    jfieldID exp_id = env->GetFieldID(cls, "exp", "C");
    if (exp_id == nullptr) return nullptr;
    jobject result = env->AllocObject(cls);
    if (result == nullptr) return nullptr;
    env->SetCharField(result, dist_id, dist);
    env->SetCharField(result, amp_id, amp);
    env->SetCharField(result, exp_id, exp);
    return result;
}

jint RQ57StartMeasurement(JNIEnv *, jobject) { return RQ57_StartMeasurement(&g_rq57_dev); }

jint RQ57StopMeasurement(JNIEnv *, jobject) { return RQ57_StopMeasurement(&g_rq57_dev); }

jint RQ57Calibration(JNIEnv *, jobject) {
    RQ57_LOGI("RQ57Calibration");
    return RQ57_Calibration(&g_rq57_dev);
}

jint XTalkCalibration(JNIEnv *, jobject) {
    RQ57_LOGI("XTalkCalibration");
    return XTalk_Calibration(&g_rq57_dev);
}

jint RQ57SetCalibData(JNIEnv *env, jobject, jbyteArray data) {
    RQ57_Dev_t *dev = &g_rq57_dev;
    jbyte *bytes = nullptr;
    jsize len = 0;
    if (data != nullptr) {  // a null array counts as an empty one
        bytes = env->GetByteArrayElements(data, nullptr);
        if (bytes == nullptr) return -1;  // OutOfMemoryError pending
        len = env->GetArrayLength(data);
    }
    if (len == 0 || len > static_cast<jsize>(sizeof dev->calib)) {
        RQ57_LOGE("%s, calibration data len(%d) error", "RQ57SetCalibData", static_cast<int>(len));
        if (bytes != nullptr) env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
        return -1;
    }
    std::memset(dev->calib, 0, sizeof dev->calib);
    std::memcpy(dev->calib, bytes, static_cast<size_t>(len));
    env->ReleaseByteArrayElements(data, bytes, 0);
    return RQ57_UpdateCalibData2RQ57(dev);
}

jbyteArray RQ57GetCalibData(JNIEnv *env, jobject) {
    const RQ57_Dev_t *dev = &g_rq57_dev;
    jbyteArray out = env->NewByteArray(static_cast<jsize>(sizeof dev->calib));
    if (out == nullptr) return nullptr;  // OutOfMemoryError pending
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(sizeof dev->calib),
                            reinterpret_cast<const jbyte *>(dev->calib));
    return out;
}

}  // extern "C"
