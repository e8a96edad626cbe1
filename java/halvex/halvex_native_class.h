#pragma once

// The native side of "HalvexNative": the natives that belong to no storage mode (state check,
// log name, run-time option, external configuration, client runtime start, optional classes).
// All are synchronous, raise no Java exception and report only through results and records.

#include <jni.h>

#include <memory>

#include "java/include/jni/native_class.h"

class HalvexNativeClass : public NativeClass {
  public:
    HalvexNativeClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexNativeClass>& theClass(JNIEnv* env);

    static jstring JNICALL jni_checkRovuradudState(JNIEnv* env, jobject self);
    static jstring JNICALL jni_getLogName(JNIEnv* env, jobject self);
    static void JNICALL jni_setOption(JNIEnv* env, jobject self, jstring key, jstring value);
    static void JNICALL jni_loadConfig(JNIEnv* env, jobject self, jstring text);
    static void JNICALL jni_setConfDir(JNIEnv* env, jobject self, jstring dir);
    static void JNICALL jni_initNative(JNIEnv* env, jobject self);
    static void JNICALL jni_initNativeClass(JNIEnv* env, jobject self, jstring name);
};
