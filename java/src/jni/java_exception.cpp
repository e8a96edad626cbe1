/*
 * Bridges JNI pending exceptions and C++ error handling in both directions. The check methods
 * either describe and clear a pending Java exception, or turn it into a thrown C++ exception. The
 * throw methods format a message and raise a Java exception of a named class, falling back to
 * java/lang/RuntimeException when that class cannot be found. Every varargs entry point funnels
 * into the va_list form of throwExceptionOfType.
 */
#include "java/include/jni/java_exception.h"

#include <cstdio>

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_state.h"

// Prints the pending exception and a stack trace to the system error channel, then clears it so
// that later JNI calls are allowed.
void JavaException::checkException(JNIEnv* env) {
    if (env != nullptr && env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
}

void JavaException::checkExceptionAndClear(JNIEnv* env) {
    checkException(env);
    if (env != nullptr) {
        env->ExceptionClear();
    }
}

jthrowable JavaException::newThrowable(JNIEnv*, const char*, ...) { return nullptr; }

void JavaException::throwExceptionOfType(JNIEnv* env, const char* className, const char* format,
                                         ...) {
    va_list args;
    va_start(args, format);
    throwExceptionOfType(env, className, format, args);
    va_end(args);
}

void JavaException::throwExceptionOfType(JNIEnv* env, const char* className, const char* format,
                                         va_list args) {
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return;
    }
    // Any pending exception is described and cleared first, because FindClass and ThrowNew must
    // not run while one is pending.
    checkException(env);
    const char* name = className != nullptr ? className : "";
    jclass cls = JavaUtil::findClass(std::make_shared<std::string>(name), env);
    if (cls == nullptr) {
        KLOG(WARNING) << "Could not throw exception of type '" << name
                      << "', throwing java/lang/RuntimeException instead";
        name = "java/lang/RuntimeException";
        cls = JavaUtil::findClass(std::make_shared<std::string>(name), env);
        if (cls == nullptr) {
            return;
        }
    }
    // vsnprintf cuts messages longer than the buffer and null-terminates what it writes.
    char message[kMessageBufferSize];
    vsnprintf(message, sizeof(message), format != nullptr ? format : "", args);
    KLOG(WARNING) << "Throwing exception " << name << " " << message;
    if (env->ThrowNew(cls, message) != 0) {
        // The exception could not be raised (the machine is out of memory); whatever it left
        // pending is the caller's to see.
        KLOG(WARNING) << "ThrowNew failed for " << name;
    }
    // The class reference is deleted whether or not ThrowNew succeeded. The new exception itself
    // stays pending for the Java side.
    env->DeleteLocalRef(cls);
}

void JavaException::throwException(JNIEnv* env, const char* format, ...) {
    va_list args;
    va_start(args, format);
    throwExceptionOfType(env, "java/lang/Exception", format, args);
    va_end(args);
}

void JavaException::throwRuntimeException(JNIEnv* env, const char* format, ...) {
    va_list args;
    va_start(args, format);
    throwExceptionOfType(env, "java/lang/RuntimeException", format, args);
    va_end(args);
}

namespace {

// Clears a pending exception without describing it, so the Check methods below drop the Java
// exception's details and replace them with their own message.
bool takePending(JNIEnv* env) {
    if (env == nullptr || !env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionClear();
    return true;
}

// Null names appear as "<null>" in the thrown messages.
std::string orEmpty(const char* s) { return s != nullptr ? s : "<null>"; }

}  // namespace

void JavaException::CheckCallMethodException(JNIEnv* env, const char* method,
                                             const char* signature) {
    if (takePending(env)) {
        throw InvokeException(std::make_shared<std::string>(
            "Failed to call " + orEmpty(method) + " method with signature " + orEmpty(signature)));
    }
}

void JavaException::CheckNotFoundException(JNIEnv* env, const char* name) {
    if (takePending(env)) {
        throw NotFoundException(std::make_shared<std::string>("Cannot find" + orEmpty(name)));
    }
}

void JavaException::CheckAccessFieldException(JNIEnv* env, const char* field,
                                              const char* signature) {
    if (takePending(env)) {
        throw AccessException(std::make_shared<std::string>(
            "Failed to call " + orEmpty(field) + " method with signature " + orEmpty(signature)));
    }
}
