#pragma once

// The store of every Java type known to one JNI state.

#include <jni.h>

#include <memory>

class JavaClass;
class JavaValueType;

class JavaTypeRegistry {
  public:
    void init();
    void destroy(JNIEnv* env);
    std::shared_ptr<JavaValueType> addClass(const std::shared_ptr<JavaClass>& cls);
};
