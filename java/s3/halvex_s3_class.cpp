/*
 * Defines the HalvexS3 JNI entry points and s3RootRuntime, which reads the runtime from the global
 * LibS3Main. init passes the S3 writer and reader Java class names to addObjectModeNatives before
 * registering. jni_init makes the root and installs the cache mode hooks through runModeInit.
 * jni_create and jni_openObject hand off to the shared writer and reader helpers, passing the S3
 * modes and factory functions. Two macros generate the remaining natives: each feeds
 * runBuiltNative a request proto and an s3NativeCall over kS3RootRuntime, with either a
 * namespace-service method id or 0.
 */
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
#include "java/qor/halvex_mode_class.h"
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

// The static's initialiser places HalvexS3Class in the binding's JNI init list; the value itself
// is unused.
[[maybe_unused]] const int kS3Registered = RovuradudJniState::registerJniClassForInit<HalvexS3Class>();

}  // namespace

// This returns null until createGlobalLibS3Main has run in jni_init, and that null runtime is what
// natives called before init run into.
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
    kestrun::jni::addObjectModeNatives(*this, "com/quessaro/halvex/HalvexS3Writer",
                                       "com/quessaro/halvex/HalvexS3Reader");
    return registerNativeMethods(env);
}

// The hooks are installed inside the same once-only body, right after the root is created, so they
// are installed exactly when the first root is made.
void JNICALL HalvexS3Class::jni_init(JNIEnv* env, jobject) {
    // One root, also under concurrent first calls; a second init changes nothing.
    kestrun::jni::runModeInit(env, "HalvexS3", [] {
        createGlobalLibS3Main();
        kestrun::modes::qor::installCacheModeHooks();
    });
}

// The S3 writer open mode and HalvexS3WriterObject::createWriter are the only S3-specific inputs;
// createStreamWriter does the rest.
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

// The method argument is the namespace-service id handed to s3NativeCall; for example,
// jni_renameObjects expands with 3003, so its call gets setMethodId(3003), while 0 skips that
// step.
#define KESTRUN_S3_NATIVE(fn, Proto, Call, method)                                             \
    jobject JNICALL HalvexS3Class::fn(JNIEnv* env, jobject, jobject request) {                \
        return kestrun::jni::runBuiltNative<pt::Proto>(                                        \
            env, request, nullptr, DataUse::kNone, kestrun::jni::kS3RootRuntime, "HalvexS3",   \
            &kestrun::jni::s3NativeCall<ms3::Call, method>);                                   \
    }
// Data natives always use method 0 and forward the direct buffer together with its use: kRead for
// readObject, kWrite for uploadPart and putObject.
#define KESTRUN_S3_DATA_NATIVE(fn, Proto, Call, use)                                            \
    jobject JNICALL HalvexS3Class::fn(JNIEnv* env, jobject, jobject request, jobject data) {   \
        return kestrun::jni::runBuiltNative<pt::Proto>(env, request, data, use,                 \
                                                       kestrun::jni::kS3RootRuntime, "HalvexS3", \
                                                       &kestrun::jni::s3NativeCall<ms3::Call, 0>); \
    }

// In this block only rename (3003) and delete (3002) carry a method id; every other row passes 0.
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
