#pragma once

// The native object behind one Java object of a class with natives (a reader or a writer). The
// Java object's long field "nativeObjectPtr" holds the object's id in a registry of the binding's
// main object, never an address: a native looks the id up and holds the shared owner for its
// whole run, and an unknown or erased id finds nothing. The native object keeps a global
// reference to its Java object until it is destroyed. `callMutex` serialises the natives of one
// object, so a destroy waits for a running read.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "java/halvex/native_object_registry.h"
#include "java/include/jni/java_object.h"

class NativeClass;

class NativeObject : public JavaObject {
  public:
    explicit NativeObject(std::shared_ptr<NativeClass> cls);
    ~NativeObject() override;

    // Keeps a global reference to `obj` (taking over that local reference) and writes the id
    // into its handle. False when either fails; the caller then erases the id.
    bool persist(JNIEnv* env, jobject obj);
    // Writes 0 into the Java object's handle.
    void clearHandle(JNIEnv* env);

    // The registry id, set once when the object is entered.
    int64_t id() const { return objectId; }
    void setId(int64_t id) { objectId = id; }
    std::mutex& callMutex() { return mutex; }

    // The handle of a Java object (0: none), or 0 when it cannot be read.
    static int64_t handleOf(JNIEnv* env, jobject obj, const NativeClass& cls);
    // The registered object whose id the Java object holds, or null.
    template <typename T>
    static std::shared_ptr<T> find(JNIEnv* env, jobject obj, const NativeClass& cls,
                                   const NativeObjectRegistry* registry) {
        const int64_t handle = handleOf(env, obj, cls);
        if (handle == 0 || registry == nullptr) return nullptr;
        return registry->lookupAs<T>(handle);
    }
    // As `find`, for objects entered with `putTyped<T>`: an id of another type finds nothing.
    template <typename T>
    static std::shared_ptr<T> findExact(JNIEnv* env, jobject obj, const NativeClass& cls,
                                        const NativeObjectRegistry* registry) {
        const int64_t handle = handleOf(env, obj, cls);
        if (handle == 0 || registry == nullptr) return nullptr;
        return registry->lookupExact<T>(handle);
    }

  private:
    const NativeClass& nativeClass() const;
    int64_t objectId = 0;
    std::mutex mutex;
};
