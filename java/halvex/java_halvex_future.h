#pragma once

// The native side of the Java objects that receive a native call's answer: "HalvexFuture",
// completed later from whichever thread finishes the call (it keeps a global reference), and
// "HalvexResult", completed before a synchronous native returns (it keeps the call's local
// reference). Both Java classes offer a no-argument constructor, "handleResult(Object)" and
// "handleError(int, String)". The classes bind on first use; a Java exception raised by a handler
// is logged, described and cleared, and the completion reports false.

#include <jni.h>

#include <memory>

#include "java/include/jni/java_class.h"
#include "java/include/jni/java_object.h"

// A class description of a reply class: binds the Java class and its two handler methods.
class HalvexReplyClass : public JavaClass {
  public:
    HalvexReplyClass(const char* simpleName, const char* methodMissingText);
    bool init(JNIEnv* env) override;

    jmethodID handleResultId = nullptr;
    jmethodID handleErrorId = nullptr;

  private:
    const char* methodMissingText;
};

class JavaHalvexFutureClass : public HalvexReplyClass {
  public:
    JavaHalvexFutureClass();
    static std::shared_ptr<JavaHalvexFutureClass>& theClass(JNIEnv* env);
};

class JavaHalvexResultClass : public HalvexReplyClass {
  public:
    JavaHalvexResultClass();
    static std::shared_ptr<JavaHalvexResultClass>& theClass(JNIEnv* env);
};

// Texts of one reply kind.
struct HalvexReplyTexts {
    const char* makeFailed;
    const char* resultRaised;
    const char* errorRaised;
};

class HalvexReply : public JavaObject {
  public:
    // Null env: the calling thread's, attaching it as a daemon thread when needed.
    bool handleResult(JNIEnv* env, jobject value);
    bool handleError(JNIEnv* env, int code, jstring message);

  protected:
    HalvexReply(std::shared_ptr<HalvexReplyClass> cls, const JniRefPolicy& policy,
                const HalvexReplyTexts& texts);

    template <typename W>
    static std::shared_ptr<W> makeWith(JNIEnv* env, jobject existing) {
        auto wrapper = std::shared_ptr<W>(new W());
        bool ok = existing == nullptr ? wrapper->initWith(env) : wrapper->initWith(env, existing);
        if (!ok || wrapper->getJavaObject() == nullptr) {
            wrapper->reportMakeFailed();
            return nullptr;
        }
        return wrapper;
    }

  private:
    void reportMakeFailed() const;
    // True when the handler ran and raised nothing; otherwise warns and clears the exception.
    bool delivered(JNIEnv* env, const char* failureText) const;
    const HalvexReplyClass& replyClass() const;
    const HalvexReplyTexts& texts;
};

class JavaHalvexFuture : public HalvexReply {
  public:
    JavaHalvexFuture();
    // A new Java future; empty on failure. Throws "Init Java class failed" when the class
    // cannot be bound.
    static std::shared_ptr<JavaHalvexFuture> make(JNIEnv* env);
    // Wraps an existing future, taking over `obj` as a local reference.
    static std::shared_ptr<JavaHalvexFuture> make(JNIEnv* env, jobject obj);
};

class JavaHalvexResult : public HalvexReply {
  public:
    JavaHalvexResult();
    static std::shared_ptr<JavaHalvexResult> make(JNIEnv* env);
    static std::shared_ptr<JavaHalvexResult> make(JNIEnv* env, jobject obj);
};
