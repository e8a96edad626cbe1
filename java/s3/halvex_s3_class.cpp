#include "java/s3/halvex_s3_class.h"

#include <exception>
#include <string>

#include "client/libclient_main.h"
#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_complete_upload_request_proto.h"
#include "common/generated/clt_copy_part_request_proto.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_init_upload_request_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/qor/halvex_native_call.h"
#include "java/s3/halvex_s3_reader.h"
#include "java/s3/halvex_s3_runtime.h"
#include "java/s3/halvex_s3_writer.h"
#include "modes/qor/call/cache/cache_mode_hooks.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/call/s3_ns_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace pt = kestrun::protocol::type;
namespace ms3 = kestrun::modes::s3;
using kestrun::jni::DataUse;

namespace {

[[maybe_unused]] const int kS3Registered = RovuradudJniState::registerJniClassForInit<HalvexS3Class>();

constexpr const char* kS3Future = "com/quessaro/halvex/HalvexFuture";
constexpr const char* kS3Buffer = "java/nio/ByteBuffer";

}  // namespace

std::shared_ptr<LibclientMain> kestrun::jni::s3RootRuntime() {
    std::shared_ptr<LibS3Main> root = currentGlobalLibS3Main();
    return root ? root->getLibclientMain() : nullptr;
}

HalvexS3Class::HalvexS3Class() : NativeClass("com/quessaro/halvex/HalvexS3") {}

std::shared_ptr<HalvexS3Class>& HalvexS3Class::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexS3Class>(env);
}

bool HalvexS3Class::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    auto one = [this](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), kS3Future, kS3Buffer, nullptr);
    };
    auto two = [this](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), kS3Future, kS3Buffer, kS3Buffer, nullptr);
    };
    addNativeMethod("init", reinterpret_cast<void*>(&jni_init), "V", nullptr);
    one("initUploadObject", &jni_initUploadObject);
    two("uploadPart", &jni_uploadPart);
    one("copyPart", &jni_copyPart);
    one("completeUploadObject", &jni_completeUploadObject);
    one("listMultipartUpload", &jni_listMultipartUpload);
    one("abortUploadObject", &jni_abortUploadObject);
    two("readObject", &jni_readObject);
    two("putObject", &jni_putObject);
    one("mkdir", &jni_mkdir);
    one("rename", &jni_renameObjects);
    one("delete", &jni_deleteObjects);
    one("getStatus", &jni_getObjectStatus);
    one("list", &jni_listObjects);
    addNativeMethod("create", reinterpret_cast<void*>(&jni_create), kS3Future, kS3Buffer,
                    "com/quessaro/halvex/HalvexS3Writer", nullptr);
    addNativeMethod("open", reinterpret_cast<void*>(&jni_openObject), kS3Future, kS3Buffer,
                    "com/quessaro/halvex/HalvexS3Reader", nullptr);
    one("getFileBlockLocations", &jni_getFileletBlockLocations);
    one("checkPermission", &jni_checkPermission);
    one("cache", &jni_cacheObject);
    one("uncache", &jni_uncacheObject);
    one("archive", &jni_archiveObject);
    one("unarchive", &jni_unarchiveObject);
    one("checkProgress", &jni_checkProgress);
    one("getContentSummary", &jni_getContentSummary);
    one("getFileChecksum", &jni_getFileChecksum);
    one("getFileChecksum2", &jni_getFileChecksum2);
    addNativeMethod("destroyCache", reinterpret_cast<void*>(&jni_destroyCache), kS3Future, nullptr);
    one("archiveDir", &jni_archiveDir);
    one("restoreDir", &jni_restoreDir);
    one("atomicCache", &jni_atomicCache);
    one("unarchiveDir", &jni_unarchiveDir);
    return registerNativeMethods(env);
}

void JNICALL HalvexS3Class::jni_init(JNIEnv* env, jobject) {
    try {
        // One root, also under concurrent first calls; a second init changes nothing.
        createGlobalLibS3Main();
        kestrun::modes::qor::installCacheModeHooks();
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexS3 init failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        KLOG(WARNING) << "HalvexS3 init failed";
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

jobject JNICALL HalvexS3Class::jni_create(JNIEnv* env, jobject, jobject request,
                                          jobject javaWriter) {
    return kestrun::jni::createStreamWriter(env, request, javaWriter,
                                            kestrun::jni::kS3OpenWriterMode,
                                            &HalvexS3WriterObject::createWriter);
}

jobject JNICALL HalvexS3Class::jni_openObject(JNIEnv* env, jobject, jobject request,
                                              jobject javaReader) {
    return kestrun::jni::openStreamReader(env, request, javaReader, kestrun::jni::kS3OpenReaderMode,
                                          &HalvexS3ReaderObject::createReader);
}

#define KESTRUN_S3_NATIVE(fn, Proto, Call, method)                                             \
    jobject JNICALL HalvexS3Class::fn(JNIEnv* env, jobject, jobject request) {                \
        return kestrun::jni::runBuiltNative<pt::Proto>(                                        \
            env, request, nullptr, DataUse::kNone, kestrun::jni::kS3RootRuntime, "HalvexS3",   \
            &kestrun::jni::s3NativeCall<ms3::Call, method>);                                   \
    }
#define KESTRUN_S3_DATA_NATIVE(fn, Proto, Call, use)                                            \
    jobject JNICALL HalvexS3Class::fn(JNIEnv* env, jobject, jobject request, jobject data) {   \
        return kestrun::jni::runBuiltNative<pt::Proto>(env, request, data, use,                 \
                                                       kestrun::jni::kS3RootRuntime, "HalvexS3", \
                                                       &kestrun::jni::s3NativeCall<ms3::Call, 0>); \
    }

KESTRUN_S3_NATIVE(jni_initUploadObject, CltInitUploadRequestProto, clS3InitUploadCall, 0)
KESTRUN_S3_DATA_NATIVE(jni_uploadPart, CltUploadPartRequestProto, clS3UploadPartCall,
                       DataUse::kWrite)
KESTRUN_S3_NATIVE(jni_copyPart, CltCopyPartRequestProto, clS3CopyPartCall, 0)
KESTRUN_S3_NATIVE(jni_completeUploadObject, CltCompleteUploadRequestProto, clS3CompleteUploadCall,
                  0)
KESTRUN_S3_NATIVE(jni_listMultipartUpload, CltListMultiUploadRequestProto,
                  clS3ListMultipartUploadCall, 0)
KESTRUN_S3_NATIVE(jni_abortUploadObject, CltAbortUploadRequestProto, clS3AbortUploadCall, 0)
KESTRUN_S3_DATA_NATIVE(jni_readObject, CltReadRequestProto, clS3ReadObjectCall, DataUse::kRead)
KESTRUN_S3_DATA_NATIVE(jni_putObject, CltWriteRequestProto, clS3PutObjectCall, DataUse::kWrite)

KESTRUN_S3_NATIVE(jni_mkdir, CltMkdirRequestProto, clS3WriteDirectoryCall, 0)
KESTRUN_S3_NATIVE(jni_renameObjects, CltRenameRequestProto, clS3RenameObjectCall, 3003)
KESTRUN_S3_NATIVE(jni_deleteObjects, CltDeleteRequestProto, clS3DeleteObjectCall, 3002)
KESTRUN_S3_NATIVE(jni_getObjectStatus, CltStatusRequestProto, clS3GetObjectStatusCall, 0)
KESTRUN_S3_NATIVE(jni_listObjects, CltListRequestProto, clS3ListObjectCall, 0)

#undef KESTRUN_S3_NATIVE
#undef KESTRUN_S3_DATA_NATIVE
