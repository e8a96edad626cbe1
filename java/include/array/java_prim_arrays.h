/*
 * Each primitive kind goes through three layers. KESTRUN_ARRAY_OPS makes a struct naming the
 * kind's JNI new, get and set functions. JavaPrimArrayClassOf uses that struct to build Java
 * arrays from a container and to wrap arrays, and JavaPrimArrayOf reads and writes one wrapped
 * array. A second macro pairs a class object with a wrapper for seven kinds with std::vector
 * containers, while byte arrays are written out by hand with std::string. Every JNI call is
 * followed by arrayCallFailed, so a raised Java exception becomes a false or null result.
 */
#pragma once

// The eight primitive Java arrays: a class object per array type (creating Java arrays from
// native containers) and a wrapper of one array (elements and runs copied through the JNI region
// functions, the length fetched once). Byte arrays use a std::string as their container.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/str_util.h"
#include "java/include/jni/java_array_class.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_ref_policy.h"

// The three JNI functions of one primitive kind, named for the failure warnings.
#define KESTRUN_ARRAY_OPS(Name, JT)                                               \
    struct Name##ArrayOps {                                                       \
        using Element = JT;                                                       \
        static constexpr const char* kNew = "New" #Name "Array";                  \
        static constexpr const char* kGet = "Get" #Name "ArrayRegion";            \
        static constexpr const char* kSet = "Set" #Name "ArrayRegion";            \
        static jarray make(JNIEnv* e, jsize n) { return e->New##Name##Array(n); } \
        static void get(JNIEnv* e, jarray a, jsize s, jsize n, JT* p) {           \
            e->Get##Name##ArrayRegion(static_cast<JT##Array>(a), s, n, p);        \
        }                                                                         \
        static void set(JNIEnv* e, jarray a, jsize s, jsize n, const JT* p) {     \
            e->Set##Name##ArrayRegion(static_cast<JT##Array>(a), s, n, p);        \
        }                                                                         \
    };
// The k-strings hold the JNI function names used in failure warnings.
KESTRUN_ARRAY_OPS(Boolean, jboolean)
KESTRUN_ARRAY_OPS(Byte, jbyte)
KESTRUN_ARRAY_OPS(Char, jchar)
KESTRUN_ARRAY_OPS(Short, jshort)
KESTRUN_ARRAY_OPS(Int, jint)
KESTRUN_ARRAY_OPS(Long, jlong)
KESTRUN_ARRAY_OPS(Float, jfloat)
KESTRUN_ARRAY_OPS(Double, jdouble)
#undef KESTRUN_ARRAY_OPS

// True (after the warning and the report) when the last JNI call raised.
bool arrayCallFailed(JNIEnv* env, const char* function);

// The wrapper of a primitive array with element T (same width as the JNI element) kept in
// container C, whose VectorValue kind is Kind.
template <typename Self, typename ClassObject, typename Ops, typename T, typename C, int Kind>
class JavaPrimArrayOf : public JavaArray {
  public:
    using Element = typename Ops::Element;
    // Lets the region calls reinterpret container data as JNI elements. For example, long must be
    // 8 bytes like jlong for the long wrapper to compile.
    static_assert(sizeof(T) == sizeof(Element));

    explicit JavaPrimArrayOf(const JniRefPolicy& policy) : JavaArray(policy) {
        javaClass = ClassObject::theClass(nullptr);
    }

    // Returns null instead of a wrapper when initWith refuses the array.
    static std::shared_ptr<Self> makeLocal(jobject array, JNIEnv* env) {
        auto wrapper = std::make_shared<Self>(JniRefPolicy::LOCAL);
        if (!wrapper->initWith(env, array)) {
            return nullptr;
        }
        return wrapper;
    }

    bool setArrayElement(int index, T& value, JNIEnv* env) {
        return element(index, value, env, true);
    }
    bool getArrayElement(int index, T& value, JNIEnv* env) {
        return element(index, value, env, false);
    }

    // Writes only as much as fits between start and the end of the array. For example, length 10,
    // start 7 and 5 values writes 3. An empty array, a start at or past the end, or an empty
    // container gives false.
    bool setArrayRegion(int start, const C& values, JNIEnv* env) {
        int n = 0;
        env = checkAndGetJniEnv(env);
        if (env == nullptr || !getLength(n, env)) {
            return false;
        }
        int room = n - start;
        if (n <= 0 || room <= 0) {
            return false;
        }
        int count = std::min(room, static_cast<int>(values.size()));
        if (count == 0) {
            return false;
        }
        Ops::set(env, static_cast<jarray>(javaObject), start, count,
                 reinterpret_cast<const Element*>(values.data()));
        return !arrayCallFailed(env, Ops::kSet);
    }

    // Always reads from start to the end of the array and resizes the container to that count. For
    // example, length 10 and start 4 gives 6 elements. A start at or past the end gives false and
    // leaves values as they were.
    bool getArrayRegion(int start, C& values, JNIEnv* env) {
        int n = 0;
        env = checkAndGetJniEnv(env);
        if (env == nullptr || !getLength(n, env)) {
            return false;
        }
        int count = n - start;
        if (count <= 0) {
            return false;
        }
        values.resize(static_cast<size_t>(count));
        Ops::get(env, static_cast<jarray>(javaObject), start, count,
                 reinterpret_cast<Element*>(values.data()));
        return !arrayCallFailed(env, Ops::kGet);
    }

    // Takes the first sizeof(T) bytes of primValue as the element, so the value must hold this
    // array's element kind.
    bool setArrayElement(int index, JavaValue& value, JNIEnv* env) override {
        T v;
        memcpy(&v, &value.primValue, sizeof(T));
        return setArrayElement(index, v, env);
    }
    bool getArrayElement(int index, JavaValue& value, JNIEnv* env) override {
        T v{};
        if (!getArrayElement(index, v, env)) {
            return false;
        }
        memcpy(&value.primValue, &v, sizeof(T));
        return true;
    }
    // A VectorValue of another kind, or one with no container, is refused with false before any
    // cast is used.
    bool setArrayRegion(int start, VectorValue& values, JNIEnv* env) override {
        auto* c = static_cast<C*>(values.values.get());
        return values.kind == Kind && c != nullptr && setArrayRegion(start, *c, env);
    }
    bool getArrayRegion(int start, VectorValue& values, JNIEnv* env) override {
        auto* c = static_cast<C*>(values.values.get());
        return values.kind == Kind && c != nullptr && getArrayRegion(start, *c, env);
    }

    // A wrapper with no Java object falls back to JavaObject's text. Otherwise the whole array is
    // read from index 0 and formatted by Self::text, and a failed read gives null.
    StringPtr toString() override {
        if (javaObject == nullptr) {
            return JavaObject::toString();
        }
        C values;
        if (!getArrayRegion(0, values, nullptr)) {
            return nullptr;
        }
        return Self::text(values);
    }

  private:
    // The index is checked against the fetched length before the array is touched. value is
    // reinterpreted as one JNI element, which the static_assert makes the same width.
    bool element(int index, T& value, JNIEnv* env, bool write) {
        int n = 0;
        env = checkAndGetJniEnv(env);
        if (env == nullptr || !getLength(n, env) || index < 0 || index >= n) {
            return false;
        }
        auto* p = reinterpret_cast<Element*>(&value);
        if (write) {
            Ops::set(env, static_cast<jarray>(javaObject), index, 1, p);
            return !arrayCallFailed(env, Ops::kSet);
        }
        Ops::get(env, static_cast<jarray>(javaObject), index, 1, p);
        return !arrayCallFailed(env, Ops::kGet);
    }
};

template <typename X, BuiltinType N, typename Wrapper, typename Ops, typename C, int Kind>
class JavaPrimArrayClassOf : public JavaPrimArrayClass<X, N> {
  public:
    using Element = typename Ops::Element;

    // A new Java array holding a copy of the container, or null.
    jarray toJava(const C& values, JNIEnv* env) {
        // No JNI env means no array.
        env = checkAndGetJniEnv(env);
        if (env == nullptr) {
            return nullptr;
        }
        auto n = static_cast<jsize>(values.size());
        jarray array = Ops::make(env, n);
        // A raised exception from the New call means there is no array to fill.
        if (arrayCallFailed(env, Ops::kNew)) {
            return nullptr;
        }
        // An empty container skips the set call, so a zero-length array is returned as it is.
        if (n > 0) {
            Ops::set(env, array, 0, n, reinterpret_cast<const Element*>(values.data()));
            if (arrayCallFailed(env, Ops::kSet)) {
                // The new local reference is deleted when the copy fails, so a failed copy leaves
                // no extra local reference behind.
                env->DeleteLocalRef(array);
                return nullptr;
            }
        }
        return array;
    }

    std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env) override {
        return Wrapper::makeLocal(obj, env);
    }
    // Copies the container into a new Java array and wraps it as a local. A kind mismatch, a
    // missing container or a failed copy gives null.
    std::shared_ptr<JavaObject> wrap(VectorValue& values, JNIEnv* env) override {
        auto* c = static_cast<C*>(values.values.get());
        if (values.kind != Kind || c == nullptr) {
            return nullptr;
        }
        jarray array = toJava(*c, env);
        return array != nullptr ? this->wrap(static_cast<jobject>(array), env) : nullptr;
    }
};

#define KESTRUN_JAVA_PRIM_ARRAY(Wrapper, N, Ops, T, Kind, Descriptor)                          \
    class Wrapper;                                                                             \
    class Wrapper##Class                                                                       \
        : public JavaPrimArrayClassOf<Wrapper##Class, N, Wrapper, Ops, std::vector<T>, Kind> { \
      public:                                                                                  \
        Wrapper##Class() { setClassName(Descriptor); }                                         \
    };                                                                                         \
    class Wrapper                                                                              \
        : public JavaPrimArrayOf<Wrapper, Wrapper##Class, Ops, T, std::vector<T>, Kind> {      \
      public:                                                                                  \
        using JavaPrimArrayOf::JavaPrimArrayOf;                                                \
        static StringPtr text(const std::vector<T>& v);                                        \
    };

// The Kind numbers are the VectorValue kinds each container is accepted under. Byte arrays use 4.
KESTRUN_JAVA_PRIM_ARRAY(JavaBooleanArray, BT_BOOLEAN_ARRAY, BooleanArrayOps, unsigned char, 2, "[Z")
KESTRUN_JAVA_PRIM_ARRAY(JavaCharacterArray, BT_CHAR_ARRAY, CharArrayOps, unsigned short, 6, "[C")
KESTRUN_JAVA_PRIM_ARRAY(JavaShortArray, BT_SHORT_ARRAY, ShortArrayOps, short, 5, "[S")
KESTRUN_JAVA_PRIM_ARRAY(JavaIntegerArray, BT_INT_ARRAY, IntArrayOps, int, 7, "[I")
KESTRUN_JAVA_PRIM_ARRAY(JavaLongArray, BT_LONG_ARRAY, LongArrayOps, long, 8, "[J")
KESTRUN_JAVA_PRIM_ARRAY(JavaFloatArray, BT_FLOAT_ARRAY, FloatArrayOps, float, 9, "[F")
KESTRUN_JAVA_PRIM_ARRAY(JavaDoubleArray, BT_DOUBLE_ARRAY, DoubleArrayOps, double, 10, "[D")
#undef KESTRUN_JAVA_PRIM_ARRAY

// Byte arrays: regions through a std::string; new arrays also from a vector of char.
class JavaByteArray;
class JavaByteArrayClass
    : public JavaPrimArrayClassOf<JavaByteArrayClass, BT_BYTE_ARRAY, JavaByteArray, ByteArrayOps,
                                  std::string, 4> {
  public:
    JavaByteArrayClass() { setClassName("[B"); }
    using JavaPrimArrayClassOf::toJava;
    // A vector of char is first copied into a string and then goes through the string overload.
    jarray toJava(const std::vector<char>& values, JNIEnv* env) {
        return toJava(std::string(values.begin(), values.end()), env);
    }
    using JavaPrimArrayClassOf::wrap;
    std::shared_ptr<JavaObject> wrap(VectorValue& values, JNIEnv* env) override;
};

class JavaByteArray : public JavaPrimArrayOf<JavaByteArray, JavaByteArrayClass, ByteArrayOps, char,
                                             std::string, 4> {
  public:
    using JavaPrimArrayOf::getArrayRegion;
    using JavaPrimArrayOf::JavaPrimArrayOf;
    // Reads from start to the end into a text that must hold fewer bytes than that run.
    bool getArrayRegion(int start, std::string& values, JNIEnv* env);
    // Returns null. JavaByteArray declares its own toString.
    static StringPtr text(const std::string&) { return nullptr; }
    // Overridden so a kind-4 string goes through JavaByteArray's own string getArrayRegion rather
    // than the base template's.
    bool getArrayRegion(int start, VectorValue& values, JNIEnv* env) override {
        auto* text = static_cast<std::string*>(values.values.get());
        return values.kind == 4 && text != nullptr && getArrayRegion(start, *text, env);
    }
    StringPtr toString() override;
};
