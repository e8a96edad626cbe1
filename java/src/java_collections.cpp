/*
 * Gives java.lang.Object's class a cached toString method id, and a toString that calls it and
 * converts the resulting Java string to a native string. Object and each collection class also get
 * a wrap that builds its wrapper with makeLocal.
 */
#include "java/include/java_collections.h"

#include "common/kestrun_log_message.h"
#include "java/include/java_string.h"
#include "java/include/jni/jni_exception_log.h"

bool JavaObjectClass::init(JNIEnv* env) {
    if (!JavaClass::init(env)) {
        return false;
    }
    env = checkAndGetJniEnv(env);
    toStringMethod = classInfo->getMethod(env, "toString", "java/lang/String", nullptr);
    // init fails if the lookup returns no id or leaves an exception pending; the pending exception
    // is reported.
    if (toStringMethod == nullptr || env->ExceptionCheck()) {
        KLOG(WARNING) << "Error occurred during get Object toString() method";
        reportPendingException(env);
        return false;
    }
    return true;
}

StringPtr JavaObjectClass::toString(jobject obj, JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    if (obj == nullptr || env == nullptr || toStringMethod == nullptr) {
        return nullptr;
    }
    jobject text = env->CallObjectMethod(obj, toStringMethod);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "JNIEnv Object.toString() failed";
        reportPendingException(env);
        return nullptr;
    }
    StringPtr result = JavaString::fromJava(static_cast<jstring>(text), env);
    // The Java string's local reference is freed once it is converted. A null Java result gives a
    // null StringPtr.
    if (text != nullptr) {
        env->DeleteLocalRef(text);
    }
    return result;
}

std::shared_ptr<JavaObject> JavaObjectClass::wrap(jobject obj, JNIEnv* env) {
    return JavaObjectValue::makeLocal(obj, env);
}

// Expands to one wrap per class. For example, JavaList gives JavaListClass::wrap, which returns
// JavaList::makeLocal(obj, env).
#define KESTRUN_JAVA_COLLECTION_WRAP(Wrapper)                                    \
    std::shared_ptr<JavaObject> Wrapper##Class::wrap(jobject obj, JNIEnv* env) { \
        return Wrapper::makeLocal(obj, env);                                     \
    }

KESTRUN_JAVA_COLLECTION_WRAP(JavaIterator)
KESTRUN_JAVA_COLLECTION_WRAP(JavaList)
KESTRUN_JAVA_COLLECTION_WRAP(JavaMap)
KESTRUN_JAVA_COLLECTION_WRAP(JavaSet)
KESTRUN_JAVA_COLLECTION_WRAP(JavaArrayList)
KESTRUN_JAVA_COLLECTION_WRAP(JavaHashMap)
KESTRUN_JAVA_COLLECTION_WRAP(JavaHashSet)
