/*
 * Each array class pairs with a wrapper. The class's `wrap(VectorValue&)` turns a native container
 * into a Java array, and the wrapper moves single elements as `JavaValue` or whole runs as
 * `VectorValue`. Primitive array classes take the builtin-class creation path, so each type
 * registry holds one instance per number. Object array classes are built from an element class,
 * which they keep for assignability checks.
 */
#pragma once

// The base of every Java array wrapper and array class, the template of the eight primitive
// array classes, and the object arrays (arrays of one element class). Arrays are copied through
// the JNI region functions, never pinned. A failed JNI call is logged, described and cleared and
// the operation fails.

#include <mutex>
#include <vector>

#include "java/include/jni/java_class.h"
#include "java/include/jni/java_object.h"
#include "java/include/jni/java_value.h"

class JavaArray : public JavaObject {
  public:
    using JavaObject::JavaObject;
    // The length, fetched once and cached.
    bool getLength(int& length, JNIEnv* env);
    virtual bool setArrayElement(int index, JavaValue& value, JNIEnv* env) = 0;
    virtual bool getArrayElement(int index, JavaValue& value, JNIEnv* env) = 0;
    // `start` is the first index touched. The container type must match the `VectorValue` kind, as
    // listed in builtin_type.h.
    virtual bool setArrayRegion(int start, VectorValue& values, JNIEnv* env) = 0;
    virtual bool getArrayRegion(int start, VectorValue& values, JNIEnv* env) = 0;

  protected:
    // -1 marks the length as not yet fetched.
    int length = -1;
};

class JavaArrayClass : public JavaClass {
  public:
    StringPtr toString() override;
    virtual void initClassInfo();
    using JavaClass::wrap;
    virtual std::shared_ptr<JavaObject> wrap(VectorValue& values, JNIEnv* env) = 0;

    JavaValueTypePtr elementType;
};

template <typename X, BuiltinType N>
class JavaPrimArrayClass : public JavaArrayClass {
  public:
    // These go through `createBuiltinType`, so concurrent first calls for one number still
    // register a single class.
    static JavaValueTypePtr theType(JNIEnv* env) { return createBuiltinType<X, N>(env); }
    static std::shared_ptr<X> theClass(JNIEnv* env) {
        return builtinClassOf<X, N>(env, &JavaPrimArrayClass::theType);
    }
    using JavaArrayClass::wrap;
    // The primitive array classes give nothing from a native container here; the result is always
    // empty.
    std::shared_ptr<JavaObject> wrap(VectorValue&, JNIEnv*) override { return nullptr; }
};

class JavaObjectArrayClass : public JavaArrayClass {
  public:
    explicit JavaObjectArrayClass(std::shared_ptr<JavaClass> elementClass);
    bool initWith(const StringPtr& name, JNIEnv* env) override;
    std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env) override;
    std::shared_ptr<JavaObject> wrap(VectorValue& values, JNIEnv* env) override;
    bool isAssignableFrom(const std::shared_ptr<JavaClass>& other) override;
    using JavaClass::isAssignableFrom;
    jobjectArray toJava(const std::vector<JavaValuePtr>& values, JNIEnv* env);

    // Const and set only by the constructor, so it never changes after construction.
    const std::shared_ptr<JavaClass> _elementClass;
};

class JavaObjectArray : public JavaArray {
  public:
    using JavaArray::JavaArray;
    static std::shared_ptr<JavaObjectArray> makeLocal(
        JNIEnv* env, const std::shared_ptr<JavaObjectArrayClass>& cls, jobject array);
    std::shared_ptr<JavaClass> getElementClass() const;
    bool setArrayElement(int index, jobject obj, JNIEnv* env);
    bool setArrayElement(int index, JavaValue& value, JNIEnv* env) override;
    std::shared_ptr<JavaObject> getArrayElement(int index, JNIEnv* env);
    bool getArrayElement(int index, JavaValue& value, JNIEnv* env) override;
    // Works on a bare `jobjectArray` without a wrapper.
    static bool setArrayElements(jobjectArray array, int start, int count,
                                 const std::vector<JavaValuePtr>& values, JNIEnv* env);
    bool setArrayRegion(int start, VectorValue& values, JNIEnv* env) override;
    bool getArrayRegion(int start, VectorValue& values, JNIEnv* env) override;
};
