#include "java/qor/halvex_qor_reader.h"

#include <algorithm>
#include <exception>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/generated/filelet_open_reply_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_logging.h"
#include "java/halvex/java_halvex_future.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/halvex/rovuradud_main.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/jni/jni_ref_policy.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/lib_qor_main.h"

namespace pt = kestrun::protocol::type;
using kestrun::jni::JniRequest;

namespace {

[[maybe_unused]] const int kReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorReaderClass>();

constexpr int32_t kOpenBackendFailed = 24008;
constexpr const char* kReaderNotReady =
    "Native object HalvexQorReaderObject is not initialized properly";

NativeObjectRegistry* readerRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->readerRegistry : nullptr;
}

}  // namespace

HalvexQorReaderClass::HalvexQorReaderClass() : NativeClass("com/quessaro/halvex/HalvexQorReader") {}

std::shared_ptr<HalvexQorReaderClass>& HalvexQorReaderClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexQorReaderClass>(env);
}

bool HalvexQorReaderClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    addNativeMethod("read", reinterpret_cast<void*>(&jni_read), "com/quessaro/halvex/HalvexFuture",
                    "java/nio/ByteBuffer", "java/nio/ByteBuffer", nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexQorReaderObject::HalvexQorReaderObject() : NativeObject(HalvexQorReaderClass::theClass(nullptr)) {}

HalvexQorReaderObject::~HalvexQorReaderObject() { close(); }

std::shared_ptr<HalvexQorReaderObject> HalvexQorReaderObject::createReader() {
    NativeObjectRegistry* registry = readerRegistry();
    if (registry == nullptr) return nullptr;
    auto object = std::make_shared<HalvexQorReaderObject>();
    object->setId(registry->put(object));
    return object;
}

void HalvexQorReaderObject::removeReader(int64_t id) {
    if (NativeObjectRegistry* registry = readerRegistry()) registry->erase(id);
}

int HalvexQorReaderObject::init(const std::shared_ptr<LibclientReadContext>& context,
                                const std::shared_ptr<HandleCtx>& handle) {
    reader = std::make_shared<HalvexReaderQorImpl>(currentGlobalLibQorMain());
    size = context && context->inode ? context->inode->size : -1;
    return reader->init(context, handle);
}

void HalvexQorReaderObject::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    if (call->randomRead) {
        reader->randomRead(call);
    } else {
        reader->read(call);
    }
}

void HalvexQorReaderObject::close() {
    if (!reader) return;
    reader->close();
    reader.reset();
}

jobject JNICALL HalvexQorReaderClass::jni_read(JNIEnv* env, jobject self, jobject request,
                                               jobject data) {
    std::shared_ptr<JniQorReadRequest> jniRequest;
    try {
        auto& cls = theClass(env);
        jniRequest = std::make_shared<JniQorReadRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
        if (!root) {
            jniRequest->fail(env, kestrun::jni::kNotReady, "HalvexCache is not initialized");
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        std::shared_ptr<pt::CltReaderRequestProto> table;
        kestrun::jni::createJniRequest<pt::CltReaderRequestProto>(env, request, nullptr, problem,
                                                                  &table, jniRequest);
        if (problem.code == 0 && data == nullptr) {
            problem = {kestrun::jni::kNotReady, "the buffer is null"};
        }
        // The registry's owner is held for the whole read, under the object's call mutex.
        auto object = NativeObject::find<HalvexQorReaderObject>(env, self, *cls, readerRegistry());
        if (problem.code == 0 && !object) problem = {kestrun::jni::kNotReady, kReaderNotReady};
        if (problem.code == 0 && !jniRequest->wrapData(env, data)) {
            problem = {kestrun::jni::kParseFailed, "the buffer is not a direct buffer"};
        }
        if (problem.code == 0 &&
            (table->getLength() < 0 || table->getLength() > jniRequest->dataCapacity())) {
            problem = {kestrun::jni::kParseFailed,
                       "Buf capacity " + std::to_string(jniRequest->dataCapacity()) +
                           ", length " + std::to_string(table->getLength())};
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        std::lock_guard<std::mutex> guard(object->callMutex());
        if (!object->isOpen()) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kReaderNotReady);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<BlockletReaderReadCall>(
            root->getLibclientMain(), std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->offset = table->getOffset();
        call->length = table->getLength();
        call->readerFlag = table->getBypassCache();
        call->randomRead = table->getRandomRead();
        call->settings = ObjectStoreRequestSettings::fromHeader(jniRequest->_requestHeader);
        // A range past the end of the file places only the bytes up to the end.
        const int64_t size = object->fileSize();
        jniRequest->placed = size >= 0 ? std::max<int64_t>(0, std::min(call->length, size - call->offset))
                                       : call->length;
        char* destination = nullptr;
        jniRequest->getReadBuffer(destination);
        call->destination = destination;
        object->read(call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexQorReader read failed: " << e.what();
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

void JNICALL HalvexQorReaderClass::jni_destroy(JNIEnv* env, jobject self) {
    try {
        KVLOG(99) << "Halvex blocklet reader destroy";
        auto& cls = theClass(env);
        auto object = NativeObject::find<HalvexQorReaderObject>(env, self, *cls, readerRegistry());
        if (!object) return;
        std::lock_guard<std::mutex> guard(object->callMutex());
        object->close();
        object->clearHandle(env);
        HalvexQorReaderObject::removeReader(object->id());
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexQorReader destroy failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

bool JniQorOpenReaderRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& reply) {
    _data = reply;
    _errorCode = 0;
    if (!reader) return JniRequest::handleBufferDataResult(env, reply);
    auto status = reply ? pt::FileletStatusProto::fromData(reply) : nullptr;
    auto inode = status ? InodeInfo::convertFrom(status) : nullptr;
    auto drop = [&](const std::string& message) {
        const bool ok = handleCallError(env, kOpenBackendFailed, std::make_shared<std::string>(message));
        std::lock_guard<std::mutex> guard(reader->callMutex());
        reader->close();
        reader->clearHandle(env);
        HalvexQorReaderObject::removeReader(reader->id());
        return ok;
    };
    if (!inode) return drop("the open answered no file status");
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
        return drop(handle->message && !handle->message->empty() ? *handle->message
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
