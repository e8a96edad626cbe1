#pragma once

// The native side of "HalvexVnfReader": one block-mode file opened for reading through
// HalvexStorage.open. The Java reader's "nativeObjectPtr" holds the id of its
// HalvexVnfReaderObject in the binding's reader registry (entered with its type, so an id of
// another mode's reader finds nothing). `read` places the bytes at index 0 of the data buffer and,
// on success, sets its limit to the length read before the future completes; a length beyond the
// buffer's capacity is refused with 23000. `destroy` closes the SDK reader, clears the Java field
// and erases the entry. The natives of one reader run one at a time (a destroy waits for a running
// read); an unknown, erased or forged id, or a reader without an SDK reader, gives 23005.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/vnf/native_object.h"

class BlockletReaderReadCall;
class HalvexReaderVnfImpl;
class HandleCtx;
class LibclientReadContext;

class HalvexVnfReaderClass : public NativeClass {
  public:
    HalvexVnfReaderClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexVnfReaderClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_read(JNIEnv* env, jobject self, jobject request, jobject data);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexVnfReaderObject : public NativeObject {
  public:
    HalvexVnfReaderObject();
    // Closes an SDK reader that was never closed.
    ~HalvexVnfReaderObject() override;

    // A new object entered in the reader registry (empty without a binding main object).
    static std::shared_ptr<HalvexVnfReaderObject> createReader();
    static void removeReader(int64_t id);
    // The registered reader whose id the Java reader holds, or null.
    static std::shared_ptr<HalvexVnfReaderObject> of(JNIEnv* env, jobject javaReader);

    // Makes the block-mode SDK reader over the block-mode root and runs its init; 0 on success.
    int init(const std::shared_ptr<LibclientReadContext>& context,
             const std::shared_ptr<HandleCtx>& handle);
    // Positional read when the call asks for one, else sequential.
    void read(const std::shared_ptr<BlockletReaderReadCall>& call);
    void close();
    bool isOpen() const { return reader != nullptr; }
    // Closes the SDK reader, clears the Java field and erases the entry; under the call mutex.
    void drop(JNIEnv* env);

  private:
    std::shared_ptr<HalvexReaderVnfImpl> reader;
};
