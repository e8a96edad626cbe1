#include "java/s3/halvex_s3_writer.h"

#include "java/halvex/rovuradud_jni_state.h"
#include "java/s3/halvex_s3_runtime.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/halvex_writer_s3_impl.h"
#include "modes/s3/lib_s3_main.h"

namespace {

[[maybe_unused]] const int kS3WriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexS3WriterClass>();

std::shared_ptr<NativeClass> s3WriterClass(JNIEnv* env) {
    return HalvexS3WriterClass::theClass(env);
}

std::shared_ptr<HalvexWriterImpl> makeS3Writer() {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    return root ? std::make_shared<kestrun::modes::s3::HalvexWriterS3Impl>(root) : nullptr;
}

constexpr kestrun::jni::StreamWriterMode kS3WriterMode{
    &s3WriterClass, kestrun::jni::kS3RootRuntime,
    "Native object HalvexS3WriterObject is not initialized properly", kestrun::jni::kHeaderMissing,
    kestrun::jni::kHeaderMissingText};

std::shared_ptr<ClientCallBase> makeS3CreateCall(const std::shared_ptr<LibclientMain>& main,
                                                  const std::shared_ptr<ClientRequestBase>& request) {
    return std::make_shared<kestrun::modes::s3::clS3CreateCall>(main, request);
}

using kestrun::jni::WriterStep;
using kestrun::jni::WriterTable;

}  // namespace

namespace kestrun::jni {
const StreamOpenMode kS3OpenWriterMode{kS3RootRuntime, &makeS3CreateCall, kHeaderMissing,
                                       kHeaderMissingText};
}  // namespace kestrun::jni

HalvexS3WriterClass::HalvexS3WriterClass() : NativeClass("com/quessaro/halvex/HalvexS3Writer") {}

std::shared_ptr<HalvexS3WriterClass>& HalvexS3WriterClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexS3WriterClass>(env);
}

bool HalvexS3WriterClass::init(JNIEnv* env) {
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

HalvexS3WriterObject::HalvexS3WriterObject()
    : HalvexStreamWriterObject(HalvexS3WriterClass::theClass(nullptr), &makeS3Writer) {}

std::shared_ptr<HalvexStreamWriterObject> HalvexS3WriterObject::createWriter() {
    auto object = std::make_shared<HalvexS3WriterObject>();
    return HalvexStreamWriterObject::enter(object) ? object : nullptr;
}

jobject JNICALL HalvexS3WriterClass::jni_write(JNIEnv* env, jobject self, jobject request,
                                                jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kWrite,
                                            WriterTable::kCommon, kS3WriterMode);
}

jobject JNICALL HalvexS3WriterClass::jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                                     jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kWrite,
                                            WriterTable::kWriteCache, kS3WriterMode);
}

jobject JNICALL HalvexS3WriterClass::jni_flushMultipartUpload(JNIEnv* env, jobject self,
                                                               jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr,
                                            WriterStep::kFlushMultipartUpload,
                                            WriterTable::kCommon, kS3WriterMode);
}

jobject JNICALL HalvexS3WriterClass::jni_directUpload(JNIEnv* env, jobject self, jobject request,
                                                       jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kDirectUpload,
                                            WriterTable::kCommon, kS3WriterMode);
}

jobject JNICALL HalvexS3WriterClass::jni_flush(JNIEnv* env, jobject self, jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr, WriterStep::kFlush,
                                            WriterTable::kCommon, kS3WriterMode);
}

jobject JNICALL HalvexS3WriterClass::jni_finalize(JNIEnv* env, jobject self, jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr, WriterStep::kFinalize,
                                            WriterTable::kCommon, kS3WriterMode);
}

void JNICALL HalvexS3WriterClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::streamWriterDestroy(env, self, kS3WriterMode);
}
