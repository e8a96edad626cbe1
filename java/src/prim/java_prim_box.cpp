/*
 * Boxes primitive values into Java objects through static valueOf methods. It also keeps one
 * process-wide global reference each for Boolean true and Boolean false. canonical fills these two
 * atomic caches lazily on first request, while JavaBoolean::makeLocal wraps a new local object
 * each time.
 */
#include "java/include/prim/java_prim_box.h"

#include "common/kestrun_log_message.h"
#include "java/include/jni/jni_exception_log.h"

// env is replaced by the result of checkAndGetJniEnv. A null env, class or method id returns null
// without calling Java. A Java exception from valueOf is logged and passed to
// reportPendingException, and null is returned.
jobject boxWithValueOf(JNIEnv* env, jclass cls, jmethodID valueOf, const jvalue& arg) {
    env = checkAndGetJniEnv(env);
    if (env == nullptr || cls == nullptr || valueOf == nullptr) {
        return nullptr;
    }
    jobject boxed = env->CallStaticObjectMethodA(cls, valueOf, &arg);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "Error occurred during toJava()";
        reportPendingException(env);
        return nullptr;
    }
    return boxed;
}

namespace {

std::atomic<jobject> gTrue{nullptr};
std::atomic<jobject> gFalse{nullptr};

// The cache is filled by the first caller that made a global reference; a caller that lost the
// race deletes its own.
jobject canonical(JNIEnv* env, bool value, std::atomic<jobject>& cache) {
    // If any later step fails, the cache stays empty and the next call tries again.
    if (jobject known = cache.load()) {
        return known;
    }
    auto cls = JavaBooleanClass::theClass(env);
    if (!cls) {
        return nullptr;
    }
    auto wrapper = JavaBoolean::makeGlobal(cls->toJava(value, env), env);
    jobject global = wrapper ? wrapper->release() : nullptr;
    if (global == nullptr) {
        return nullptr;
    }
    jobject expected = nullptr;
    // On failure, compare_exchange_strong writes the stored reference into expected, and that is
    // what the losing thread returns.
    if (!cache.compare_exchange_strong(expected, global)) {
        JniRefPolicy::GLOBAL.deleteRef(env, global);
        return expected;
    }
    return global;
}

}  // namespace

jobject JavaBooleanClass::trueValue(JNIEnv* env) { return canonical(env, true, gTrue); }
jobject JavaBooleanClass::falseValue(JNIEnv* env) { return canonical(env, false, gFalse); }

std::shared_ptr<JavaBoolean> JavaBoolean::makeLocal(JNIEnv* env, bool value) {
    auto cls = JavaBooleanClass::theClass(env);
    if (!cls) {
        return nullptr;
    }
    return makeLocal(cls->toJava(value, env), env);
}
