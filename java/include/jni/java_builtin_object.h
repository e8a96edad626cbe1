#pragma once

// The wrapper side of a builtin class: a handle whose class is the builtin class object of its
// kind, made shared by `makeLocal` (adopting the caller's local reference) or `makeGlobal` (a
// global reference; the caller's local one is deleted).

#include <memory>

#include "java/include/jni/java_object.h"
#include "java/include/jni/jni_ref_policy.h"

template <typename Self, typename ClassObject>
class JavaBuiltinObject : public JavaObject {
  public:
    explicit JavaBuiltinObject(const JniRefPolicy& policy) : JavaObject(policy) {
        javaClass = ClassObject::theClass(nullptr);
    }

    // Empty when the builtin class cannot be had; a null object gives a wrapper holding none.
    static std::shared_ptr<Self> makeLocal(jobject obj, JNIEnv* env) {
        auto wrapper = std::make_shared<Self>(JniRefPolicy::LOCAL);
        if (!wrapper->initWith(env, obj)) {
            return nullptr;
        }
        return wrapper;
    }

    // Without a class the wrapper holds nothing and the caller's reference is left alone.
    static std::shared_ptr<Self> makeGlobal(jobject obj, JNIEnv* env) {
        auto wrapper = std::make_shared<Self>(JniRefPolicy::GLOBAL);
        wrapper->initWith(env, obj);
        return wrapper;
    }
};
