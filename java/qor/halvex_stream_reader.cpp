#include "java/qor/halvex_stream_reader.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/halvex_reader_impl.h"
#include "client/libclient_read_context.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/generated/filelet_open_reply_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_logging.h"
#include "java/halvex/java_halvex_future.h"
#include "java/halvex/rovuradud_main.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/native_class.h"

namespace pt = kestrun::protocol::type;

namespace {

NativeObjectRegistry* streamReaderRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->readerRegistry : nullptr;
}

// A request that decodes as `Proto` but has no header gets the mode's own answer; everything
// else that createJniRequest refused keeps its code.
template <typename Proto>
void headerProblem(kestrun::jni::JniRequest& request, kestrun::jni::RequestProblem& problem,
                   int32_t code, const char* text) {
    StringPtr bytes = request.prepareRequest();
    if (bytes && !bytes->empty() && Proto::fromData(bytes)) problem = {code, text};
}

jobject failAndReturn(JNIEnv* env, const kestrun::jni::JniRequestPtr& request, const char* what) {
    KLOG(WARNING) << "Halvex stream reader native failed: " << what;
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (!request) return nullptr;
    request->fail(env, kestrun::jni::kParseFailed, what);
    return request->futureLocal(env);
}

}  // namespace

HalvexStreamReaderObject::HalvexStreamReaderObject(std::shared_ptr<NativeClass> cls,
                                                   Backend make)
    : NativeObject(std::move(cls)), makeBackend(make) {}

HalvexStreamReaderObject::~HalvexStreamReaderObject() { close(); }

bool HalvexStreamReaderObject::enter(const std::shared_ptr<HalvexStreamReaderObject>& object) {
    NativeObjectRegistry* registry = streamReaderRegistry();
    if (registry == nullptr || !object) return false;
    // Entered as the shared base, so that any reader found by id converts back safely.
    object->setId(registry->put(std::static_pointer_cast<NativeObject>(object)));
    return true;
}

void HalvexStreamReaderObject::removeReader(int64_t id) {
    if (NativeObjectRegistry* registry = streamReaderRegistry()) registry->erase(id);
}

std::shared_ptr<HalvexStreamReaderObject> HalvexStreamReaderObject::find(JNIEnv* env,
                                                                         jobject self,
                                                                         const NativeClass& cls) {
    auto found = NativeObject::find<NativeObject>(env, self, cls, streamReaderRegistry());
    auto reader = std::dynamic_pointer_cast<HalvexStreamReaderObject>(found);
    // A reader of another mode's class is not this Java reader's object.
    if (!reader || reader->getJavaClass().get() != &cls) return nullptr;
    return reader;
}

int HalvexStreamReaderObject::init(const std::shared_ptr<LibclientReadContext>& context,
                                   const std::shared_ptr<HandleCtx>& handle) {
    reader = makeBackend ? makeBackend() : nullptr;
    if (!reader) {
        if (handle) handle->message = std::make_shared<std::string>("the mode is not started");
        return -1;
    }
    size = context && context->inode ? context->inode->size : -1;
    return reader->init(context, handle);
}

void HalvexStreamReaderObject::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    if (call->randomRead) {
        reader->randomRead(call);
    } else {
        reader->read(call);
    }
}

void HalvexStreamReaderObject::close() {
    if (!reader) return;
    reader->close();
    reader.reset();
}

namespace kestrun::jni {

namespace {

// The request of one read: on success the data buffer's limit becomes the bytes placed in it
// before the future completes.
class JniStreamReadRequest : public JniRequest {
  public:
    int64_t placed = 0;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override {
        notifyReadSuccess(static_cast<uint64_t>(placed));
        return JniRequest::handleBufferDataResult(env, reply);
    }
};

}  // namespace

jobject streamReaderRead(JNIEnv* env, jobject self, jobject request, jobject data,
                         const StreamReaderMode& mode) {
    std::shared_ptr<JniStreamReadRequest> jniRequest;
    try {
        std::shared_ptr<NativeClass> cls = mode.javaClass(env);
        jniRequest = std::make_shared<JniStreamReadRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        std::shared_ptr<LibclientMain> main = mode.runtime.get();
        if (!main) {
            jniRequest->fail(env, kNotReady, mode.runtime.missingText);
            return jniRequest->futureLocal(env);
        }
        RequestProblem problem;
        std::shared_ptr<pt::CltReaderRequestProto> table;
        createJniRequest<pt::CltReaderRequestProto>(env, request, nullptr, problem, &table,
                                                    jniRequest);
        if (problem.code != 0) {
            headerProblem<pt::CltReaderRequestProto>(*jniRequest, problem, mode.noHeaderCode,
                                                     mode.noHeaderText);
        }
        if (problem.code == 0 && data == nullptr) problem = {kNotReady, "the buffer is null"};
        // The registry's owner is held for the whole read, under the object's call mutex.
        auto object = HalvexStreamReaderObject::find(env, self, *cls);
        if (problem.code == 0 && !object) problem = {kNotReady, mode.notReadyText};
        if (problem.code == 0 && !jniRequest->wrapData(env, data)) {
            problem = {kParseFailed, "the buffer is not a direct buffer"};
        }
        if (problem.code == 0 &&
            (table->getLength() < 0 || table->getLength() > jniRequest->dataCapacity())) {
            problem = {kParseFailed, "Buf capacity " + std::to_string(jniRequest->dataCapacity()) +
                                         ", length " + std::to_string(table->getLength())};
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        std::lock_guard<std::mutex> guard(object->callMutex());
        if (!object->isOpen()) {
            jniRequest->fail(env, kNotReady, mode.notReadyText);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<BlockletReaderReadCall>(
            main, std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->offset = table->getOffset();
        call->length = table->getLength();
        call->readerFlag = table->getBypassCache();
        call->randomRead = table->getRandomRead();
        call->settings = ObjectStoreRequestSettings::fromHeader(jniRequest->_requestHeader);
        // A range past the end of the file places only the bytes up to the end.
        const int64_t size = object->fileSize();
        jniRequest->placed = size >= 0
                                 ? std::max<int64_t>(0, std::min(call->length, size - call->offset))
                                 : call->length;
        char* destination = nullptr;
        jniRequest->getReadBuffer(destination);
        call->destination = destination;
        object->read(call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return failAndReturn(env, jniRequest, e.what());
    } catch (...) {
        return failAndReturn(env, jniRequest, "unexpected failure");
    }
}

void streamReaderDestroy(JNIEnv* env, jobject self, const StreamReaderMode& mode) {
    try {
        KVLOG(99) << "Halvex blocklet reader destroy";
        std::shared_ptr<NativeClass> cls = mode.javaClass(env);
        auto object = HalvexStreamReaderObject::find(env, self, *cls);
        if (!object) return;
        std::lock_guard<std::mutex> guard(object->callMutex());
        object->close();
        object->clearHandle(env);
        HalvexStreamReaderObject::removeReader(object->id());
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Halvex reader destroy failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

bool JniStreamOpenReaderRequest::drop(JNIEnv* env, int32_t code, const std::string& message) {
    const bool ok = handleCallError(env, code, std::make_shared<std::string>(message));
    std::lock_guard<std::mutex> guard(reader->callMutex());
    reader->close();
    reader->clearHandle(env);
    HalvexStreamReaderObject::removeReader(reader->id());
    return ok;
}

bool JniStreamOpenReaderRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& reply) {
    _data = reply;
    _errorCode = 0;
    if (!reader) return JniRequest::handleBufferDataResult(env, reply);
    auto status = reply ? pt::FileletStatusProto::fromData(reply) : nullptr;
    auto inode = status ? InodeInfo::convertFrom(status) : nullptr;
    if (!inode) return drop(env, kParseFailed, "the open answered no file status");
    // The read context runs over the binding's runtime, whichever mode opened the file.
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    auto runtime = main ? main->getLibclientMain() : nullptr;
    auto context = std::make_shared<CacheReadContext>(runtime, inode->fileName, inode,
                                                      _requestHeader, contextFlag, readBufferSize);
    context->dataVerify = dataVerify;
    auto handle = std::make_shared<HandleCtx>();
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(reader->callMutex());
        rc = reader->init(context, handle);
    }
    if (rc != 0) {
        return drop(env, kStreamOpenFailed,
                    handle->message && !handle->message->empty() ? *handle->message
                                                                 : "the reader could not be opened");
    }
    KVLOG(99) << "Return read buffer size " << context->readBufferSize;
    auto answer = std::make_shared<pt::FileletOpenReplyProto>();
    answer->setStatusData(reply);
    answer->setBufferSize(context->readBufferSize);
    // The store's id of the open's status request, for the caller to quote; absent when the
    // namespace service answered the open.
    answer->setAttrText2(getBackendRequestId());
    auto buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, answer->encode(), env);
    return _future && _future->handleResult(env, buffer ? buffer->getJavaObject() : nullptr);
}

jobject openStreamReader(JNIEnv* env, jobject request, jobject javaReader,
                         const StreamOpenMode& mode,
                         std::shared_ptr<HalvexStreamReaderObject> (*create)()) {
    std::shared_ptr<JniStreamOpenReaderRequest> open;
    try {
        open = std::make_shared<JniStreamOpenReaderRequest>();
        if (!open->makeFuture(env)) return nullptr;
        std::shared_ptr<LibclientMain> main = mode.runtime.get();
        if (!main) {
            open->fail(env, kNotReady, mode.runtime.missingText);
            return open->futureLocal(env);
        }
        RequestProblem problem;
        std::shared_ptr<pt::NssCacheFileletOpenRequestProto> table;
        createJniRequest<pt::NssCacheFileletOpenRequestProto>(env, request, nullptr, problem,
                                                              &table, open);
        if (problem.code != 0) {
            open->fail(env, mode.noHeaderCode, mode.noHeaderText);
            return open->futureLocal(env);
        }
        if (mode.contextFlagInThird) {
            open->contextFlag = table->getAttrFlag3();
        } else {
            open->contextFlag = table->getAttrFlag2();
            open->dataVerify = table->getAttrFlag3();
        }
        open->readBufferSize = table->getAttrInt4();
        auto reader = create();
        if (!reader) {
            open->fail(env, kNotReady, mode.runtime.missingText);
            return open->futureLocal(env);
        }
        // Held by the request from here on, so that a failure below erases it again.
        open->reader = reader;
        auto call = mode.makeCall(main, std::static_pointer_cast<ClientRequestBase>(open));
        // The Java reader holds the registry id from here on.
        if (javaReader == nullptr || !reader->persist(env, env->NewLocalRef(javaReader))) {
            HalvexStreamReaderObject::removeReader(reader->id());
            open->reader.reset();
            open->fail(env, kAllocateFailed, kAllocateFailedText);
            return open->futureLocal(env);
        }
        call->execute();
        return open->futureLocal(env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Halvex open failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!open) return nullptr;
        if (open->reader) {
            open->reader->clearHandle(env);
            HalvexStreamReaderObject::removeReader(open->reader->id());
        }
        open->fail(env, kParseFailed, e.what());
        return open->futureLocal(env);
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!open) return nullptr;
        open->fail(env, kParseFailed, "unexpected failure");
        return open->futureLocal(env);
    }
}

}  // namespace kestrun::jni
