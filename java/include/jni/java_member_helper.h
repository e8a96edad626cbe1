#pragma once

// One reflective access to a member through JNI, its outcome as a value: static fields and
// methods of a class (`JavaClassHelper`), instance fields and virtual or nonvirtual calls on an
// object (`JavaObjectHelper`). The JNI function is chosen by the member's type; a Java exception
// is logged, described and cleared and the result is empty. Stateless; the environment given is
// the calling thread's and is never null.

#include <jni.h>

#include <memory>

#include "java/include/jni/java_member_info.h"
#include "java/include/jni/java_value_type.h"

class JavaClass;
class JavaObject;

class JavaClassHelper {
  public:
    static JavaValuePtr getField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field);
    static JavaValuePtr setField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field,
                                 jvalue& value);
    static JavaValuePtr invoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method);
    static JavaValuePtr invoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method, jvalue* args);
    static JavaValuePtr primitiveGetField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field);
    static JavaValuePtr primitiveSetField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field,
                                          jvalue& value);
    static JavaValuePtr primitiveInvoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method,
                                        jvalue* args);
};

class JavaObjectHelper {
  public:
    static JavaValuePtr getField(JNIEnv* env, JavaObject* obj, JavaFieldInfoPtr field);
    static JavaValuePtr setField(JNIEnv* env, JavaObject* obj, JavaFieldInfoPtr field,
                                 jvalue& value);
    static JavaValuePtr invoke(JNIEnv* env, JavaObject* obj, JavaMethodInfoPtr method);
    static JavaValuePtr invoke(JNIEnv* env, JavaObject* obj, JavaMethodInfoPtr method,
                               jvalue* args);
    static JavaValuePtr invokeNonvirtual(JNIEnv* env, JavaObject* obj, JavaValueTypePtr cls,
                                         JavaMethodInfoPtr method);
    static JavaValuePtr invokeNonvirtual(JNIEnv* env, JavaObject* obj, JavaValueTypePtr cls,
                                         JavaMethodInfoPtr method, jvalue* args);
    static JavaValuePtr primitiveGetField(JNIEnv* env, JavaObject* obj, JavaFieldInfoPtr field);
    static JavaValuePtr primitiveSetField(JNIEnv* env, JavaObject* obj, JavaFieldInfoPtr field,
                                          jvalue& value);
    static JavaValuePtr primitiveInvoke(JNIEnv* env, JavaObject* obj, JavaMethodInfoPtr method,
                                        jvalue* args);
    static JavaValuePtr primitiveInvokeNonvirtual(JNIEnv* env, JavaObject* obj,
                                                  JavaValueTypePtr cls, JavaMethodInfoPtr method,
                                                  jvalue* args);
};
