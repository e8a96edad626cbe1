#pragma once

// The writer side that the binding's storage modes share (object store, S3, HDFS): the native
// writer object behind one Java writer, the body of its data-path natives and of "destroy", and
// the open request with the body of the "create" native that makes it. A mode gives only what is
// its own: its Java writer class, the root whose runtime runs the calls, the backend writer it
// makes, the call of its create and the code of a request without header.
//
// Every Java writer of every mode stands for one object in the binding's writer registry; its
// "nativeObjectPtr" holds the registry id. A native holds the registry's owner for its run and
// hands its call to the backend under the object's call mutex, so a destroy waits for a native
// in progress. An id that is unknown, erased, or names an object of another mode's class gives
// 23005. A writer destroyed without finalize is cleaned up, not finalized.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>

#include "java/qor/halvex_stream_reader.h"

class CacheWriteContext;
class HalvexWriterImpl;
class InodeInfo;
class LibclientWriteContext;

namespace kestrun::protocol::type {
class NssCacheFileletCreateRequestProto;
}  // namespace kestrun::protocol::type

class HalvexStreamWriterObject : public NativeObject {
  public:
    using Backend = std::shared_ptr<HalvexWriterImpl> (*)();

    HalvexStreamWriterObject(std::shared_ptr<NativeClass> cls, Backend makeBackend);
    // Cleans up a backend that was never finalized.
    ~HalvexStreamWriterObject() override;

    // Enters the object in the binding's writer registry; false without a binding main object.
    static bool enter(const std::shared_ptr<HalvexStreamWriterObject>& object);
    static void removeWriter(int64_t id);
    // The writer object of `cls` whose id the Java writer holds, or null.
    static std::shared_ptr<HalvexStreamWriterObject> find(JNIEnv* env, jobject self,
                                                          const NativeClass& cls);

    // Makes the mode's backend writer and initialises it; 0 on success.
    int init(const std::shared_ptr<LibclientWriteContext>& context,
             const std::shared_ptr<HandleCtx>& handle);
    const std::shared_ptr<HalvexWriterImpl>& backend() const { return writer; }

  private:
    Backend makeBackend;
    std::shared_ptr<HalvexWriterImpl> writer;
};

namespace kestrun::jni {

// What a mode gives the writer natives.
struct StreamWriterMode {
    std::shared_ptr<NativeClass> (*javaClass)(JNIEnv* env);
    NativeRuntime runtime;
    const char* notReadyText;
    int32_t noHeaderCode = kParseFailed;
    const char* noHeaderText = kParseFailedText;
};

// The data-path steps and the table each native's request holds.
enum class WriterStep { kWrite, kFlushMultipartUpload, kDirectUpload, kFlush, kFinalize };
enum class WriterTable { kCommon, kWriteCache };

// The body of one data-path native; `data` is needed by write and direct upload.
jobject streamWriterNative(JNIEnv* env, jobject self, jobject request, jobject data,
                           WriterStep step, WriterTable table, const StreamWriterMode& mode);
void streamWriterDestroy(JNIEnv* env, jobject self, const StreamWriterMode& mode);

// The request of a create: on the create call's reply it opens the writer's backend and answers a
// FileletCreateReply with the granted buffer size. An answer or request that no longer decodes
// ends with 23000, a backend that cannot be opened with 24008; either way the writer is dropped
// (its Java field cleared, its entry erased).
class JniStreamOpenWriterRequest : public JniRequest {
  public:
    std::shared_ptr<HalvexStreamWriterObject> writer;
    int32_t writeBufferSize = 1048576;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override;

  private:
    bool drop(JNIEnv* env, int32_t code, const std::string& message);
};

// The write context of a file the create `table` made: its status, the create's header, the
// buffer size the create asked for (the table's fifth int), and the table's storage class,
// checksum type and flush information.
std::shared_ptr<CacheWriteContext> createdWriteContext(
    const std::shared_ptr<InodeInfo>& inode, const ClientRequestBase::RequestHeaderPtr& header,
    kestrun::protocol::type::NssCacheFileletCreateRequestProto& table, int32_t bufferSize);

// The body of a "create" native.
jobject createStreamWriter(JNIEnv* env, jobject request, jobject javaWriter,
                           const StreamOpenMode& mode,
                           std::shared_ptr<HalvexStreamWriterObject> (*create)());

}  // namespace kestrun::jni
