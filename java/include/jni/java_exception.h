#pragma once

// Java exceptions seen from native code: static checks of a pending exception, and raising a new
// Java exception for the Java caller of a native method (left pending when the call returns).
// A class that cannot be found is raised as java/lang/RuntimeException instead; the process never
// stops. Messages are printf formats cut to 511 characters: text from outside goes in as a "%s"
// argument, never as the format. The three native exception types carry a message through native
// code only.

#include <jni.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "common/string_ptr.h"

class JavaException {
  public:
    JavaException() : message(std::make_shared<std::string>("Exception occurred.")) {}
    explicit JavaException(StringPtr text) : message(std::move(text)) {}
    virtual ~JavaException() = default;

    static void checkException(JNIEnv* env);
    static void checkExceptionAndClear(JNIEnv* env);
    static jthrowable newThrowable(JNIEnv* env, const char* format, ...);
    static void throwExceptionOfType(JNIEnv* env, const char* className, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void throwExceptionOfType(JNIEnv* env, const char* className, const char* format,
                                     va_list args);
    static void throwException(JNIEnv* env, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void throwRuntimeException(JNIEnv* env, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void CheckCallMethodException(JNIEnv* env, const char* method, const char* signature);
    static void CheckNotFoundException(JNIEnv* env, const char* name);
    static void CheckAccessFieldException(JNIEnv* env, const char* field, const char* signature);

    static constexpr size_t kMessageBufferSize = 512;

    StringPtr message;
};

class InvokeException : public JavaException {
  public:
    explicit InvokeException(StringPtr text) : JavaException(std::move(text)) {}
};

class NotFoundException : public JavaException {
  public:
    explicit NotFoundException(StringPtr text) : JavaException(std::move(text)) {}
};

class AccessException : public JavaException {
  public:
    explicit AccessException(StringPtr text) : JavaException(std::move(text)) {}
};
