#include "java/qor/halvex_qor_writer.h"

#include <exception>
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
#include "java/halvex/rovuradud_jni_state.h"
#include "java/halvex/rovuradud_main.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/jni/jni_ref_policy.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/halvex_writer_qor_impl.h"
#include "modes/qor/lib_qor_main.h"

namespace pt = kestrun::protocol::type;
using kestrun::jni::JniRequest;

namespace {

[[maybe_unused]] const int kWriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorWriterClass>();

constexpr int32_t kCreateBackendFailed = 24008;
constexpr const char* kWriterNotReady =
    "Native object HalvexQorWriterObject is not initialized properly";

NativeObjectRegistry* writerRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->writerRegistry : nullptr;
}

enum class Data { kNone, kNeeded };

// The one body of the writer natives: decode, find the writer under its lock, hand the call over.
template <typename Proto, typename Call, typename Op>
jobject runWriterNative(JNIEnv* env, jobject self, jobject request, jobject data, Data use,
                        Op op) {
    std::shared_ptr<JniRequest> jniRequest;
    try {
        auto& cls = HalvexQorWriterClass::theClass(env);
        jniRequest = std::make_shared<JniRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
        if (!root) {
            jniRequest->fail(env, kestrun::jni::kNotReady, "HalvexCache is not initialized");
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        kestrun::jni::createJniRequest<Proto>(env, request, nullptr, problem, nullptr, jniRequest);
        if (problem.code == 0 && use == Data::kNeeded && data == nullptr) {
            problem = {kestrun::jni::kNotReady, "the buffer is null"};
        }
        auto object = NativeObject::find<HalvexQorWriterObject>(env, self, *cls, writerRegistry());
        if (problem.code == 0 && !object) problem = {kestrun::jni::kNotReady, kWriterNotReady};
        if (problem.code == 0 && use == Data::kNeeded && !jniRequest->wrapData(env, data)) {
            problem = {kestrun::jni::kParseFailed, "the buffer is not a direct buffer"};
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        std::lock_guard<std::mutex> guard(object->callMutex());
        if (!object->backend()) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kWriterNotReady);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<Call>(root->getLibclientMain(),
                                           std::static_pointer_cast<ClientRequestBase>(jniRequest));
        op(*object->backend(), call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexQorWriter native failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!jniRequest) return nullptr;
        jniRequest->fail(env, kestrun::jni::kParseFailed, e.what());
        return jniRequest->futureLocal(env);
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!jniRequest) return nullptr;
        jniRequest->fail(env, kestrun::jni::kParseFailed, "unexpected failure");
        return jniRequest->futureLocal(env);
    }
}

}  // namespace

HalvexQorWriterClass::HalvexQorWriterClass() : NativeClass("com/quessaro/halvex/HalvexQorWriter") {}

std::shared_ptr<HalvexQorWriterClass>& HalvexQorWriterClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexQorWriterClass>(env);
}

bool HalvexQorWriterClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    const char* future = "com/quessaro/halvex/HalvexFuture";
    const char* buffer = "java/nio/ByteBuffer";
    addNativeMethod("writeInternal", reinterpret_cast<void*>(&jni_write), future, buffer, buffer,
                    nullptr);
    addNativeMethod("writeDirect", reinterpret_cast<void*>(&jni_writeCache), future, buffer,
                    buffer, nullptr);
    addNativeMethod("flushMultipartUploadInternal",
                    reinterpret_cast<void*>(&jni_flushMultipartUpload), future, buffer, nullptr);
    addNativeMethod("directUpload", reinterpret_cast<void*>(&jni_directUpload), future, buffer,
                    buffer, nullptr);
    addNativeMethod("flushInternal", reinterpret_cast<void*>(&jni_flush), future, buffer, nullptr);
    addNativeMethod("finalizeInternal", reinterpret_cast<void*>(&jni_finalize), future, buffer,
                    nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexQorWriterObject::HalvexQorWriterObject() : NativeObject(HalvexQorWriterClass::theClass(nullptr)) {}

HalvexQorWriterObject::~HalvexQorWriterObject() {
    if (writer) writer->cleanUp();
}

std::shared_ptr<HalvexQorWriterObject> HalvexQorWriterObject::createWriter() {
    NativeObjectRegistry* registry = writerRegistry();
    if (registry == nullptr) return nullptr;
    auto object = std::make_shared<HalvexQorWriterObject>();
    object->setId(registry->put(object));
    return object;
}

void HalvexQorWriterObject::removeWriter(int64_t id) {
    if (NativeObjectRegistry* registry = writerRegistry()) registry->erase(id);
}

int HalvexQorWriterObject::init(const std::shared_ptr<LibclientWriteContext>& context,
                                const std::shared_ptr<HandleCtx>& handle) {
    writer = std::make_shared<HalvexWriterQorImpl>(currentGlobalLibQorMain());
    return writer->init(context, handle);
}

jobject JNICALL HalvexQorWriterClass::jni_write(JNIEnv* env, jobject self, jobject request,
                                                jobject data) {
    return runWriterNative<pt::CommonJRequestProto, BlockletWriterWriteCall>(
        env, self, request, data, Data::kNeeded,
        [](HalvexWriterQorImpl& backend, const auto& call) { backend.write(call); });
}

jobject JNICALL HalvexQorWriterClass::jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                                     jobject data) {
    return runWriterNative<pt::CltWriteCacheRequestProto, BlockletWriterWriteCall>(
        env, self, request, data, Data::kNeeded,
        [](HalvexWriterQorImpl& backend, const auto& call) { backend.write(call); });
}

jobject JNICALL HalvexQorWriterClass::jni_flushMultipartUpload(JNIEnv* env, jobject self,
                                                               jobject request) {
    return runWriterNative<pt::CommonJRequestProto, BlockletWriterWriteCall>(
        env, self, request, nullptr, Data::kNone,
        [](HalvexWriterQorImpl& backend, const auto& call) { backend.flushMultipartUpload(call); });
}

jobject JNICALL HalvexQorWriterClass::jni_directUpload(JNIEnv* env, jobject self, jobject request,
                                                       jobject data) {
    return runWriterNative<pt::CommonJRequestProto, BlockletWriterWriteCall>(
        env, self, request, data, Data::kNeeded,
        [](HalvexWriterQorImpl& backend, const auto& call) { backend.directUpload(call); });
}

jobject JNICALL HalvexQorWriterClass::jni_flush(JNIEnv* env, jobject self, jobject request) {
    return runWriterNative<pt::CommonJRequestProto, BlockletWriterFlushCall>(
        env, self, request, nullptr, Data::kNone,
        [](HalvexWriterQorImpl& backend, const auto& call) { backend.flush(call); });
}

jobject JNICALL HalvexQorWriterClass::jni_finalize(JNIEnv* env, jobject self, jobject request) {
    return runWriterNative<pt::CommonJRequestProto, BlockletWriterFinalizeCall>(
        env, self, request, nullptr, Data::kNone,
        [](HalvexWriterQorImpl& backend, const auto& call) { backend.close(call); });
}

void JNICALL HalvexQorWriterClass::jni_destroy(JNIEnv* env, jobject self) {
    try {
        KVLOG(99) << "Halvex blocklet writer destroy";
        auto& cls = theClass(env);
        auto object = NativeObject::find<HalvexQorWriterObject>(env, self, *cls, writerRegistry());
        if (!object) return;
        std::lock_guard<std::mutex> guard(object->callMutex());
        object->clearHandle(env);
        HalvexQorWriterObject::removeWriter(object->id());
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexQorWriter destroy failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

bool JniQorOpenWriterRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& reply) {
    _data = reply;
    _errorCode = 0;
    if (!writer) return JniRequest::handleBufferDataResult(env, reply);
    auto drop = [&](const std::string& message) {
        const bool ok =
            handleCallError(env, kCreateBackendFailed, std::make_shared<std::string>(message));
        std::lock_guard<std::mutex> guard(writer->callMutex());
        writer->clearHandle(env);
        HalvexQorWriterObject::removeWriter(writer->id());
        return ok;
    };
    auto status = reply ? pt::FileletStatusProto::fromData(reply) : nullptr;
    auto inode = status ? InodeInfo::convertFrom(status) : nullptr;
    auto table = pt::NssCacheFileletCreateRequestProto::fromData(prepareRequest());
    if (!inode || !table) return drop("the create answered no file status");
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
        return drop(handle->message && !handle->message->empty() ? *handle->message
                                                                 : "the writer could not be opened");
    }
    KVLOG(99) << "Return write buffer size " << context->bufferSize;
    auto answer = std::make_shared<pt::FileletCreateReplyProto>();
    answer->setStatusData(reply);
    answer->setBufferSize(context->bufferSize);
    auto buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, answer->encode(), env);
    return _future && _future->handleResult(env, buffer ? buffer->getJavaObject() : nullptr);
}
