#pragma once

// The reader side that the binding's storage modes share (object store, S3, HDFS): the native
// reader object behind one Java reader, the bodies of its "read" and "destroy" natives, and the
// open request with the body of the "open" native that makes it. A mode gives only what is its
// own: its Java reader class, the root whose runtime runs the calls, the backend reader it makes,
// the call of its open and the code of a request without header.
//
// Every Java reader of every mode stands for one object in the binding's reader registry; its
// "nativeObjectPtr" holds the registry id. A native holds the registry's owner for its whole run
// and runs under the object's call mutex, so a destroy waits for a running read. An id that is
// unknown, erased, or names an object of another mode's class gives 23005. No C++ exception
// leaves a native; every future completes exactly once.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/client_call_base.h"
#include "java/qor/native_runtime.h"
#include "java/vnf/jni_request.h"
#include "java/vnf/native_object.h"

class HalvexReaderImpl;
class HandleCtx;
class LibclientReadContext;
class BlockletReaderReadCall;
class NativeClass;

class HalvexStreamReaderObject : public NativeObject {
  public:
    using Backend = std::shared_ptr<HalvexReaderImpl> (*)();

    HalvexStreamReaderObject(std::shared_ptr<NativeClass> cls, Backend makeBackend);
    ~HalvexStreamReaderObject() override;

    // Enters the object in the binding's reader registry; false without a binding main object.
    static bool enter(const std::shared_ptr<HalvexStreamReaderObject>& object);
    static void removeReader(int64_t id);
    // The reader object of `cls` whose id the Java reader holds, or null.
    static std::shared_ptr<HalvexStreamReaderObject> find(JNIEnv* env, jobject self,
                                                          const NativeClass& cls);

    // Makes the mode's backend reader and initialises it; 0 on success.
    int init(const std::shared_ptr<LibclientReadContext>& context,
             const std::shared_ptr<HandleCtx>& handle);
    void read(const std::shared_ptr<BlockletReaderReadCall>& call);
    void close();
    bool isOpen() const { return reader != nullptr; }
    // The opened file's size, -1 before init.
    int64_t fileSize() const { return size; }

  private:
    Backend makeBackend;
    std::shared_ptr<HalvexReaderImpl> reader;
    int64_t size = -1;
};

namespace kestrun::jni {

inline constexpr int32_t kHeaderMissing = 25030;
inline constexpr const char* kHeaderMissingText = "Client RequestHeader is null";
inline constexpr int32_t kAllocateFailed = 22000;
inline constexpr const char* kAllocateFailedText = "Allocate HalvexReadBuffer error";
inline constexpr int32_t kStreamOpenFailed = 24008;

// What a mode gives the reader natives.
struct StreamReaderMode {
    // The Java reader class (its "nativeObjectPtr" field).
    std::shared_ptr<NativeClass> (*javaClass)(JNIEnv* env);
    // The mode root's runtime, which runs the read calls.
    NativeRuntime runtime;
    // 23005's text for a Java reader without a usable native object.
    const char* notReadyText;
    // The answer to a read request that decodes but carries no header.
    int32_t noHeaderCode = kParseFailed;
    const char* noHeaderText = kParseFailedText;
};

jobject streamReaderRead(JNIEnv* env, jobject self, jobject request, jobject data,
                         const StreamReaderMode& mode);
void streamReaderDestroy(JNIEnv* env, jobject self, const StreamReaderMode& mode);

// The request of an open: on the open call's reply it opens the reader's backend and answers a
// FileletOpenReply (the granted buffer size, and in field 8 the backend's request id when the
// store answered the open). An answer that does not decode ends with 23000, a backend that
// cannot be opened with 24008; either way the reader is dropped (its Java field cleared, its
// entry erased).
class JniStreamOpenReaderRequest : public JniRequest {
  public:
    std::shared_ptr<HalvexStreamReaderObject> reader;
    bool contextFlag = true;
    bool dataVerify = true;
    int32_t readBufferSize = 0;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override;

  private:
    bool drop(JNIEnv* env, int32_t code, const std::string& message);
};

// What a mode gives the open and create natives.
struct StreamOpenMode {
    NativeRuntime runtime;
    // The open or create call over the runtime, its method id set.
    std::shared_ptr<ClientCallBase> (*makeCall)(const std::shared_ptr<LibclientMain>& main,
                                                const std::shared_ptr<ClientRequestBase>& request);
    // The answer to a request without header (or one that does not decode).
    int32_t noHeaderCode = kParseFailed;
    const char* noHeaderText = kParseFailedText;
    // Where an open request keeps the read context's flag: the object store's second flag
    // (its third one then says whether data is verified), or the third flag (S3 and HDFS).
    bool contextFlagInThird = false;
};

// The body of an "open" native: the reader made by `create` is entered and bound to the Java
// reader before the call runs; a refused request or binding drops it again.
jobject openStreamReader(JNIEnv* env, jobject request, jobject javaReader,
                         const StreamOpenMode& mode,
                         std::shared_ptr<HalvexStreamReaderObject> (*create)());

}  // namespace kestrun::jni
