#include "java/hdfs/halvex_hdfs_writer.h"

#include "java/halvex/rovuradud_jni_state.h"
#include "java/hdfs/halvex_hdfs_runtime.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/halvex_writer_hdfs_impl.h"

namespace {

[[maybe_unused]] const int kHdfsWriterRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexHdfsWriterClass>();

std::shared_ptr<NativeClass> hdfsWriterClass(JNIEnv* env) {
    return HalvexHdfsWriterClass::theClass(env);
}

std::shared_ptr<HalvexWriterImpl> makeHdfsWriter() {
    std::shared_ptr<LibHdfsMain> root = currentGlobalLibHdfsMain();
    return root ? std::make_shared<kestrun::modes::hdfs::HalvexWriterHdfsImpl>(root) : nullptr;
}

constexpr kestrun::jni::StreamWriterMode kHdfsWriterMode{
    &hdfsWriterClass, kestrun::jni::kHdfsRootRuntime,
    "Native object HalvexHdfsWriterObject is not initialized properly",
    kestrun::jni::kHeaderMissing, kestrun::jni::kHeaderMissingText};

std::shared_ptr<ClientCallBase> makeHdfsCreateCall(const std::shared_ptr<LibclientMain>&,
                                                   const std::shared_ptr<ClientRequestBase>& request) {
    return std::make_shared<kestrun::modes::hdfs::clHdfsCreateCall>(currentGlobalLibHdfsMain(),
                                                                     request);
}

using kestrun::jni::WriterStep;
using kestrun::jni::WriterTable;

}  // namespace

namespace kestrun::jni {
const StreamOpenMode kHdfsOpenWriterMode{kHdfsRootRuntime, &makeHdfsCreateCall, kHeaderMissing,
                                         kHeaderMissingText};
}  // namespace kestrun::jni

HalvexHdfsWriterClass::HalvexHdfsWriterClass()
    : NativeClass("com/quessaro/halvex/HalvexHdfsWriter") {}

std::shared_ptr<HalvexHdfsWriterClass>& HalvexHdfsWriterClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexHdfsWriterClass>(env);
}

bool HalvexHdfsWriterClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    const char* future = "com/quessaro/halvex/HalvexFuture";
    const char* buffer = "java/nio/ByteBuffer";
    addNativeMethod("writeInternal", reinterpret_cast<void*>(&jni_write), future, buffer, buffer,
                    nullptr);
    addNativeMethod("writeDirect", reinterpret_cast<void*>(&jni_writeCache), future, buffer,
                    buffer, nullptr);
    addNativeMethod("directUpload", reinterpret_cast<void*>(&jni_directUpload), future, buffer,
                    buffer, nullptr);
    addNativeMethod("flushInternal", reinterpret_cast<void*>(&jni_flush), future, buffer, nullptr);
    addNativeMethod("finalizeInternal", reinterpret_cast<void*>(&jni_finalize), future, buffer,
                    nullptr);
    addNativeMethod("destroy", reinterpret_cast<void*>(&jni_destroy), "V", nullptr);
    return registerNativeMethods(env);
}

HalvexHdfsWriterObject::HalvexHdfsWriterObject()
    : HalvexStreamWriterObject(HalvexHdfsWriterClass::theClass(nullptr), &makeHdfsWriter) {}

std::shared_ptr<HalvexStreamWriterObject> HalvexHdfsWriterObject::createWriter() {
    auto object = std::make_shared<HalvexHdfsWriterObject>();
    return HalvexStreamWriterObject::enter(object) ? object : nullptr;
}

jobject JNICALL HalvexHdfsWriterClass::jni_write(JNIEnv* env, jobject self, jobject request,
                                                 jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kWrite,
                                            WriterTable::kCommon, kHdfsWriterMode);
}

jobject JNICALL HalvexHdfsWriterClass::jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                                      jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kWrite,
                                            WriterTable::kWriteCache, kHdfsWriterMode);
}

jobject JNICALL HalvexHdfsWriterClass::jni_directUpload(JNIEnv* env, jobject self,
                                                        jobject request, jobject data) {
    return kestrun::jni::streamWriterNative(env, self, request, data, WriterStep::kDirectUpload,
                                            WriterTable::kWriteCache, kHdfsWriterMode);
}

jobject JNICALL HalvexHdfsWriterClass::jni_flush(JNIEnv* env, jobject self, jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr, WriterStep::kFlush,
                                            WriterTable::kCommon, kHdfsWriterMode);
}

jobject JNICALL HalvexHdfsWriterClass::jni_finalize(JNIEnv* env, jobject self, jobject request) {
    return kestrun::jni::streamWriterNative(env, self, request, nullptr, WriterStep::kFinalize,
                                            WriterTable::kCommon, kHdfsWriterMode);
}

void JNICALL HalvexHdfsWriterClass::jni_destroy(JNIEnv* env, jobject self) {
    kestrun::jni::streamWriterDestroy(env, self, kHdfsWriterMode);
}
