/*
 * Binds the Java HalvexVnfWriter to a native object holding one block-mode SDK writer. The class
 * registers four future-returning natives plus `destroy`, and all four share one template. That
 * template decodes the request, finds the writer through the Java object's id, and hands a call
 * object to the SDK writer while holding the writer's call mutex. HalvexStorage.create creates and
 * binds the object in the writer registry, and its result handler runs `init`. `destroy`, or a
 * failed init, ends with `drop`.
 */
#include "java/vnf/halvex_vnf_writer.h"

#include <exception>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "common/generated/clt_write_cache_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/kestrun_logging.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/vnf/jni_request.h"
#include "java/vnf/stream_native_common.h"
#include "java/vnf/vnf_native_call.h"
#include "modes/vnf/halvex_vnf_impl.h"

namespace {

namespace vnf_writer_pt = kestrun::protocol::type;
using kestrun::jni::JniRequest;

// Registers the class for JNI init during static initialisation; the value itself is unused.
[[maybe_unused]] const int kVnfWriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexVnfWriterClass>();

constexpr const char* kVnfWriterNotReady =
    "Native object HalvexVnfWriterObject is not initialized properly";

using kestrun::jni::bindingWriterRegistry;

// Tells the shared template whether a native needs a data buffer: the two writes do, while flush
// and finalize do not.
enum class VnfWriterData { kNone, kNeeded };

// The one body of the writer natives: decode, find the writer under its lock, hand the call over.
template <typename Proto, typename Call, typename Op>
jobject runVnfWriterNative(JNIEnv* env, jobject self, jobject request, jobject data,
                           VnfWriterData use, Op op) {
    std::shared_ptr<JniRequest> jniRequest;
    try {
        jniRequest = std::make_shared<JniRequest>();
        const kestrun::jni::StreamNativeChecks checks{kestrun::jni::kVnfRuntime, kVnfWriterNotReady,
                                                      use == VnfWriterData::kNeeded};
        kestrun::jni::RequestProblem problem;
        std::shared_ptr<HalvexVnfWriterObject> object;
        // Decodes the request as `Proto` and resolves this writer's object. A null runtime with no
        // problem code returns null, because there is no future.
        std::shared_ptr<LibclientMain> runtime = kestrun::jni::checkStreamNative<Proto>(
            env, request, data, checks, jniRequest, nullptr,
            [&] { return HalvexVnfWriterObject::of(env, self); }, object, problem);
        if (!runtime && problem.code == 0) return nullptr;
        if (problem.code != 0) return kestrun::jni::failStreamCheck(env, jniRequest, problem);
        std::lock_guard<std::mutex> guard(object->callMutex());
        // A writer with no SDK writer, either before init or after a drop, fails as not ready, and
        // the check is made under the lock.
        if (!object->sdkWriter()) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kVnfWriterNotReady);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<Call>(runtime,
                                           std::static_pointer_cast<ClientRequestBase>(jniRequest));
        // The operation is started while the lock is held, so a destroy waits until the SDK writer
        // has accepted the call.
        op(*object->sdkWriter(), call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return kestrun::jni::failStreamNative(env, jniRequest, "HalvexVnfWriter native failed",
                                              e.what());
    } catch (...) {
        return kestrun::jni::failStreamNative(env, jniRequest, "HalvexVnfWriter native failed",
                                              "unexpected failure");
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
    // The Java names map to natives as follows: writeInternal goes to jni_write, writeDirect to
    // jni_writeCache, flushInternal to jni_flush and finalizeInternal to jni_finalize.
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

// Cleans up an SDK writer the object still holds when it is destroyed.
HalvexVnfWriterObject::~HalvexVnfWriterObject() {
    if (writer) writer->cleanUp();
}

// Without a writer registry no object is made. Otherwise the registry's id becomes the object's
// id, which the Java writer will hold.
std::shared_ptr<HalvexVnfWriterObject> HalvexVnfWriterObject::createWriter() {
    NativeObjectRegistry* registry = bindingWriterRegistry();
    if (registry == nullptr) return nullptr;
    auto object = std::make_shared<HalvexVnfWriterObject>();
    object->setId(registry->putTyped(object));
    return object;
}

void HalvexVnfWriterObject::removeWriter(int64_t id) {
    if (NativeObjectRegistry* registry = bindingWriterRegistry()) registry->erase(id);
}

// Looks the id up in the writer registry by exact type, so an entry of another kind yields null.
std::shared_ptr<HalvexVnfWriterObject> HalvexVnfWriterObject::of(JNIEnv* env, jobject javaWriter) {
    auto& cls = HalvexVnfWriterClass::theClass(env);
    return NativeObject::findExact<HalvexVnfWriterObject>(env, javaWriter, *cls,
                                                          bindingWriterRegistry());
}

// Each call replaces any earlier SDK writer, and the result is the SDK writer's own init code.
int HalvexVnfWriterObject::init(const std::shared_ptr<LibclientWriteContext>& context,
                                const std::shared_ptr<HandleCtx>& handle) {
    writer = std::make_shared<HalvexWriterVnfImpl>(kestrun::jni::currentVnfRoot());
    return writer->init(context, handle);
}

void HalvexVnfWriterObject::drop(JNIEnv* env) {
    kestrun::jni::retireStreamObject(env, *this, &removeWriter);
}

jobject JNICALL HalvexVnfWriterClass::jni_write(JNIEnv* env, jobject self, jobject request,
                                                jobject data) {
    return runVnfWriterNative<vnf_writer_pt::CommonJRequestProto, BlockletWriterWriteCall>(
        env, self, request, data, VnfWriterData::kNeeded,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.write(call); });
}

jobject JNICALL HalvexVnfWriterClass::jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                                     jobject data) {
    // Both write natives end in the same SDK write; they differ only in the request proto the
    // template decodes.
    return runVnfWriterNative<vnf_writer_pt::CltWriteCacheRequestProto, BlockletWriterWriteCall>(
        env, self, request, data, VnfWriterData::kNeeded,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.write(call); });
}

jobject JNICALL HalvexVnfWriterClass::jni_flush(JNIEnv* env, jobject self, jobject request) {
    return runVnfWriterNative<vnf_writer_pt::CommonJRequestProto, BlockletWriterFlushCall>(
        env, self, request, nullptr, VnfWriterData::kNone,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.flush(call); });
}

// Finalize is carried out as the SDK writer's `close`.
jobject JNICALL HalvexVnfWriterClass::jni_finalize(JNIEnv* env, jobject self, jobject request) {
    return runVnfWriterNative<vnf_writer_pt::CommonJRequestProto, BlockletWriterFinalizeCall>(
        env, self, request, nullptr, VnfWriterData::kNone,
        [](HalvexWriterVnfImpl& writer, const auto& call) { writer.close(call); });
}

// A writer that is already dropped or unknown is skipped, so a repeated destroy does nothing.
void JNICALL HalvexVnfWriterClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::guardStreamDestroy(env, "HalvexVnfWriter destroy failed", [&] {
        KVLOG(99) << "Halvex blocklet writer destroy";
        auto object = HalvexVnfWriterObject::of(env, self);
        if (object) object->drop(env);
    });
}
