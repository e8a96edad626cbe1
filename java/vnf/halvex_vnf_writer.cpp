#include "java/vnf/halvex_vnf_writer.h"

#include <exception>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "common/generated/clt_write_cache_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/kestrun_logging.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/halvex/rovuradud_main.h"
#include "java/vnf/jni_request.h"
#include "java/vnf/vnf_native_call.h"
#include "modes/vnf/halvex_vnf_impl.h"

namespace {

namespace vnf_writer_pt = kestrun::protocol::type;
using kestrun::jni::JniRequest;

[[maybe_unused]] const int kVnfWriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexVnfWriterClass>();

constexpr const char* kVnfWriterNotReady =
    "Native object HalvexVnfWriterObject is not initialized properly";

NativeObjectRegistry* vnfWriterRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->writerRegistry : nullptr;
}

enum class VnfWriterData { kNone, kNeeded };

jobject vnfWriterFailed(JNIEnv* env, const std::shared_ptr<JniRequest>& request, const char* what) {
    KLOG(WARNING) << "HalvexVnfWriter native failed: " << what;
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (!request) return nullptr;
    request->fail(env, kestrun::jni::kParseFailed, what);
    return request->futureLocal(env);
}

// The one body of the writer natives: decode, find the writer under its lock, hand the call over.
template <typename Proto, typename Call, typename Op>
jobject runVnfWriterNative(JNIEnv* env, jobject self, jobject request, jobject data,
                           VnfWriterData use, Op op) {
    std::shared_ptr<JniRequest> jniRequest;
    try {
        jniRequest = std::make_shared<JniRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        std::shared_ptr<LibclientMain> runtime = kestrun::jni::vnfRuntime();
        if (!runtime) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kestrun::jni::kStorageNotReadyText);
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        kestrun::jni::createJniRequest<Proto>(env, request, nullptr, problem, nullptr, jniRequest);
        if (problem.code == 0 && use == VnfWriterData::kNeeded && data == nullptr) {
            problem = {kestrun::jni::kNotReady, "the buffer is null"};
        }
        auto object = HalvexVnfWriterObject::of(env, self);
        if (problem.code == 0 && !object) problem = {kestrun::jni::kNotReady, kVnfWriterNotReady};
        if (problem.code == 0 && use == VnfWriterData::kNeeded &&
            !jniRequest->wrapData(env, data)) {
            problem = {kestrun::jni::kParseFailed, "the buffer is not a direct buffer"};
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        std::lock_guard<std::mutex> guard(object->callMutex());
        if (!object->sdkWriter()) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kVnfWriterNotReady);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<Call>(runtime,
                                           std::static_pointer_cast<ClientRequestBase>(jniRequest));
        op(*object->sdkWriter(), call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return vnfWriterFailed(env, jniRequest, e.what());
    } catch (...) {
        return vnfWriterFailed(env, jniRequest, "unexpected failure");
    }
}

}  // namespace

HalvexVnfWriterClass::HalvexVnfWriterClass() : NativeClass("com/quessaro/halvex/HalvexVnfWriter") {}

std::shared_ptr<HalvexVnfWriterClass>& HalvexVnfWriterClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexVnfWriterClass>(env);
}

bool HalvexVnfWriterClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    const char* future = "com/quessaro/halvex/HalvexFuture";
    const char* buffer = "java/nio/ByteBuffer";
    addNativeMethod("writeInternal", reinterpret_cast<void*>(&jni_write), future, buffer, buffer,
                    nullptr);
    addNativeMethod("writeDirect", reinterpret_cast<void*>(&jni_writeCache), future, buffer, buffer,
                    nullptr);
    addNativeMethod("flushInternal", reinterpret_cast<void*>(&jni_flush), future, buffer, nullptr);
    addNativeMethod("finalizeInternal", reinterpret_cast<void*>(&jni_finalize), future, buffer,
                    nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexVnfWriterObject::HalvexVnfWriterObject()
    : NativeObject(HalvexVnfWriterClass::theClass(nullptr)) {}

HalvexVnfWriterObject::~HalvexVnfWriterObject() {
    if (writer) writer->cleanUp();
}

std::shared_ptr<HalvexVnfWriterObject> HalvexVnfWriterObject::createWriter() {
    NativeObjectRegistry* registry = vnfWriterRegistry();
    if (registry == nullptr) return nullptr;
    auto object = std::make_shared<HalvexVnfWriterObject>();
    object->setId(registry->putTyped(object));
    return object;
}

void HalvexVnfWriterObject::removeWriter(int64_t id) {
    if (NativeObjectRegistry* registry = vnfWriterRegistry()) registry->erase(id);
}

std::shared_ptr<HalvexVnfWriterObject> HalvexVnfWriterObject::of(JNIEnv* env, jobject javaWriter) {
    auto& cls = HalvexVnfWriterClass::theClass(env);
    return NativeObject::findExact<HalvexVnfWriterObject>(env, javaWriter, *cls,
                                                          vnfWriterRegistry());
}

int HalvexVnfWriterObject::init(const std::shared_ptr<LibclientWriteContext>& context,
                                const std::shared_ptr<HandleCtx>& handle) {
    writer = std::make_shared<HalvexWriterVnfImpl>(kestrun::jni::currentVnfRoot());
    return writer->init(context, handle);
}

void HalvexVnfWriterObject::drop(JNIEnv* env) {
    std::lock_guard<std::mutex> guard(callMutex());
    clearHandle(env);
    removeWriter(id());
}

jobject JNICALL HalvexVnfWriterClass::jni_write(JNIEnv* env, jobject self, jobject request,
                                                jobject data) {
    return runVnfWriterNative<vnf_writer_pt::CommonJRequestProto, BlockletWriterWriteCall>(
        env, self, request, data, VnfWriterData::kNeeded,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.write(call); });
}

jobject JNICALL HalvexVnfWriterClass::jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                                     jobject data) {
    return runVnfWriterNative<vnf_writer_pt::CltWriteCacheRequestProto, BlockletWriterWriteCall>(
        env, self, request, data, VnfWriterData::kNeeded,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.write(call); });
}

jobject JNICALL HalvexVnfWriterClass::jni_flush(JNIEnv* env, jobject self, jobject request) {
    return runVnfWriterNative<vnf_writer_pt::CommonJRequestProto, BlockletWriterFlushCall>(
        env, self, request, nullptr, VnfWriterData::kNone,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.flush(call); });
}

jobject JNICALL HalvexVnfWriterClass::jni_finalize(JNIEnv* env, jobject self, jobject request) {
    return runVnfWriterNative<vnf_writer_pt::CommonJRequestProto, BlockletWriterFinalizeCall>(
        env, self, request, nullptr, VnfWriterData::kNone,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.close(call); });
}

void JNICALL HalvexVnfWriterClass::jni_destroy(JNIEnv* env, jobject self) {
    try {
        KVLOG(99) << "Halvex blocklet writer destroy";
        auto object = HalvexVnfWriterObject::of(env, self);
        if (object) object->drop(env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexVnfWriter destroy failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}
