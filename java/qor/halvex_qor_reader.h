#pragma once

// The native side of "HalvexQorReader": an object opened for reading through HalvexCache.open.
// Each Java reader stands for one HalvexQorReaderObject in the binding's reader registry; its
// "nativeObjectPtr" holds the registry id. `read` fills the data buffer from index 0 and sets its
// limit to the bytes read; `destroy` closes the backend, clears the Java field and erases the
// entry. The natives of one reader run one at a time (a destroy waits for a running read); an
// unknown or erased id gives 23005.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "client/client_call_base.h"
#include "java/include/jni/native_class.h"
#include "java/vnf/jni_request.h"
#include "java/vnf/native_object.h"

class HalvexReaderQorImpl;
class HandleCtx;
class LibclientReadContext;
class BlockletReaderReadCall;

class HalvexQorReaderClass : public NativeClass {
  public:
    HalvexQorReaderClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexQorReaderClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_read(JNIEnv* env, jobject self, jobject request, jobject data);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexQorReaderObject : public NativeObject {
  public:
    HalvexQorReaderObject();
    ~HalvexQorReaderObject() override;

    // A new object entered in the reader registry (empty without a binding main object).
    static std::shared_ptr<HalvexQorReaderObject> createReader();
    static void removeReader(int64_t id);

    // Makes the object-store backend and initialises it; 0 on success.
    int init(const std::shared_ptr<LibclientReadContext>& context,
             const std::shared_ptr<HandleCtx>& handle);
    void read(const std::shared_ptr<BlockletReaderReadCall>& call);
    void close();
    bool isOpen() const { return reader != nullptr; }
    // The opened file's size, -1 before init.
    int64_t fileSize() const { return size; }

  private:
    std::shared_ptr<HalvexReaderQorImpl> reader;
    int64_t size = -1;
};

// The request of one read: on success the data buffer's limit becomes the bytes placed in it
// before the future completes.
class JniQorReadRequest : public kestrun::jni::JniRequest {
  public:
    int64_t placed = 0;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override {
        notifyReadSuccess(static_cast<uint64_t>(placed));
        return JniRequest::handleBufferDataResult(env, reply);
    }
};

// The request of HalvexCache.open: on the open call's reply it opens the reader's backend and
// answers a FileletOpenReply; when the backend cannot be opened, 24008 and the reader is dropped
// (its Java field cleared, its entry erased).
class JniQorOpenReaderRequest : public kestrun::jni::JniRequest {
  public:
    std::shared_ptr<HalvexQorReaderObject> reader;
    bool contextFlag = false;
    bool dataVerify = true;
    int32_t readBufferSize = 0;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override;
};
