#include "java/qor/halvex_stream_writer.h"

#include <exception>
#include <mutex>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "common/generated/clt_write_cache_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/generated/filelet_create_reply_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_logging.h"
#include "java/halvex/java_halvex_future.h"
#include "java/halvex/rovuradud_main.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/native_class.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/halvex_writer_impl.h"

namespace pt = kestrun::protocol::type;

namespace {

NativeObjectRegistry* streamWriterRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->writerRegistry : nullptr;
}

// Decodes the native's table; a table that decodes without a header gets the mode's answer.
template <typename Proto>
void takeWriterRequest(JNIEnv* env, jobject request, kestrun::jni::RequestProblem& problem,
                       const kestrun::jni::JniRequestPtr& made,
                       const kestrun::jni::StreamWriterMode& mode) {
    kestrun::jni::createJniRequest<Proto>(env, request, nullptr, problem, nullptr, made);
    if (problem.code == 0) return;
    StringPtr bytes = made->prepareRequest();
    if (bytes && !bytes->empty() && Proto::fromData(bytes)) {
        problem = {mode.noHeaderCode, mode.noHeaderText};
    }
}

jobject writerFailed(JNIEnv* env, const kestrun::jni::JniRequestPtr& request, const char* what) {
    KLOG(WARNING) << "Halvex stream writer native failed: " << what;
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (!request) return nullptr;
    request->fail(env, kestrun::jni::kParseFailed, what);
    return request->futureLocal(env);
}

}  // namespace

HalvexStreamWriterObject::HalvexStreamWriterObject(std::shared_ptr<NativeClass> cls,
                                                   Backend make)
    : NativeObject(std::move(cls)), makeBackend(make) {}

HalvexStreamWriterObject::~HalvexStreamWriterObject() {
    if (writer) writer->cleanUp();
}

bool HalvexStreamWriterObject::enter(const std::shared_ptr<HalvexStreamWriterObject>& object) {
    NativeObjectRegistry* registry = streamWriterRegistry();
    if (registry == nullptr || !object) return false;
    // Entered as the shared base, so that any writer found by id converts back safely.
    object->setId(registry->put(std::static_pointer_cast<NativeObject>(object)));
    return true;
}

void HalvexStreamWriterObject::removeWriter(int64_t id) {
    if (NativeObjectRegistry* registry = streamWriterRegistry()) registry->erase(id);
}

std::shared_ptr<HalvexStreamWriterObject> HalvexStreamWriterObject::find(JNIEnv* env,
                                                                         jobject self,
                                                                         const NativeClass& cls) {
    auto found = NativeObject::find<NativeObject>(env, self, cls, streamWriterRegistry());
    auto writer = std::dynamic_pointer_cast<HalvexStreamWriterObject>(found);
    if (!writer || writer->getJavaClass().get() != &cls) return nullptr;
    return writer;
}

int HalvexStreamWriterObject::init(const std::shared_ptr<LibclientWriteContext>& context,
                                   const std::shared_ptr<HandleCtx>& handle) {
    writer = makeBackend ? makeBackend() : nullptr;
    if (!writer) {
        if (handle) handle->message = std::make_shared<std::string>("the mode is not started");
        return -1;
    }
    return writer->init(context, handle);
}

namespace kestrun::jni {

jobject streamWriterNative(JNIEnv* env, jobject self, jobject request, jobject data,
                           WriterStep step, WriterTable tableKind, const StreamWriterMode& mode) {
    JniRequestPtr jniRequest;
    try {
        std::shared_ptr<NativeClass> cls = mode.javaClass(env);
        jniRequest = std::make_shared<JniRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        std::shared_ptr<LibclientMain> main = mode.runtime.get();
        if (!main) {
            jniRequest->fail(env, kNotReady, mode.runtime.missingText);
            return jniRequest->futureLocal(env);
        }
        const bool needsData = step == WriterStep::kWrite || step == WriterStep::kDirectUpload;
        RequestProblem problem;
        if (tableKind == WriterTable::kWriteCache) {
            takeWriterRequest<pt::CltWriteCacheRequestProto>(env, request, problem, jniRequest, mode);
        } else {
            takeWriterRequest<pt::CommonJRequestProto>(env, request, problem, jniRequest, mode);
        }
        if (problem.code == 0 && needsData && data == nullptr) {
            problem = {kNotReady, "the buffer is null"};
        }
        auto object = HalvexStreamWriterObject::find(env, self, *cls);
        if (problem.code == 0 && !object) problem = {kNotReady, mode.notReadyText};
        if (problem.code == 0 && needsData && !jniRequest->wrapData(env, data)) {
            problem = {kParseFailed, "the buffer is not a direct buffer"};
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        std::lock_guard<std::mutex> guard(object->callMutex());
        const std::shared_ptr<HalvexWriterImpl>& backend = object->backend();
        if (!backend) {
            jniRequest->fail(env, kNotReady, mode.notReadyText);
            return jniRequest->futureLocal(env);
        }
        auto base = std::static_pointer_cast<ClientRequestBase>(jniRequest);
        switch (step) {
            case WriterStep::kWrite:
                backend->write(std::make_shared<BlockletWriterWriteCall>(main, base));
                break;
            case WriterStep::kFlushMultipartUpload:
                backend->flushMultipartUpload(std::make_shared<BlockletWriterWriteCall>(main, base));
                break;
            case WriterStep::kDirectUpload:
                backend->directUpload(std::make_shared<BlockletWriterWriteCall>(main, base));
                break;
            case WriterStep::kFlush:
                backend->flush(std::make_shared<BlockletWriterFlushCall>(main, base));
                break;
            case WriterStep::kFinalize:
                backend->close(std::make_shared<BlockletWriterFinalizeCall>(main, base));
                break;
        }
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return writerFailed(env, jniRequest, e.what());
    } catch (...) {
        return writerFailed(env, jniRequest, "unexpected failure");
    }
}

void streamWriterDestroy(JNIEnv* env, jobject self, const StreamWriterMode& mode) {
    try {
        KVLOG(99) << "Halvex blocklet writer destroy";
        std::shared_ptr<NativeClass> cls = mode.javaClass(env);
        auto object = HalvexStreamWriterObject::find(env, self, *cls);
        if (!object) return;
        std::lock_guard<std::mutex> guard(object->callMutex());
        object->clearHandle(env);
        HalvexStreamWriterObject::removeWriter(object->id());
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Halvex writer destroy failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

bool JniStreamOpenWriterRequest::drop(JNIEnv* env, int32_t code, const std::string& message) {
    const bool ok = handleCallError(env, code, std::make_shared<std::string>(message));
    std::lock_guard<std::mutex> guard(writer->callMutex());
    writer->clearHandle(env);
    HalvexStreamWriterObject::removeWriter(writer->id());
    return ok;
}

bool JniStreamOpenWriterRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& reply) {
    _data = reply;
    _errorCode = 0;
    if (!writer) return JniRequest::handleBufferDataResult(env, reply);
    auto status = reply ? pt::FileletStatusProto::fromData(reply) : nullptr;
    auto inode = status ? InodeInfo::convertFrom(status) : nullptr;
    auto table = pt::NssCacheFileletCreateRequestProto::fromData(prepareRequest());
    if (!inode || !table) return drop(env, kParseFailed, "the create answered no file status");
    auto context = std::make_shared<CacheWriteContext>(inode->fileName, _requestHeader);
    context->inode = inode;
    context->bufferSize = writeBufferSize;
    context->storageClass = static_cast<int32_t>(table->getStorageClass());
    context->checksum = table->getChecksumType();
    context->flushInfo = table->getFlushInfo();
    auto handle = std::make_shared<HandleCtx>();
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(writer->callMutex());
        rc = writer->init(context, handle);
    }
    if (rc != 0) {
        return drop(env, kStreamOpenFailed,
                    handle->message && !handle->message->empty() ? *handle->message
                                                                 : "the writer could not be opened");
    }
    KVLOG(99) << "Return write buffer size " << context->bufferSize;
    auto answer = std::make_shared<pt::FileletCreateReplyProto>();
    answer->setStatusData(reply);
    answer->setBufferSize(context->bufferSize);
    auto buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, answer->encode(), env);
    return _future && _future->handleResult(env, buffer ? buffer->getJavaObject() : nullptr);
}

jobject createStreamWriter(JNIEnv* env, jobject request, jobject javaWriter,
                           const StreamOpenMode& mode,
                           std::shared_ptr<HalvexStreamWriterObject> (*create)()) {
    std::shared_ptr<JniStreamOpenWriterRequest> open;
    try {
        open = std::make_shared<JniStreamOpenWriterRequest>();
        if (!open->makeFuture(env)) return nullptr;
        std::shared_ptr<LibclientMain> main = mode.runtime.get();
        if (!main) {
            open->fail(env, kNotReady, mode.runtime.missingText);
            return open->futureLocal(env);
        }
        RequestProblem problem;
        std::shared_ptr<pt::NssCacheFileletCreateRequestProto> table;
        createJniRequest<pt::NssCacheFileletCreateRequestProto>(env, request, nullptr, problem,
                                                                &table, open);
        if (problem.code != 0) {
            open->fail(env, mode.noHeaderCode, mode.noHeaderText);
            return open->futureLocal(env);
        }
        open->writeBufferSize = table->getAttrInt5();
        auto writer = create();
        if (!writer) {
            open->fail(env, kNotReady, mode.runtime.missingText);
            return open->futureLocal(env);
        }
        // Held by the request from here on, so that a failure below erases it again.
        open->writer = writer;
        auto call = mode.makeCall(main, std::static_pointer_cast<ClientRequestBase>(open));
        // The Java writer holds the registry id from here on.
        if (javaWriter == nullptr || !writer->persist(env, env->NewLocalRef(javaWriter))) {
            HalvexStreamWriterObject::removeWriter(writer->id());
            open->writer.reset();
            open->fail(env, kAllocateFailed, kAllocateFailedText);
            return open->futureLocal(env);
        }
        call->execute();
        return open->futureLocal(env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Halvex create failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!open) return nullptr;
        if (open->writer) {
            open->writer->clearHandle(env);
            HalvexStreamWriterObject::removeWriter(open->writer->id());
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
