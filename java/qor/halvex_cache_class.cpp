/*
 * Binds the Java class HalvexCache to its natives and defines the natives that are plain
 * request-in, future-out calls. The class is queued for initialisation with the JNI state at
 * static-initialisation time; `init` then resolves the Java class, adds the object-mode natives
 * shared with other modes plus three extra ones, and registers them all in one call. `jni_init`
 * sets up the process's object-store root and cache-mode hooks. Every other native here forwards
 * its request, and for reads, puts and part uploads a data buffer, to one generic runner, naming
 * the protocol type and the cache-mode call to run.
 */
#include "java/qor/halvex_cache_class.h"

#include <exception>
#include <string>
#include <utility>
#include <type_traits>

#include "client/libclient_main.h"
#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_complete_upload_request_proto.h"
#include "common/generated/clt_copy_part_request_proto.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_get_file_checksum2_request_proto.h"
#include "common/generated/clt_get_file_checksum_request_proto.h"
#include "common/generated/clt_init_upload_request_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_logging.h"
#include "java/halvex/java_halvex_future.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/qor/halvex_mode_class.h"
#include "java/qor/halvex_native_call.h"
#include "java/qor/halvex_qor_reader.h"
#include "java/qor/halvex_qor_writer.h"
#include "java/vnf/jni_request.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/call/cache/cache_check_permission_call.h"
#include "modes/qor/call/cache/cache_mode_hooks.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/qor/lib_qor_main.h"

namespace pt = kestrun::protocol::type;
namespace mq = kestrun::modes::qor;
using kestrun::jni::DataUse;
using kestrun::jni::JniRequest;
using kestrun::jni::JniRequestPtr;
using kestrun::jni::RequestProblem;

namespace {

// The value is unused; the call itself queues HalvexCacheClass, during static initialisation, for
// the JNI state to initialise.
[[maybe_unused]] const int kRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexCacheClass>();

}  // namespace

HalvexCacheClass::HalvexCacheClass() : NativeClass("com/quessaro/halvex/HalvexCache") {}

std::shared_ptr<HalvexCacheClass>& HalvexCacheClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexCacheClass>(env);
}

bool HalvexCacheClass::init(JNIEnv* env) {
    // If the Java class or its native-object field cannot be resolved, nothing is added or
    // registered.
    if (!NativeClass::init(env)) {
        return false;
    }
    // The writer and reader class names are passed on so the shared object-mode natives can be
    // recorded with those Java types in their signatures.
    kestrun::jni::addObjectModeNatives(*this, "com/quessaro/halvex/HalvexQorWriter",
                                       "com/quessaro/halvex/HalvexQorReader");
    // All three functions have the same C++ type, which the initializer list needs; each is
    // recorded as taking a java/nio/ByteBuffer and returning a com/quessaro/halvex/HalvexFuture. A
    // native with a different signature cannot join this list.
    for (auto [name, fn] : {std::pair{"recover", &jni_recover}, std::pair{"metaDiff", &jni_metaDiff},
                            std::pair{"metaSync", &jni_metaSync}}) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), "com/quessaro/halvex/HalvexFuture",
                        "java/nio/ByteBuffer", nullptr);
    }
    // Registration happens once, after every method is recorded; a method added after this call
    // would never be registered.
    return registerNativeMethods(env);
}

void JNICALL HalvexCacheClass::jni_init(JNIEnv* env, jobject) {
    // The global LibQorMain is created before the cache-mode hooks are installed.
    kestrun::jni::runModeInit(env, "HalvexCache", [] {
        createGlobalLibQorMain();
        kestrun::modes::qor::installCacheModeHooks();
    });
}

jobject JNICALL HalvexCacheClass::jni_openObject(JNIEnv* env, jobject, jobject request,
                                                 jobject javaReader) {
    // The reader factory is handed over as a function pointer, so the shared open path builds a
    // HalvexQorReaderObject and binds it to `javaReader`.
    return kestrun::jni::openStreamReader(env, request, javaReader, kestrun::jni::kQorOpenReaderMode,
                                          &HalvexQorReaderObject::createReader);
}

jobject JNICALL HalvexCacheClass::jni_create(JNIEnv* env, jobject, jobject request,
                                             jobject javaWriter) {
    // Mirrors the open path, with the writer open mode and the HalvexQorWriterObject factory.
    return kestrun::jni::createStreamWriter(env, request, javaWriter,
                                            kestrun::jni::kQorOpenWriterMode,
                                            &HalvexQorWriterObject::createWriter);
}

// Defines a request-only native: it passes no data buffer and DataUse::kNone, and uses the root
// runtime and the "HalvexCache" label like every other native of this class.
#define KESTRUN_CACHE_NATIVE(fn, Proto, Call)                                                     \
    jobject JNICALL HalvexCacheClass::fn(JNIEnv* env, jobject, jobject request) {                 \
        return kestrun::jni::runCallNative<pt::Proto, mq::Call>(                                  \
            env, request, nullptr, DataUse::kNone, kestrun::jni::kQorRootRuntime, "HalvexCache"); \
    }
// Defines a native that also takes a data buffer, passing it with the given DataUse to the same
// runner.
#define KESTRUN_CACHE_DATA_NATIVE(fn, Proto, Call, use)                                         \
    jobject JNICALL HalvexCacheClass::fn(JNIEnv* env, jobject, jobject request, jobject data) { \
        return kestrun::jni::runCallNative<pt::Proto, mq::Call>(                                \
            env, request, data, use, kestrun::jni::kQorRootRuntime, "HalvexCache");             \
    }

// Reads pass DataUse::kRead, while puts and part uploads pass DataUse::kWrite. Every other native
// below takes only its request.
KESTRUN_CACHE_NATIVE(jni_initUploadObject, CltInitUploadRequestProto, clCacheInitUploadCall)
KESTRUN_CACHE_DATA_NATIVE(jni_uploadPart, CltUploadPartRequestProto, clCacheUploadPartCall,
                          DataUse::kWrite)
KESTRUN_CACHE_NATIVE(jni_copyPart, CltCopyPartRequestProto, clCacheCopyPartCall)
KESTRUN_CACHE_NATIVE(jni_completeUploadObject, CltCompleteUploadRequestProto,
                     clCacheCompleteUploadCall)
KESTRUN_CACHE_NATIVE(jni_listMultipartUpload, CltListMultiUploadRequestProto,
                     clCacheListMultipartUploadCall)
KESTRUN_CACHE_NATIVE(jni_abortUploadObject, CltAbortUploadRequestProto, clCacheAbortUploadCall)
KESTRUN_CACHE_DATA_NATIVE(jni_readObject, CltReadRequestProto, clCacheReadObjectCall,
                          DataUse::kRead)
KESTRUN_CACHE_DATA_NATIVE(jni_putObject, CltWriteRequestProto, clCachePutObjectCall,
                          DataUse::kWrite)

KESTRUN_CACHE_NATIVE(jni_mkdir, CltMkdirRequestProto, clCacheWriteDirectoryCall)
KESTRUN_CACHE_NATIVE(jni_renameObjects, CltRenameRequestProto, clCacheRenameObjectCall)
KESTRUN_CACHE_NATIVE(jni_deleteObjects, CltDeleteRequestProto, clCacheDeleteObjectCall)
KESTRUN_CACHE_NATIVE(jni_getObjectStatus, CltStatusRequestProto, clCacheGetObjectStatusCall)
KESTRUN_CACHE_NATIVE(jni_listObjects, CltListRequestProto, clCacheListObjectCall)
KESTRUN_CACHE_NATIVE(jni_getFileletBlockLocations, NssGetCacheBlockLocationsRequestProto,
                     clCacheGetBlockLocatonsCall)
KESTRUN_CACHE_NATIVE(jni_checkPermission, nssCheckPermissionRequestProto,
                     clCacheCheckPermissionCall)
KESTRUN_CACHE_NATIVE(jni_getContentSummary, NssFileletSummaryRequestProto,
                     clCacheGetContentSummaryCall)
KESTRUN_CACHE_NATIVE(jni_getFileChecksum, CltGetFileChecksumRequestProto,
                     clCacheGetFileChecksumCall)
KESTRUN_CACHE_NATIVE(jni_getFileChecksum2, CltGetFileChecksum2RequestProto,
                     clCacheGetFileChecksum2Call)

#undef KESTRUN_CACHE_NATIVE
#undef KESTRUN_CACHE_DATA_NATIVE
