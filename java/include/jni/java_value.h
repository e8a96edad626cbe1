#pragma once

// One Java value: a primitive held inline, or a Java object held through its wrapper, or (for a
// value of a declared interface type) the same object as a value of its runtime type. An empty
// pointer is the failure result of every operation that returns a value; the one shared void
// value is the success result of field writes and void calls. A value that is changed must not
// be shared between threads meanwhile.

#include <jni.h>

#include <memory>

#include "common/string_ptr.h"
#include "java/include/jni/builtin_type.h"
#include "java/include/jni/java_value_type.h"

class JavaValue {
  public:
    PrimValue primValue{};
    JavaValueTypePtr valueType;
    std::shared_ptr<JavaObject> javaObject;
    JavaValuePtr realValue;

    void getJniValue4primitive(jvalue& out) const;
    void getJniValue(jvalue& out) const;
    StringPtr toString4primitive() const;
    StringPtr toString() const;
    std::shared_ptr<JavaObject> getJavaObject() const;
    static JavaValuePtr voidValue();

    JavaValuePtr getField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field);
    JavaValuePtr setField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field, jvalue& value);
    JavaValuePtr invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method);
    JavaValuePtr invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method, jvalue* args);
    JavaValuePtr invokeNonvirtual(JNIEnv* env, const JavaValueTypePtr& cls,
                                  const std::shared_ptr<JavaMethodInfo>& method);
    JavaValuePtr invokeNonvirtual(JNIEnv* env, const JavaValueTypePtr& cls,
                                  const std::shared_ptr<JavaMethodInfo>& method, jvalue* args);

    bool getArrayLength(int& length);
    bool setArrayElement(int index, JavaValue& element);
    bool getArrayElement(int index, JavaValue& element);
    bool getArrayRegion(int start, VectorValue& values);
    bool setArrayRegion(int start, VectorValue& values);
};
