#pragma once

// How a wrapper holds its Java object: the four process-wide reference policies. A policy makes
// the reference the wrapper keeps (`makeNewRef`), a local reference to hand to Java
// (`makeLocal`) and releases the kept one (`deleteRef`). A null environment means the calling
// thread's; a null reference is returned or ignored without touching the environment. A Java
// exception raised by a reference call is logged, described and cleared; the make operations then
// give null. Stateless and usable from any thread.

#include <jni.h>

#include <cstdint>

class JniRefPolicy {
  public:
    virtual ~JniRefPolicy() = default;
    virtual jobject makeNewRef(JNIEnv* env, jobject obj) const = 0;
    virtual jobject makeLocal(JNIEnv* env, jobject obj) const = 0;
    virtual void deleteRef(JNIEnv* env, jobject obj) const = 0;

    static const JniRefPolicy& LOCAL;
    static const JniRefPolicy& GLOBAL;
    static const JniRefPolicy& WEAK_GLOBAL;
    static const JniRefPolicy& NOOP;
};

// Keeps the local reference it is given and deletes it when released.
class LocalRefPolicy : public JniRefPolicy {
  public:
    jobject makeNewRef(JNIEnv* env, jobject obj) const override;
    jobject makeLocal(JNIEnv* env, jobject obj) const override;
    void deleteRef(JNIEnv* env, jobject obj) const override;
};

// Keeps a new global reference (the given local one is deleted) and counts the global references
// it holds.
class GlobalRefPolicy : public JniRefPolicy {
  public:
    jobject makeNewRef(JNIEnv* env, jobject obj) const override;
    jobject makeLocal(JNIEnv* env, jobject obj) const override;
    void deleteRef(JNIEnv* env, jobject obj) const override;
    static int32_t getCount();
};

// Keeps a new weak global reference; `makeLocal` gives null once the object is collected.
class WeakGlobalRefPolicy : public JniRefPolicy {
  public:
    jobject makeNewRef(JNIEnv* env, jobject obj) const override;
    jobject makeLocal(JNIEnv* env, jobject obj) const override;
    void deleteRef(JNIEnv* env, jobject obj) const override;
};

// Keeps the reference as given and never deletes it.
class NoopRefPolicy : public JniRefPolicy {
  public:
    jobject makeNewRef(JNIEnv* env, jobject obj) const override;
    jobject makeLocal(JNIEnv* env, jobject obj) const override;
    void deleteRef(JNIEnv* env, jobject obj) const override;
};
