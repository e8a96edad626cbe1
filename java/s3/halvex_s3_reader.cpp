#include "java/s3/halvex_s3_reader.h"

#include "java/halvex/rovuradud_jni_state.h"
#include "java/s3/halvex_s3_runtime.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/halvex_reader_s3_impl.h"
#include "modes/s3/lib_s3_main.h"

namespace {

[[maybe_unused]] const int kS3ReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexS3ReaderClass>();

std::shared_ptr<NativeClass> s3ReaderClass(JNIEnv* env) { return HalvexS3ReaderClass::theClass(env); }

std::shared_ptr<HalvexReaderImpl> makeS3Reader() {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    return root ? std::make_shared<kestrun::modes::s3::HalvexReaderS3Impl>(root) : nullptr;
}

constexpr kestrun::jni::StreamReaderMode kS3ReaderMode{
    &s3ReaderClass, kestrun::jni::kS3RootRuntime,
    "Native object HalvexS3ReaderObject is not initialized properly",
    kestrun::jni::kHeaderMissing, kestrun::jni::kHeaderMissingText};

std::shared_ptr<ClientCallBase> makeS3OpenCall(const std::shared_ptr<LibclientMain>& main,
                                               const std::shared_ptr<ClientRequestBase>& request) {
    auto call = std::make_shared<kestrun::modes::s3::clS3OpenObjectCall>(main, request);
    call->setMethodId(kestrun::modes::qor::kNssCacheOpen);
    return call;
}

}  // namespace

namespace kestrun::jni {
const StreamOpenMode kS3OpenReaderMode{kS3RootRuntime, &makeS3OpenCall, kHeaderMissing,
                                       kHeaderMissingText, true};
}  // namespace kestrun::jni

HalvexS3ReaderClass::HalvexS3ReaderClass() : NativeClass("com/quessaro/halvex/HalvexS3Reader") {}

std::shared_ptr<HalvexS3ReaderClass>& HalvexS3ReaderClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexS3ReaderClass>(env);
}

bool HalvexS3ReaderClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    addNativeMethod("read", reinterpret_cast<void*>(&jni_read), "com/quessaro/halvex/HalvexFuture",
                    "java/nio/ByteBuffer", "java/nio/ByteBuffer", nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexS3ReaderObject::HalvexS3ReaderObject()
    : HalvexStreamReaderObject(HalvexS3ReaderClass::theClass(nullptr), &makeS3Reader) {}

std::shared_ptr<HalvexStreamReaderObject> HalvexS3ReaderObject::createReader() {
    auto object = std::make_shared<HalvexS3ReaderObject>();
    return HalvexStreamReaderObject::enter(object) ? object : nullptr;
}

jobject JNICALL HalvexS3ReaderClass::jni_read(JNIEnv* env, jobject self, jobject request,
                                              jobject data) {
    return kestrun::jni::streamReaderRead(env, self, request, data, kS3ReaderMode);
}

void JNICALL HalvexS3ReaderClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::streamReaderDestroy(env, self, kS3ReaderMode);
}
