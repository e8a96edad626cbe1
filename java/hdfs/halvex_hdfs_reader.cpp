#include "java/hdfs/halvex_hdfs_reader.h"

#include "java/halvex/rovuradud_jni_state.h"
#include "java/hdfs/halvex_hdfs_runtime.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/halvex_reader_hdfs_impl.h"
#include "modes/qor/call/cache/cache_call_common.h"

namespace {

[[maybe_unused]] const int kHdfsReaderRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexHdfsReaderClass>();

std::shared_ptr<NativeClass> hdfsReaderClass(JNIEnv* env) {
    return HalvexHdfsReaderClass::theClass(env);
}

std::shared_ptr<HalvexReaderImpl> makeHdfsReader() {
    std::shared_ptr<LibHdfsMain> root = currentGlobalLibHdfsMain();
    return root ? std::make_shared<kestrun::modes::hdfs::HalvexReaderHdfsImpl>(root) : nullptr;
}

constexpr kestrun::jni::StreamReaderMode kHdfsReaderMode{
    &hdfsReaderClass, kestrun::jni::kHdfsRootRuntime,
    "Native object HalvexHdfsReaderObject is not initialized properly",
    kestrun::jni::kHeaderMissing, kestrun::jni::kHeaderMissingText};

std::shared_ptr<ClientCallBase> makeHdfsOpenCall(const std::shared_ptr<LibclientMain>&,
                                                 const std::shared_ptr<ClientRequestBase>& request) {
    auto call = std::make_shared<kestrun::modes::hdfs::clHdfsOpenFileCall>(
        currentGlobalLibHdfsMain(), request);
    call->setMethodId(kestrun::modes::qor::kNssCacheOpen);
    return call;
}

}  // namespace

namespace kestrun::jni {
const StreamOpenMode kHdfsOpenReaderMode{kHdfsRootRuntime, &makeHdfsOpenCall, kHeaderMissing,
                                         kHeaderMissingText, true};
}  // namespace kestrun::jni

HalvexHdfsReaderClass::HalvexHdfsReaderClass()
    : NativeClass("com/quessaro/halvex/HalvexHdfsReader") {}

std::shared_ptr<HalvexHdfsReaderClass>& HalvexHdfsReaderClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexHdfsReaderClass>(env);
}

bool HalvexHdfsReaderClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    addNativeMethod("read", reinterpret_cast<void*>(&jni_read), "com/quessaro/halvex/HalvexFuture",
                    "java/nio/ByteBuffer", "java/nio/ByteBuffer", nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexHdfsReaderObject::HalvexHdfsReaderObject()
    : HalvexStreamReaderObject(HalvexHdfsReaderClass::theClass(nullptr), &makeHdfsReader) {}

std::shared_ptr<HalvexStreamReaderObject> HalvexHdfsReaderObject::createReader() {
    auto object = std::make_shared<HalvexHdfsReaderObject>();
    return HalvexStreamReaderObject::enter(object) ? object : nullptr;
}

jobject JNICALL HalvexHdfsReaderClass::jni_read(JNIEnv* env, jobject self, jobject request,
                                                jobject data) {
    return kestrun::jni::streamReaderRead(env, self, request, data, kHdfsReaderMode);
}

void JNICALL HalvexHdfsReaderClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::streamReaderDestroy(env, self, kHdfsReaderMode);
}
