#include "java/vnf/halvex_vnf_reader.h"

#include <exception>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/kestrun_logging.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/halvex/rovuradud_main.h"
#include "java/vnf/jni_request.h"
#include "java/vnf/vnf_native_call.h"
#include "modes/vnf/halvex_vnf_impl.h"

namespace {

namespace vnf_reader_pt = kestrun::protocol::type;

[[maybe_unused]] const int kVnfReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexVnfReaderClass>();

constexpr const char* kVnfReaderNotReady =
    "Native object HalvexVnfReaderObject is not initialized properly";

NativeObjectRegistry* vnfReaderRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->readerRegistry : nullptr;
}

// The request of one read: on success the data buffer's limit becomes the length read before the
// future completes.
class JniVnfReadRequest : public kestrun::jni::JniRequest {
  public:
    int64_t length = 0;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override {
        notifyReadSuccess(static_cast<uint64_t>(length));
        return JniRequest::handleBufferDataResult(env, reply);
    }
};

jobject vnfReaderFailed(JNIEnv* env, const std::shared_ptr<JniVnfReadRequest>& request,
                        const char* what) {
    KLOG(WARNING) << "HalvexVnfReader read failed: " << what;
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (!request) return nullptr;
    request->fail(env, kestrun::jni::kParseFailed, what);
    return request->futureLocal(env);
}

}  // namespace

HalvexVnfReaderClass::HalvexVnfReaderClass() : NativeClass("com/quessaro/halvex/HalvexVnfReader") {}

std::shared_ptr<HalvexVnfReaderClass>& HalvexVnfReaderClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexVnfReaderClass>(env);
}

bool HalvexVnfReaderClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    addNativeMethod("read", reinterpret_cast<void*>(&jni_read), "com/quessaro/halvex/HalvexFuture",
                    "java/nio/ByteBuffer", "java/nio/ByteBuffer", nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexVnfReaderObject::HalvexVnfReaderObject()
    : NativeObject(HalvexVnfReaderClass::theClass(nullptr)) {}

HalvexVnfReaderObject::~HalvexVnfReaderObject() { close(); }

std::shared_ptr<HalvexVnfReaderObject> HalvexVnfReaderObject::createReader() {
    NativeObjectRegistry* registry = vnfReaderRegistry();
    if (registry == nullptr) return nullptr;
    auto object = std::make_shared<HalvexVnfReaderObject>();
    object->setId(registry->putTyped(object));
    return object;
}

void HalvexVnfReaderObject::removeReader(int64_t id) {
    if (NativeObjectRegistry* registry = vnfReaderRegistry()) registry->erase(id);
}

std::shared_ptr<HalvexVnfReaderObject> HalvexVnfReaderObject::of(JNIEnv* env, jobject javaReader) {
    auto& cls = HalvexVnfReaderClass::theClass(env);
    return NativeObject::findExact<HalvexVnfReaderObject>(env, javaReader, *cls,
                                                          vnfReaderRegistry());
}

int HalvexVnfReaderObject::init(const std::shared_ptr<LibclientReadContext>& context,
                                const std::shared_ptr<HandleCtx>& handle) {
    reader = std::make_shared<HalvexReaderVnfImpl>(kestrun::jni::currentVnfRoot());
    return reader->init(context, handle);
}

void HalvexVnfReaderObject::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    if (call->randomRead) {
        reader->randomRead(call);
    } else {
        reader->read(call);
    }
}

void HalvexVnfReaderObject::close() {
    if (!reader) return;
    reader->close();
    reader.reset();
}

void HalvexVnfReaderObject::drop(JNIEnv* env) {
    std::lock_guard<std::mutex> guard(callMutex());
    close();
    clearHandle(env);
    removeReader(id());
}

jobject JNICALL HalvexVnfReaderClass::jni_read(JNIEnv* env, jobject self, jobject request,
                                               jobject data) {
    std::shared_ptr<JniVnfReadRequest> jniRequest;
    try {
        jniRequest = std::make_shared<JniVnfReadRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        std::shared_ptr<LibclientMain> runtime = kestrun::jni::vnfRuntime();
        if (!runtime) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kestrun::jni::kStorageNotReadyText);
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        std::shared_ptr<vnf_reader_pt::CltReaderRequestProto> table;
        kestrun::jni::createJniRequest<vnf_reader_pt::CltReaderRequestProto>(
            env, request, nullptr, problem, &table, jniRequest);
        if (problem.code == 0 && data == nullptr) {
            problem = {kestrun::jni::kNotReady, "the buffer is null"};
        }
        // The registry's owner is held for the whole read, under the object's call mutex.
        auto object = HalvexVnfReaderObject::of(env, self);
        if (problem.code == 0 && !object) problem = {kestrun::jni::kNotReady, kVnfReaderNotReady};
        if (problem.code == 0 && !jniRequest->wrapData(env, data)) {
            problem = {kestrun::jni::kParseFailed, "the buffer is not a direct buffer"};
        }
        if (problem.code == 0 &&
            (table->getLength() < 0 || table->getLength() > jniRequest->dataCapacity())) {
            problem = {kestrun::jni::kParseFailed,
                       "Buf capacity " + std::to_string(jniRequest->dataCapacity()) + ", length " +
                           std::to_string(table->getLength())};
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        std::lock_guard<std::mutex> guard(object->callMutex());
        if (!object->isOpen()) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kVnfReaderNotReady);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<BlockletReaderReadCall>(
            runtime, std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->offset = table->getOffset();
        call->length = table->getLength();
        call->readerFlag = table->getBypassCache();
        call->randomRead = table->getRandomRead();
        jniRequest->length = call->length;
        char* destination = nullptr;
        jniRequest->getReadBuffer(destination);
        call->destination = destination;
        object->read(call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return vnfReaderFailed(env, jniRequest, e.what());
    } catch (...) {
        return vnfReaderFailed(env, jniRequest, "unexpected failure");
    }
}

void JNICALL HalvexVnfReaderClass::jni_destroy(JNIEnv* env, jobject self) {
    try {
        KVLOG(99) << "Halvex blocklet reader destroy";
        auto object = HalvexVnfReaderObject::of(env, self);
        if (object) object->drop(env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexVnfReader destroy failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}
