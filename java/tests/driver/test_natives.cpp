// The natives of JniDriver. JNI_OnLoad builds the JNI state on the host's machine, installs and
// prepares it; each native checks one behaviour and returns null or a problem text.

#include <jni.h>

#include <memory>
#include <string>

#include "java/include/java_string.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_local_frame.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/jvm_owner.h"

namespace {

std::shared_ptr<JniStateOwner> gOwner;

jstring problem(JNIEnv* env, const char* text) {
    return JavaString::toJava(std::make_shared<std::string>(text), env);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    gOwner = JniStateOwner::createWithExistingJvm(vm);
    if (!gOwner) {
        return JNI_ERR;
    }
    setGlobalJniState(gOwner->getJniState());
    if (!gOwner->getJniState()->prepareAfterInited(nullptr)) {
        return JNI_ERR;
    }
    return JNI_VERSION_1_8;
}

JNIEXPORT jstring JNICALL Java_JniDriver_envOnJavaThread(JNIEnv* env, jclass) {
    if (checkAndGetJniEnv(nullptr) != env) {
        return problem(env, "the thread's environment differs from the native call's");
    }
    if (getGlobalJniState()->impl->currentThreadAttachedByLibrary()) {
        return problem(env, "a Java thread was attached by the library");
    }
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_JniDriver_roundTrip(JNIEnv* env, jclass, jstring s) {
    return JavaString::toJava(JavaString::fromJava(s, env), env);
}

JNIEXPORT jstring JNICALL Java_JniDriver_fromBytes(JNIEnv* env, jclass, jbyteArray bytes) {
    jsize n = env->GetArrayLength(bytes);
    std::string text(static_cast<size_t>(n), '\0');
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(text.data()));
    if (reportPendingException(env)) {
        return nullptr;
    }
    return JavaString::toJava(std::make_shared<std::string>(text), env);
}

// Library calls in a native method: nothing may pile up in the method's local frame.
JNIEXPORT jint JNICALL Java_JniDriver_manyCalls(JNIEnv* env, jclass, jint n) {
    auto text = std::make_shared<std::string>("many");
    jint done = 0;
    for (jint i = 0; i < n; ++i) {
        jstring j = JavaString::toJava(text, env);
        StringPtr back = JavaString::fromJava(j, env);
        StringPtr name = JavaUtil::getObjectClassName(j, env);
        env->DeleteLocalRef(j);
        if (back && *back == *text && name && *name == "java.lang.String") {
            ++done;
        }
    }
    return done;
}

JNIEXPORT jstring JNICALL Java_JniDriver_javaExceptionIsCleared(JNIEnv* env, jclass) {
    jclass missing = JavaUtil::findClass(std::make_shared<std::string>("no.such.Klass"), env);
    if (missing != nullptr || env->ExceptionCheck()) {
        return problem(env, "a failed look-up left something behind");
    }
    return nullptr;
}

}  // extern "C"
