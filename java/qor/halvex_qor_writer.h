#pragma once

// The native side of "HalvexQorWriter": an object created for writing through HalvexCache.create.
// Each Java writer stands for one HalvexQorWriterObject in the binding's writer registry; its
// "nativeObjectPtr" holds the registry id. The natives hand one call each to the object-store
// writer backend, which completes it (some later, from its upload pool). The natives of one
// writer run one at a time, so a destroy waits for a native in progress; an unknown or erased id
// gives 23005. A writer destroyed without finalizeInternal is cleaned up, not finalized.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/vnf/jni_request.h"
#include "java/vnf/native_object.h"

class HalvexWriterQorImpl;
class HandleCtx;
class LibclientWriteContext;

class HalvexQorWriterClass : public NativeClass {
  public:
    HalvexQorWriterClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexQorWriterClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_write(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                          jobject data);
    static jobject JNICALL jni_flushMultipartUpload(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_directUpload(JNIEnv* env, jobject self, jobject request,
                                            jobject data);
    static jobject JNICALL jni_flush(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_finalize(JNIEnv* env, jobject self, jobject request);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexQorWriterObject : public NativeObject {
  public:
    HalvexQorWriterObject();
    // Cleans up a backend that was never finalized.
    ~HalvexQorWriterObject() override;

    // A new object entered in the writer registry (empty without a binding main object).
    static std::shared_ptr<HalvexQorWriterObject> createWriter();
    static void removeWriter(int64_t id);

    // Makes the object-store backend and initialises it; 0 on success.
    int init(const std::shared_ptr<LibclientWriteContext>& context,
             const std::shared_ptr<HandleCtx>& handle);
    const std::shared_ptr<HalvexWriterQorImpl>& backend() const { return writer; }

  private:
    std::shared_ptr<HalvexWriterQorImpl> writer;
};

// The request of HalvexCache.create: on the create call's reply it opens the writer's backend
// and answers a FileletCreateReply; when the backend cannot be opened, 24008 and the writer is
// dropped (its Java field cleared, its entry erased).
class JniQorOpenWriterRequest : public kestrun::jni::JniRequest {
  public:
    std::shared_ptr<HalvexQorWriterObject> writer;
    int32_t writeBufferSize = 1048576;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override;
};
