#pragma once

// The native side of a Java class whose methods this library implements: `init` resolves the
// Java class and its long field "nativeObjectPtr", `addNativeMethod` records methods by name,
// function and Java type names, and `registerNativeMethods` registers them in one call. A refused
// registration is logged and its Java exception cleared. Prepared on one thread; read-only after.
//
// "nativeObjectPtr" never holds an address: it holds an id issued by `NativeHandleTable`, and an
// id that is unknown or was erased looks up as nothing.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "java/include/jni/java_class.h"

struct JniNativeMethodInfo {
    StringPtr name;
    StringPtr signature;
    void* fnPtr = nullptr;
};

// Ids for native objects that Java objects refer to. Ids start at 1 and are never reused; 0 is
// no object. Safe from any thread.
class NativeHandleTable {
  public:
    static jlong put(std::shared_ptr<void> object);
    static std::shared_ptr<void> get(jlong id);
    template <typename T>
    static std::shared_ptr<T> getAs(jlong id) {
        return std::static_pointer_cast<T>(get(id));
    }
    // True when the id was known.
    static bool erase(jlong id);
    static size_t size();

  private:
    static std::mutex mutex;
    static std::unordered_map<jlong, std::shared_ptr<void>> objects;
    static jlong nextId;
};

class NativeClass : public JavaClass {
  public:
    explicit NativeClass(const char* slashName);
    bool init(JNIEnv* env) override;
    // Argument type names end with a null pointer; a null return type means void.
    void addNativeMethod(const char* name, void* function, const char* returnType, ...);
    bool registerNativeMethods(JNIEnv* env);

    // The object behind a Java object's "nativeObjectPtr", or null.
    std::shared_ptr<void> getNativeObject(JNIEnv* env, jobject obj) const;
    // Issues an id for the native object and stores it in the Java object; the id, or 0.
    jlong attachNativeObject(JNIEnv* env, jobject obj, std::shared_ptr<void> object) const;
    // Erases the Java object's id and zeroes its field.
    void detachNativeObject(JNIEnv* env, jobject obj) const;

    std::shared_ptr<std::vector<std::shared_ptr<JniNativeMethodInfo>>> nativeMethods;
    jfieldID nativePtrFieldId = nullptr;
    const char* nativePtrFieldName = "nativeObjectPtr";

  private:
    void record(const std::string& text) const;
};
