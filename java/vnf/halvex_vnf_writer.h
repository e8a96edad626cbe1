#pragma once

// The native side of "HalvexVnfWriter": one block-mode file being written, made by
// HalvexStorage.create. The Java writer's "nativeObjectPtr" holds the id of its
// HalvexVnfWriterObject in the binding's writer registry (entered with its type). The write,
// flush and finalize natives hand their stream call to the block-mode SDK writer and return the
// future at once; the SDK writer completes it, possibly later on its upload threads, and the data
// buffer stays referenced until then. `destroy` clears the Java field and erases the entry; the
// SDK writer is cleaned up when the last owner lets go. Natives of one writer run one at a time;
// an unknown, erased or forged id, or a writer without an SDK writer, gives 23005.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/vnf/native_object.h"

class HalvexWriterVnfImpl;
class HandleCtx;
class LibclientWriteContext;

class HalvexVnfWriterClass : public NativeClass {
  public:
    HalvexVnfWriterClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexVnfWriterClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_write(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_writeCache(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_flush(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_finalize(JNIEnv* env, jobject self, jobject request);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexVnfWriterObject : public NativeObject {
  public:
    HalvexVnfWriterObject();
    // Cleans up an SDK writer (finalized or not).
    ~HalvexVnfWriterObject() override;

    // A new object entered in the writer registry (empty without a binding main object).
    static std::shared_ptr<HalvexVnfWriterObject> createWriter();
    static void removeWriter(int64_t id);
    static std::shared_ptr<HalvexVnfWriterObject> of(JNIEnv* env, jobject javaWriter);

    // Makes the block-mode SDK writer over the block-mode root and runs its init; 0 on success.
    int init(const std::shared_ptr<LibclientWriteContext>& context,
             const std::shared_ptr<HandleCtx>& handle);
    const std::shared_ptr<HalvexWriterVnfImpl>& sdkWriter() const { return writer; }
    // Clears the Java field and erases the entry; under the call mutex.
    void drop(JNIEnv* env);

  private:
    std::shared_ptr<HalvexWriterVnfImpl> writer;
};
