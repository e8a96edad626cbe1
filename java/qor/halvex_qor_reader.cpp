#include "java/qor/halvex_qor_reader.h"

#include "java/halvex/rovuradud_jni_state.h"
#include "java/qor/halvex_native_call.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/lib_qor_main.h"

namespace {

[[maybe_unused]] const int kReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorReaderClass>();

std::shared_ptr<NativeClass> qorReaderClass(JNIEnv* env) {
    return HalvexQorReaderClass::theClass(env);
}

std::shared_ptr<HalvexReaderImpl> makeQorReader() {
    std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
    return root ? std::make_shared<HalvexReaderQorImpl>(root) : nullptr;
}

constexpr kestrun::jni::StreamReaderMode kQorReaderMode{
    &qorReaderClass, kestrun::jni::kQorRootRuntime,
    "Native object HalvexQorReaderObject is not initialized properly"};

std::shared_ptr<ClientCallBase> makeQorOpenCall(const std::shared_ptr<LibclientMain>& main,
                                                const std::shared_ptr<ClientRequestBase>& request) {
    auto call = std::make_shared<kestrun::modes::qor::clCacheOpenObjectCall>(main, request);
    call->setMethodId(kestrun::modes::qor::kNssCacheOpen);
    return call;
}

}  // namespace

namespace kestrun::jni {
const StreamOpenMode kQorOpenReaderMode{kQorRootRuntime, &makeQorOpenCall};
}  // namespace kestrun::jni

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

HalvexQorReaderObject::HalvexQorReaderObject()
    : HalvexStreamReaderObject(HalvexQorReaderClass::theClass(nullptr), &makeQorReader) {}

std::shared_ptr<HalvexStreamReaderObject> HalvexQorReaderObject::createReader() {
    auto object = std::make_shared<HalvexQorReaderObject>();
    return HalvexStreamReaderObject::enter(object) ? object : nullptr;
}

jobject JNICALL HalvexQorReaderClass::jni_read(JNIEnv* env, jobject self, jobject request,
                                               jobject data) {
    return kestrun::jni::streamReaderRead(env, self, request, data, kQorReaderMode);
}

void JNICALL HalvexQorReaderClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::streamReaderDestroy(env, self, kQorReaderMode);
}
