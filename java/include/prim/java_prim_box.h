#pragma once

// The eight boxed primitives: a class object per box (boxing a native value through the class's
// static valueOf) and a wrapper of one box object. Boolean also keeps the two canonical Boolean
// objects as global references, made once.

#include <jni.h>

#include <atomic>
#include <memory>

#include "java/include/jni/java_builtin_object.h"
#include "java/include/jni/java_class.h"

class JavaPrimBoxClass {
  public:
    virtual std::shared_ptr<JavaObject> wrap(PrimValue& value, JNIEnv* env) = 0;
    virtual ~JavaPrimBoxClass() = default;
};

// Self names the Java class (kName), the JNI letter (kLetter) and reads its member of a PrimValue.
template <typename Self, typename Wrapper, BuiltinType N, typename T>
class JavaBoxClass : public JavaPrimBoxClass, public JavaBuiltinClass<Self, N> {
  public:
    JavaBoxClass() { this->setClassName(Self::kName); }

    bool init(JNIEnv* env) override {
        if (!JavaClass::init(env)) {
            return false;
        }
        valueOfId =
            this->classInfo->getStaticMethod(env, "valueOf", Self::kName, Self::kLetter, nullptr);
        return true;
    }

    // A new local reference to the boxed value, or null (a Java failure is logged and cleared).
    jobject toJava(T value, JNIEnv* env);

    std::shared_ptr<JavaObject> wrap(PrimValue& value, JNIEnv*) override {
        jobject boxed = toJava(Self::read(value), nullptr);
        if (boxed == nullptr) {
            return nullptr;
        }
        return wrap(boxed, nullptr);
    }
    std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env) override {
        return Wrapper::makeLocal(obj, env);
    }

    jmethodID valueOfId = nullptr;
};

// Boxes one value through valueOf; shared by the eight classes.
jobject boxWithValueOf(JNIEnv* env, jclass cls, jmethodID valueOf, const jvalue& arg);

template <typename Self, typename Wrapper, BuiltinType N, typename T>
jobject JavaBoxClass<Self, Wrapper, N, T>::toJava(T value, JNIEnv* env) {
    PrimValue pv{};
    Self::write(pv, value);
    return boxWithValueOf(env, this->classRef(), valueOfId, pv.jv);
}

#define KESTRUN_JAVA_BOX(Wrapper, N, T, Name, Letter, member)                   \
    class Wrapper;                                                              \
    class Wrapper##Class : public JavaBoxClass<Wrapper##Class, Wrapper, N, T> { \
      public:                                                                   \
        static constexpr const char* kName = Name;                              \
        static constexpr const char* kLetter = Letter;                          \
        static T read(const PrimValue& v) { return static_cast<T>(v.member); }  \
        static void write(PrimValue& v, T value) { v.member = value; }          \
    };                                                                          \
    class Wrapper : public JavaBuiltinObject<Wrapper, Wrapper##Class> {         \
      public:                                                                   \
        using JavaBuiltinObject::JavaBuiltinObject;                             \
    };

KESTRUN_JAVA_BOX(JavaByte, BT_BYTE, jbyte, "java/lang/Byte", "B", b)
KESTRUN_JAVA_BOX(JavaCharacter, BT_CHAR, jchar, "java/lang/Character", "C", c)
KESTRUN_JAVA_BOX(JavaShort, BT_SHORT, jshort, "java/lang/Short", "S", s)
KESTRUN_JAVA_BOX(JavaInteger, BT_INT, jint, "java/lang/Integer", "I", i)
KESTRUN_JAVA_BOX(JavaLong, BT_LONG, jlong, "java/lang/Long", "J", j)
KESTRUN_JAVA_BOX(JavaFloat, BT_FLOAT, jfloat, "java/lang/Float", "F", f)
KESTRUN_JAVA_BOX(JavaDouble, BT_DOUBLE, jdouble, "java/lang/Double", "D", d)

#undef KESTRUN_JAVA_BOX

class JavaBoolean;
class JavaBooleanClass : public JavaBoxClass<JavaBooleanClass, JavaBoolean, BT_BOOLEAN, bool> {
  public:
    static constexpr const char* kName = "java/lang/Boolean";
    static constexpr const char* kLetter = "Z";
    // Any non-zero first byte is true.
    static bool read(const PrimValue& v) { return v.z != 0; }
    static void write(PrimValue& v, bool value) { v.z = value ? JNI_TRUE : JNI_FALSE; }

    // The canonical Boolean objects as global references, made once and never deleted; null
    // when they cannot be made (tried again next time).
    static jobject trueValue(JNIEnv* env);
    static jobject falseValue(JNIEnv* env);
};

class JavaBoolean : public JavaBuiltinObject<JavaBoolean, JavaBooleanClass> {
  public:
    using JavaBuiltinObject::JavaBuiltinObject;
    using JavaBuiltinObject::makeLocal;
    JavaBoolean(std::shared_ptr<JavaClass> cls, const JniRefPolicy& policy)
        : JavaBuiltinObject(policy) {
        javaClass = std::move(cls);
    }
    // Boxes the value and wraps it locally.
    static std::shared_ptr<JavaBoolean> makeLocal(JNIEnv* env, bool value);
};
