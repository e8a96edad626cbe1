// The location, permission and cache-management natives of HalvexS3. Each runs one S3 cache-mode
// call over the S3 root's runtime with the namespace-service method id of its row; "cache" and
// "atomicCache" are built over the root itself, and "destroyCache" builds its own header.

#include <memory>

#include "client/libclient_main.h"
#include "common/generated/clt_archive_dir_request_proto.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/clt_get_file_checksum2_request_proto.h"
#include "common/generated/clt_get_file_checksum_request_proto.h"
#include "common/generated/clt_restore_dir_request_proto.h"
#include "common/generated/clt_unarchive_dir_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "java/qor/halvex_native_call.h"
#include "java/s3/halvex_s3_class.h"
#include "java/s3/halvex_s3_runtime.h"
#include "modes/s3/call/s3_check_permission_call.h"
#include "modes/s3/call/s3_mgmt_calls.h"
#include "modes/s3/call/s3_ns_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace {

namespace mgmt_pt = kestrun::protocol::type;
namespace mgmt_s3 = kestrun::modes::s3;

// "cache" and "atomicCache" take the root, whose runtime the native checked already.
template <typename Call>
std::shared_ptr<ClientCallBase> s3RootCall(const std::shared_ptr<LibclientMain>&,
                                           const std::shared_ptr<ClientRequestBase>& request) {
    // The runtime argument is ignored, and the call is built over the global root, which is read
    // again here. The native's kS3RootRuntime check runs before this point, so the root existed
    // when that check ran.
    return std::make_shared<Call>(currentGlobalLibS3Main(), request);
}

}  // namespace

// This macro matches the one in the main class file but draws protos and calls from the management
// namespaces; each row's id reaches setMethodId through s3NativeCall.
#define KESTRUN_S3_MGMT_NATIVE(fn, Proto, Call, method)                                      \
    jobject JNICALL HalvexS3Class::fn(JNIEnv* env, jobject, jobject request) {              \
        return kestrun::jni::runBuiltNative<mgmt_pt::Proto>(                                 \
            env, request, nullptr, kestrun::jni::DataUse::kNone, kestrun::jni::kS3RootRuntime, \
            "HalvexS3", &kestrun::jni::s3NativeCall<mgmt_s3::Call, method>);                 \
    }
// These natives take no method id, because s3RootCall builds the call from the root rather than
// from the LibclientMain that s3NativeCall passes.
#define KESTRUN_S3_ROOT_NATIVE(fn, Proto, Call)                                               \
    jobject JNICALL HalvexS3Class::fn(JNIEnv* env, jobject, jobject request) {              \
        return kestrun::jni::runBuiltNative<mgmt_pt::Proto>(                                 \
            env, request, nullptr, kestrun::jni::DataUse::kNone, kestrun::jni::kS3RootRuntime, \
            "HalvexS3", &s3RootCall<mgmt_s3::Call>);                                         \
    }

// Every MGMT row here has a nonzero id, so each of these calls sets a method id; for example,
// getFileletBlockLocations gets 3011 and checkPermission gets 3008.
KESTRUN_S3_MGMT_NATIVE(jni_getFileletBlockLocations, NssGetCacheBlockLocationsRequestProto,
                       clS3GetBlockLocatonsCall, 3011)
KESTRUN_S3_MGMT_NATIVE(jni_checkPermission, nssCheckPermissionRequestProto,
                       clS3CheckPermissionCall, 3008)
KESTRUN_S3_ROOT_NATIVE(jni_cacheObject, NssFileletCacheRequestProto, clS3CacheFileletCall)
KESTRUN_S3_MGMT_NATIVE(jni_uncacheObject, NssFileletUncacheRequestProto, clS3UncacheFileletCall,
                       3013)
KESTRUN_S3_MGMT_NATIVE(jni_archiveObject, NssFileletArchiveRequestProto, clS3ArchiveFileletCall,
                       3014)
KESTRUN_S3_MGMT_NATIVE(jni_unarchiveObject, NssFileletUnarchiveRequestProto,
                       clS3UnarchiveFileletCall, 3015)
KESTRUN_S3_MGMT_NATIVE(jni_checkProgress, NssCheckProgressRequestProto, clS3CheckProgressCall,
                       3018)
KESTRUN_S3_MGMT_NATIVE(jni_getContentSummary, NssFileletSummaryRequestProto,
                       clS3GetContentSummaryCall, 3007)
KESTRUN_S3_MGMT_NATIVE(jni_getFileChecksum, CltGetFileChecksumRequestProto,
                       clS3GetFileChecksumCall, 3020)
KESTRUN_S3_MGMT_NATIVE(jni_getFileChecksum2, CltGetFileChecksum2RequestProto,
                       clS3GetFileChecksum2Call, 3021)
KESTRUN_S3_MGMT_NATIVE(jni_archiveDir, CltArchiveDirRequestProto, clS3ArchiveDirCall, 3028)
KESTRUN_S3_MGMT_NATIVE(jni_restoreDir, CltRestoreDirRequestProto, clS3RestoreDirCall, 3029)
KESTRUN_S3_ROOT_NATIVE(jni_atomicCache, CltAtomicCacheRequestProto, clS3AtomicCacheCall)
KESTRUN_S3_MGMT_NATIVE(jni_unarchiveDir, CltUnarchiveDirRequestProto, clS3UnarchiveDirCall, 3030)

#undef KESTRUN_S3_MGMT_NATIVE
#undef KESTRUN_S3_ROOT_NATIVE

jobject JNICALL HalvexS3Class::jni_destroyCache(JNIEnv* env, jobject) {
    // destroyCache receives no request, so it skips runBuiltNative and gives destroyCacheNative
    // only the S3 runtime and the "HalvexS3" label.
    return kestrun::jni::destroyCacheNative(env, kestrun::jni::kS3RootRuntime, "HalvexS3");
}
