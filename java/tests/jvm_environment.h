#pragma once

// One Java virtual machine for the whole test program, created through the library's own owner
// (JNI_CreateJavaVM with -Xcheck:jni and the serial collector) and installed as the global JNI
// state. Helpers call the fixture classes of tests/fixtures and fail the test on a Java exception.

#include <gtest/gtest.h>
#include <jni.h>

#include <memory>
#include <string>

#include "common/str_util.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/jvm_owner.h"
#include "testing/test_paths.h"

namespace kestrun::testing {

class JvmEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        auto options = std::make_shared<JavaOptions>();
        options->javaHome = std::make_shared<std::string>(KESTRUN_JAVA_HOME);
        options->jvmOptions->options->push_back(std::make_shared<std::string>("-Xcheck:jni"));
        // System.gc() is then a full stop-the-world collection: weak references are cleared by
        // the time it returns.
        options->jvmOptions->options->push_back(std::make_shared<std::string>("-XX:+UseSerialGC"));
        options->jvmOptions->options->push_back(std::make_shared<std::string>(
            std::string(JVM_OPTION_JAVA_CLASS_PATH) + KESTRUN_JAVA_CLASSES));
        owner() = JniStateOwner::createWithNewJvm(options);
        ASSERT_TRUE(owner());
        setGlobalJniState(owner()->getJniState());
        ASSERT_TRUE(owner()->getJniState()->prepareAfterInited(nullptr));
    }

    static std::shared_ptr<JniStateOwner>& owner() {
        static std::shared_ptr<JniStateOwner> instance;
        return instance;
    }
    static JNIEnv* env() { return checkAndGetJniEnv(nullptr); }
    static JavaVM* vm() { return owner()->getJvmOwner()->vm; }
};

// Calls a static method of a fixture class; a Java exception fails the test and is cleared.
inline jclass fixtureClass(JNIEnv* env, const char* name) {
    jclass cls = env->FindClass(name);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "fixture class missing: " << name;
        return nullptr;
    }
    return cls;
}

inline bool javaFailed(JNIEnv* env) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "unexpected Java exception";
        return true;
    }
    return false;
}

}  // namespace kestrun::testing
