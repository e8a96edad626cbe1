/*
 * Binds the Java HalvexVnfReader to a native object holding one block-mode SDK reader. A static
 * registration puts the class in the JNI init list, and its init registers the `read` and
 * `destroy` natives. HalvexStorage.open creates the object in the reader registry, binds it to the
 * Java reader, and calls `init` once the file status is known. Each `read` finds the object
 * through the Java reader's id, checks it under the call mutex, and starts one asynchronous read
 * that completes the returned future. `destroy` and failed opens both end in `drop`, which retires
 * the object.
 */
#include "java/vnf/halvex_vnf_reader.h"

#include <exception>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/kestrun_logging.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/vnf/jni_request.h"
#include "java/vnf/stream_native_common.h"
#include "java/vnf/vnf_native_call.h"
#include "modes/vnf/halvex_vnf_impl.h"

namespace {

namespace vnf_reader_pt = kestrun::protocol::type;

// Registers the class for JNI init during static initialisation; the constant exists only so that
// the call runs.
[[maybe_unused]] const int kVnfReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexVnfReaderClass>();

constexpr const char* kVnfReaderNotReady =
    "Native object HalvexVnfReaderObject is not initialized properly";

// The third field is true, so `read` refuses a call without a data buffer.
constexpr kestrun::jni::StreamNativeChecks kVnfReadChecks{kestrun::jni::kVnfRuntime,
                                                          kVnfReaderNotReady, true};

using kestrun::jni::bindingReaderRegistry;

}  // namespace

HalvexVnfReaderClass::HalvexVnfReaderClass() : NativeClass("com/quessaro/halvex/HalvexVnfReader") {}

std::shared_ptr<HalvexVnfReaderClass>& HalvexVnfReaderClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexVnfReaderClass>(env);
}

bool HalvexVnfReaderClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    // Arguments after the function pointer give the return type first, then the parameter types,
    // and end with nullptr; `read` returns a HalvexFuture and takes two ByteBuffers.
    addNativeMethod("read", reinterpret_cast<void*>(&jni_read), "com/quessaro/halvex/HalvexFuture",
                    "java/nio/ByteBuffer", "java/nio/ByteBuffer", nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexVnfReaderObject::HalvexVnfReaderObject()
    : NativeObject(HalvexVnfReaderClass::theClass(nullptr)) {}

HalvexVnfReaderObject::~HalvexVnfReaderObject() { close(); }

// Without a reader registry no object is made. Otherwise the id returned by the registry becomes
// the object's id, which the Java reader will hold.
std::shared_ptr<HalvexVnfReaderObject> HalvexVnfReaderObject::createReader() {
    NativeObjectRegistry* registry = bindingReaderRegistry();
    if (registry == nullptr) return nullptr;
    auto object = std::make_shared<HalvexVnfReaderObject>();
    object->setId(registry->putTyped(object));
    return object;
}

void HalvexVnfReaderObject::removeReader(int64_t id) {
    if (NativeObjectRegistry* registry = bindingReaderRegistry()) registry->erase(id);
}

// Looks the id up in the reader registry by exact type, so an entry of another kind yields null.
std::shared_ptr<HalvexVnfReaderObject> HalvexVnfReaderObject::of(JNIEnv* env, jobject javaReader) {
    auto& cls = HalvexVnfReaderClass::theClass(env);
    return NativeObject::findExact<HalvexVnfReaderObject>(env, javaReader, *cls,
                                                          bindingReaderRegistry());
}

// Each call replaces any earlier SDK reader, and the result is the SDK reader's own init code.
int HalvexVnfReaderObject::init(const std::shared_ptr<LibclientReadContext>& context,
                                const std::shared_ptr<HandleCtx>& handle) {
    reader = std::make_shared<HalvexReaderVnfImpl>(kestrun::jni::currentVnfRoot());
    return reader->init(context, handle);
}

// Assumes an SDK reader exists; jni_read checks `isOpen` under the call mutex before calling this.
void HalvexVnfReaderObject::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    kestrun::jni::readFrom(*reader, call);
}

void HalvexVnfReaderObject::close() { kestrun::jni::closeBackend(reader); }

void HalvexVnfReaderObject::drop(JNIEnv* env) {
    kestrun::jni::retireStreamObject(env, *this, &removeReader);
}

jobject JNICALL HalvexVnfReaderClass::jni_read(JNIEnv* env, jobject self, jobject request,
                                               jobject data) {
    using namespace kestrun::jni;
    std::shared_ptr<JniPlacedReadRequest> jniRequest;
    try {
        jniRequest = std::make_shared<JniPlacedReadRequest>();
        RequestProblem problem;
        std::shared_ptr<vnf_reader_pt::CltReaderRequestProto> table;
        std::shared_ptr<HalvexVnfReaderObject> object;
        // Decodes the request into `table` and resolves this reader's object. A null runtime with
        // no problem code means there is no future to complete, so null is returned.
        std::shared_ptr<LibclientMain> runtime = checkStreamNative(
            env, request, data, kVnfReadChecks, jniRequest, &table,
            [&] { return HalvexVnfReaderObject::of(env, self); }, object, problem);
        if (!runtime && problem.code == 0) return nullptr;
        // The length must fit the data buffer. For example, a capacity of 4096 with a length of
        // 8192 fails with "Buf capacity 4096, length 8192"; any negative length fails the same
        // way.
        if (problem.code == 0 &&
            (table->getLength() < 0 || table->getLength() > jniRequest->dataCapacity())) {
            problem = {kParseFailed, "Buf capacity " + std::to_string(jniRequest->dataCapacity()) +
                                         ", length " + std::to_string(table->getLength())};
        }
        if (problem.code != 0) return failStreamCheck(env, jniRequest, problem);
        // The open check sits under the mutex that `drop` also takes, so the reader cannot be
        // closed between the check and the read.
        std::lock_guard<std::mutex> guard(object->callMutex());
        if (!object->isOpen()) {
            jniRequest->fail(env, kNotReady, kVnfReaderNotReady);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<BlockletReaderReadCall>(
            runtime, std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->offset = table->getOffset();
        call->length = table->getLength();
        call->readerFlag = table->getBypassCache();
        call->randomRead = table->getRandomRead();
        // Records the requested length on the request; the bytes are written directly into the
        // Java buffer through the pointer that getReadBuffer supplies.
        jniRequest->placed = call->length;
        char* destination = nullptr;
        jniRequest->getReadBuffer(destination);
        call->destination = destination;
        // Starts the read and returns the future at once; completion reaches Java through the
        // request.
        object->read(call);
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return failStreamNative(env, jniRequest, "HalvexVnfReader read failed", e.what());
    } catch (...) {
        return failStreamNative(env, jniRequest, "HalvexVnfReader read failed",
                                "unexpected failure");
    }
}

// A reader that is already dropped or unknown is skipped, so a repeated destroy does nothing.
void JNICALL HalvexVnfReaderClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::guardStreamDestroy(env, "HalvexVnfReader destroy failed", [&] {
        KVLOG(99) << "Halvex blocklet reader destroy";
        auto object = HalvexVnfReaderObject::of(env, self);
        if (object) object->drop(env);
    });
}
