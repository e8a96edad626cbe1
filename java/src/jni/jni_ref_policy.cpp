/*
 * Implements the four reference policies as single constant objects exposed through JniRefPolicy's
 * static references. The local and no-op policies pass references through, while the global and
 * weak global policies create and delete JNI references. Each JNI call made here is followed by an
 * exception check that logs and reports a pending exception. Global references are counted
 * process-wide, rising on each successful creation and falling on each deletion.
 */
#include "java/include/jni/jni_ref_policy.h"

#include <atomic>

#include "common/kestrun_log_message.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_state.h"

namespace {

const LocalRefPolicy kLocal;
const GlobalRefPolicy kGlobal;
const WeakGlobalRefPolicy kWeakGlobal;
const NoopRefPolicy kNoop;

std::atomic<int32_t> gGlobalRefCount{0};

// True (after the warning and the exception report) when the last call left an exception.
bool failed(JNIEnv* env, const char* warning) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    KLOG(WARNING) << warning;
    reportPendingException(env);
    return true;
}

// The environment a reference call on `obj` runs on: null for a null reference, or when the
// calling thread has none.
JNIEnv* envFor(JNIEnv* env, jobject obj) {
    return obj == nullptr ? nullptr : checkAndGetJniEnv(env);
}

// A new reference made by `make`; null when it raised.
jobject newRef(JNIEnv* env, jobject obj, jobject (JNIEnv::*make)(jobject), const char* warning) {
    // make is a JNIEnv member such as NewGlobalRef. When an exception became pending, null is
    // returned instead of the reference.
    jobject ref = (env->*make)(obj);
    return failed(env, warning) ? nullptr : ref;
}

}  // namespace

const JniRefPolicy& JniRefPolicy::LOCAL = kLocal;
const JniRefPolicy& JniRefPolicy::GLOBAL = kGlobal;
const JniRefPolicy& JniRefPolicy::WEAK_GLOBAL = kWeakGlobal;
const JniRefPolicy& JniRefPolicy::NOOP = kNoop;

// No new reference is made; the caller's reference is returned as is.
jobject LocalRefPolicy::makeNewRef(JNIEnv*, jobject obj) const { return obj; }
jobject LocalRefPolicy::makeLocal(JNIEnv*, jobject obj) const { return obj; }
void LocalRefPolicy::deleteRef(JNIEnv* env, jobject obj) const {
    if ((env = envFor(env, obj)) == nullptr) {
        return;
    }
    env->DeleteLocalRef(obj);
    failed(env, "JNIEnv DeleteLocalRef failed");
}

jobject GlobalRefPolicy::makeNewRef(JNIEnv* env, jobject obj) const {
    if ((env = envFor(env, obj)) == nullptr) {
        return nullptr;
    }
    // On success the incoming reference is deleted as a local one, so obj must be a local
    // reference and must not be used afterwards. On failure it is left alone and the count is
    // unchanged.
    jobject ref = newRef(env, obj, &JNIEnv::NewGlobalRef, "JNIEnv NewGlobalRef failed");
    if (ref == nullptr) {
        return nullptr;
    }
    gGlobalRefCount.fetch_add(1);
    JniRefPolicy::LOCAL.deleteRef(env, obj);
    return ref;
}

jobject GlobalRefPolicy::makeLocal(JNIEnv* env, jobject obj) const {
    if ((env = envFor(env, obj)) == nullptr) {
        return nullptr;
    }
    jobject local = env->NewLocalRef(obj);
    if (failed(env, "JNIEnv NewLocalRef failed")) {
        return nullptr;
    }
    if (local == nullptr) {
        KLOG(WARNING) << "GlobalRefPolicy makeLocal jniObject error, return null";
    }
    return local;
}

void GlobalRefPolicy::deleteRef(JNIEnv* env, jobject obj) const {
    if ((env = envFor(env, obj)) == nullptr) {
        return;
    }
    env->DeleteGlobalRef(obj);
    // The count drops even when the deletion raises an exception.
    gGlobalRefCount.fetch_sub(1);
    failed(env, "JNIEnv DeleteGlobalRef failed");
}

int32_t GlobalRefPolicy::getCount() { return gGlobalRefCount.load(); }

jobject WeakGlobalRefPolicy::makeNewRef(JNIEnv* env, jobject obj) const {
    env = envFor(env, obj);
    // Unlike the global policy, the incoming reference is kept and nothing is counted.
    return env ? newRef(env, obj, &JNIEnv::NewWeakGlobalRef, "JNIEnv NewWeakGlobalRef failed")
               : nullptr;
}

jobject WeakGlobalRefPolicy::makeLocal(JNIEnv* env, jobject obj) const {
    env = envFor(env, obj);
    // JNI returns null here when the weakly referenced object has already been collected, so
    // callers must check the result.
    return env ? newRef(env, obj, &JNIEnv::NewLocalRef, "JNIEnv NewLocalRef failed") : nullptr;
}

void WeakGlobalRefPolicy::deleteRef(JNIEnv* env, jobject obj) const {
    if ((env = envFor(env, obj)) == nullptr) {
        return;
    }
    env->DeleteWeakGlobalRef(obj);
    failed(env, "JNIEnv DeleteWeakGlobalRef failed");
}

jobject NoopRefPolicy::makeNewRef(JNIEnv*, jobject obj) const { return obj; }
jobject NoopRefPolicy::makeLocal(JNIEnv*, jobject obj) const { return obj; }
void NoopRefPolicy::deleteRef(JNIEnv*, jobject) const {}
