#pragma once

// Small, stateless JNI helpers: class, method and field look-ups with one fixed handling of Java
// exceptions (warning, exception logged, described and cleared, null result), JNI descriptors
// built from type names, and the search for a Java installation when the library starts a
// virtual machine itself.

#include <jni.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"

class JavaValue;
class JavaValueType;
class JavaClassInfo;

// One usable virtual machine of a Java home: its name in jvm.cfg (null when the library was
// found by probing) and its libjvm.so.
struct JvmEntry {
    StringPtr name;
    std::string libraryPath;
};

// A found Java home.
struct HomeData {
    std::string homePath;
    StringPtr configPath;  // the jvm.cfg read, null when none was found
    std::vector<JvmEntry> entries;
    int entryCount() const { return static_cast<int>(entries.size()); }
};
using HomeDataPtr = std::shared_ptr<HomeData>;

class JavaUtil {
  public:
    JavaUtil() = delete;

    // Look-ups. A null environment means the calling thread's (not for getFieldID).
    static jclass getClass(JNIEnv* env, jobject obj);
    static StringPtr getObjectClassName(jobject obj, JNIEnv* env);
    static jmethodID getMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig,
                                 bool isStatic);
    static jmethodID findMethod(JNIEnv* env, jclass cls, const char* name, const char* sig);
    static jmethodID findStaticMethod(JNIEnv* env, jclass cls, const char* name, const char* sig);
    static jfieldID getFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig,
                               bool isStatic);
    // A local reference to the class ('.' or '/' separated name), or null.
    static jclass findClass(const StringPtr& name, JNIEnv* env);

    // Descriptors from type names ("I", "java/lang/String", "[B", "Ljava/lang/String;").
    static StringPtr makeNameForSignature(const char* typeName);
    static StringPtr makeSignature(const char* returnType, ...);
    static StringPtr makeSignatureWithVaList(const char* returnType, va_list args);
    static StringPtr makeSignatureWithArgTypes(const char* returnType,
                                               const StringPtrListPtr& argTypes);

    // Values and types (null-safe).
    static std::shared_ptr<JavaValue> buildReturnValue(JNIEnv* env,
                                                       const std::shared_ptr<JavaValueType>& type,
                                                       jobject& obj);
    static std::shared_ptr<JavaValueType> getValueType(const std::shared_ptr<JavaValue>& value);
    static std::shared_ptr<JavaValueType> getValueType(jobject obj, JNIEnv* env);
    static void setValueType(JavaValue& value, const std::shared_ptr<JavaValueType>& type);
    static StringPtr getTypeName(const std::shared_ptr<JavaValue>& value);
    static std::shared_ptr<JavaClassInfo> getClassInfo(const std::shared_ptr<JavaValueType>& type);
    static std::shared_ptr<std::vector<std::shared_ptr<JavaValueType>>> getParamemeterTypes(
        const std::shared_ptr<JavaValueType>& type);
    static std::shared_ptr<JavaValueType> getClassOfType(
        const std::shared_ptr<JavaValueType>& type,
        const std::shared_ptr<std::vector<std::shared_ptr<JavaValueType>>>& args);
    static std::shared_ptr<JavaValueType> getClassGenericType(
        const std::shared_ptr<JavaValueType>& type);
    static std::shared_ptr<JavaValueType> getArrayElementType(
        const std::shared_ptr<JavaValueType>& type);
    static std::shared_ptr<JavaValueType> getArrayType(const std::shared_ptr<JavaValueType>& type);
    static std::shared_ptr<JavaValueType> wildCardBound(const std::shared_ptr<JavaValueType>& type,
                                                        bool upper);
    static void updateAppType(const std::shared_ptr<JavaValueType>& type, void* appType);

    // Java home discovery. `home` finds the home (given path, JAVA_HOME, then the usual places)
    // and logs what it found; null when none.
    static HomeDataPtr home(const char* path);
    static HomeDataPtr find(const char* path);
    static HomeDataPtr build(const char* path);
    static bool parse(HomeData& data);

    static constexpr int kMaxJvmEntries = 255;
    static constexpr int kPathBufferSize = 1024;
};
