/*
 * Implements the writer object that every storage mode shares and the bodies of its natives. A
 * create goes through createStreamWriter, which keeps only the requested buffer size and hands an
 * entered writer object to openStreamObject. When the create call replies, handleBufferDataResult
 * decodes the create request again, builds a CacheWriteContext with createdWriteContext,
 * initialises the backend under the call mutex and answers a FileletCreateReply. After that,
 * streamWriterNative finds the object, checks the request and sends each step to the matching
 * backend call under the same mutex; streamWriterDestroy retires the object, and a failed create
 * retires it too.
 */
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
#include "java/qor/halvex_stream_open.h"
#include "java/vnf/stream_native_common.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/halvex_writer_impl.h"

namespace pt = kestrun::protocol::type;

using kestrun::jni::bindingWriterRegistry;

HalvexStreamWriterObject::HalvexStreamWriterObject(std::shared_ptr<NativeClass> cls,
                                                   Backend make)
    : NativeObject(std::move(cls)), makeBackend(make) {}

// Lets a backend that was made clean up when the last owner goes; a writer never initialised has
// nothing to clean.
HalvexStreamWriterObject::~HalvexStreamWriterObject() {
    if (writer) writer->cleanUp();
}

bool HalvexStreamWriterObject::enter(const std::shared_ptr<HalvexStreamWriterObject>& object) {
    NativeObjectRegistry* registry = bindingWriterRegistry();
    // With no writer registry nothing is entered, so createWriter answers empty.
    if (registry == nullptr || !object) return false;
    // Entered as the shared base, so that any writer found by id converts back safely.
    object->setId(registry->put(std::static_pointer_cast<NativeObject>(object)));
    return true;
}

void HalvexStreamWriterObject::removeWriter(int64_t id) {
    if (NativeObjectRegistry* registry = bindingWriterRegistry()) registry->erase(id);
}

std::shared_ptr<HalvexStreamWriterObject> HalvexStreamWriterObject::find(JNIEnv* env,
                                                                         jobject self,
                                                                         const NativeClass& cls) {
    auto found = NativeObject::find<NativeObject>(env, self, cls, bindingWriterRegistry());
    auto writer = std::dynamic_pointer_cast<HalvexStreamWriterObject>(found);
    // Only a writer of the caller's own Java class counts, so another mode's writer id gives null.
    if (!writer || writer->getJavaClass().get() != &cls) return nullptr;
    return writer;
}

// Unlike the reader, no file size is kept; a missing factory fails with a message that
// initStreamBackend returns.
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
        // Only writes and direct uploads carry a data buffer; the flushes and finalize pass null
        // data, so the data check is off for them.
        const bool needsData = step == WriterStep::kWrite || step == WriterStep::kDirectUpload;
        const StreamNativeChecks checks{mode.runtime, mode.notReadyText, needsData,
                                        mode.noHeaderCode, mode.noHeaderText};
        auto find = [&] { return HalvexStreamWriterObject::find(env, self, *cls); };
        RequestProblem problem;
        std::shared_ptr<HalvexStreamWriterObject> object;
        std::shared_ptr<LibclientMain> main;
        // writeDirect decodes its request as a CltWriteCacheRequestProto, and every other step as
        // a CommonJRequestProto; the decoded table is not needed here, so none is returned.
        if (tableKind == WriterTable::kWriteCache) {
            main = checkStreamNative<pt::CltWriteCacheRequestProto>(
                env, request, data, checks, jniRequest, nullptr, find, object, problem);
        } else {
            main = checkStreamNative<pt::CommonJRequestProto>(env, request, data, checks,
                                                              jniRequest, nullptr, find, object,
                                                              problem);
        }
        // No runtime and no problem means there is no future, so Java gets null.
        if (!main && problem.code == 0) return nullptr;
        if (problem.code != 0) return failStreamCheck(env, jniRequest, problem);
        // The call mutex serialises steps on one writer and makes destroy wait for a running step.
        std::lock_guard<std::mutex> guard(object->callMutex());
        const std::shared_ptr<HalvexWriterImpl>& backend = object->backend();
        // An empty backend means the create's reply never initialised this writer.
        if (!backend) {
            jniRequest->fail(env, kNotReady, mode.notReadyText);
            return jniRequest->futureLocal(env);
        }
        auto base = std::static_pointer_cast<ClientRequestBase>(jniRequest);
        // Each step builds its own call type over the same request; finalize maps to the backend's
        // close.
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
        // Any exception completes the future with a failure instead of leaving the native.
        return failStreamNative(env, jniRequest, "Halvex stream writer native failed", e.what());
    } catch (...) {
        return failStreamNative(env, jniRequest, "Halvex stream writer native failed",
                                "unexpected failure");
    }
}

void streamWriterDestroy(JNIEnv* env, jobject self, const StreamWriterMode& mode) {
    guardStreamDestroy(env, "Halvex writer destroy failed", [&] {
        KVLOG(99) << "Halvex blocklet writer destroy";
        std::shared_ptr<NativeClass> cls = mode.javaClass(env);
        auto object = HalvexStreamWriterObject::find(env, self, *cls);
        if (object) retireStreamObject(env, *object, &HalvexStreamWriterObject::removeWriter);
    });
}

bool JniStreamOpenWriterRequest::drop(JNIEnv* env, int32_t code, const std::string& message) {
    // The error is reported before the writer is retired, so the caller hears of the failure even
    // as the Java field is cleared.
    const bool ok = handleCallError(env, code, std::make_shared<std::string>(message));
    retireStreamObject(env, *writer, &HalvexStreamWriterObject::removeWriter);
    return ok;
}

// Builds the write context from the created file's inode and the create request's storage class,
// checksum type and flush info; the buffer size is the one the request asked for.
std::shared_ptr<CacheWriteContext> createdWriteContext(
    const std::shared_ptr<InodeInfo>& inode, const ClientRequestBase::RequestHeaderPtr& header,
    pt::NssCacheFileletCreateRequestProto& table, int32_t bufferSize) {
    auto context = std::make_shared<CacheWriteContext>(inode->fileName, header);
    context->inode = inode;
    context->bufferSize = bufferSize;
    context->storageClass = static_cast<int32_t>(table.getStorageClass());
    context->checksum = table.getChecksumType();
    context->flushInfo = table.getFlushInfo();
    return context;
}

bool JniStreamOpenWriterRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& reply) {
    _data = reply;
    _errorCode = 0;
    if (!writer) return JniRequest::handleBufferDataResult(env, reply);
    auto status = reply ? pt::FileletStatusProto::fromData(reply) : nullptr;
    auto inode = status ? InodeInfo::convertFrom(status) : nullptr;
    // The create request is decoded again from prepareRequest(), since only the buffer size was
    // kept when the writer was created.
    auto table = pt::NssCacheFileletCreateRequestProto::fromData(prepareRequest());
    // A missing or undecodable status, or a request that no longer decodes, drops the writer with
    // kParseFailed.
    if (!inode || !table) return drop(env, kParseFailed, "the create answered no file status");
    auto context = createdWriteContext(inode, _requestHeader, *table, writeBufferSize);
    if (auto failed = initStreamBackend(*writer, context, "the writer could not be opened")) {
        return drop(env, kStreamOpenFailed, *failed);
    }
    // The buffer size is read back from the context after init.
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
    return openStreamObject<pt::NssCacheFileletCreateRequestProto>(
        env, request, javaWriter, mode, create, &JniStreamOpenWriterRequest::writer,
        &HalvexStreamWriterObject::removeWriter,
        [](JniStreamOpenWriterRequest& open, pt::NssCacheFileletCreateRequestProto& table) {
            // The requested write buffer size comes from the fifth int attribute; nothing else is
            // taken at create time.
            open.writeBufferSize = table.getAttrInt5();
        },
        "Halvex create failed");
}

}  // namespace kestrun::jni
