#include "java/qor/halvex_qor_writer.h"

#include "java/halvex/rovuradud_jni_state.h"
#include "java/qor/halvex_native_call.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/halvex_writer_qor_impl.h"
#include "modes/qor/lib_qor_main.h"

namespace {

[[maybe_unused]] const int kWriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexQorWriterClass>();

std::shared_ptr<NativeClass> qorWriterClass(JNIEnv* env) {
    return HalvexQorWriterClass::theClass(env);
}

std::shared_ptr<HalvexWriterImpl> makeQorWriter() {
    std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
    return root ? std::make_shared<HalvexWriterQorImpl>(root) : nullptr;
}

constexpr kestrun::jni::StreamWriterMode kQorWriterMode{
    &qorWriterClass, kestrun::jni::kQorRootRuntime,
    "Native object HalvexQorWriterObject is not initialized properly"};

std::shared_ptr<ClientCallBase> makeQorCreateCall(const std::shared_ptr<LibclientMain>& main,
                                                  const std::shared_ptr<ClientRequestBase>& request) {
    return std::make_shared<kestrun::modes::qor::clCacheCreateCall>(main, request);
}

using kestrun::jni::WriterStep;
using kestrun::jni::WriterTable;

}  // namespace

namespace kestrun::jni {
const StreamOpenMode kQorOpenWriterMode{kQorRootRuntime, &makeQorCreateCall};
}  // namespace kestrun::jni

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

HalvexQorWriterObject::HalvexQorWriterObject()
    : HalvexStreamWriterObject(HalvexQorWriterClass::theClass(nullptr), &makeQorWriter) {}

std::shared_ptr<HalvexStreamWriterObject> HalvexQorWriterObject::createWriter() {
    auto object = std::make_shared<HalvexQorWriterObject>();
    return HalvexStreamWriterObject::enter(object) ? object : nullptr;
}

jobject JNICALL HalvexQorWriterClass::jni_write(JNIEnv* env, jobject self, jobject request,
                                                jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kWrite,
                                            WriterTable::kCommon, kQorWriterMode);
}

jobject JNICALL HalvexQorWriterClass::jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                                     jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kWrite,
                                            WriterTable::kWriteCache, kQorWriterMode);
}

jobject JNICALL HalvexQorWriterClass::jni_flushMultipartUpload(JNIEnv* env, jobject self,
                                                               jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr,
                                            WriterStep::kFlushMultipartUpload,
                                            WriterTable::kCommon, kQorWriterMode);
}

jobject JNICALL HalvexQorWriterClass::jni_directUpload(JNIEnv* env, jobject self, jobject request,
                                                       jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kDirectUpload,
                                            WriterTable::kCommon, kQorWriterMode);
}

jobject JNICALL HalvexQorWriterClass::jni_flush(JNIEnv* env, jobject self, jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr, WriterStep::kFlush,
                                            WriterTable::kCommon, kQorWriterMode);
}

jobject JNICALL HalvexQorWriterClass::jni_finalize(JNIEnv* env, jobject self, jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr, WriterStep::kFinalize,
                                            WriterTable::kCommon, kQorWriterMode);
}

void JNICALL HalvexQorWriterClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::streamWriterDestroy(env, self, kQorWriterMode);
}
