// The cache-management natives of HalvexCache: caching, uncaching, archiving and progress of one
// file, the recovery of staged writes, the directory archive, restore and unarchive, the atomic
// cache, the metadata diff and sync, and the destroy of every cache of the client. Each runs one
// call of the object-store cache mode over the root that HalvexCache.init published; the native
// reads nothing of its request table but the request header.

#include <exception>
#include <memory>

#include "client/destroy_cache_calls.h"
#include "common/error_msg.h"
#include "common/generated/clt_archive_dir_request_proto.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/clt_recover_request_proto.h"
#include "common/generated/clt_restore_dir_request_proto.h"
#include "common/generated/clt_unarchive_dir_request_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "java/qor/halvex_cache_class.h"
#include "java/qor/halvex_native_call.h"
#include "modes/qor/call/cache/cache_admin_calls.h"
#include "modes/qor/call/cache/cache_recover_call.h"

namespace {

namespace admin_pt = kestrun::protocol::type;
namespace admin_mq = kestrun::modes::qor;
using kestrun::jni::JniRequest;
using kestrun::jni::JniRequestPtr;

}  // namespace

#define KESTRUN_CACHE_ADMIN_NATIVE(fn, Proto, Call)                                             \
    jobject JNICALL HalvexCacheClass::fn(JNIEnv* env, jobject, jobject request) {               \
        return kestrun::jni::runCallNative<admin_pt::Proto, admin_mq::Call>(                    \
            env, request, nullptr, kestrun::jni::DataUse::kNone, kestrun::jni::kQorRootRuntime, \
            "HalvexCache");                                                                     \
    }

KESTRUN_CACHE_ADMIN_NATIVE(jni_cacheObject, NssFileletCacheRequestProto, clCacheCacheFileletCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_uncacheObject, NssFileletUncacheRequestProto,
                           clCacheUncacheFileletCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_archiveObject, NssFileletArchiveRequestProto,
                           clCacheArchiveFileletCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_unarchiveObject, NssFileletUnarchiveRequestProto,
                           clCacheUnarchiveFileletCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_checkProgress, NssCheckProgressRequestProto,
                           clCacheCheckProgressCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_recover, CltRecoverRequestProto, clCacheRecoverCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_archiveDir, CltArchiveDirRequestProto, clCacheArchiveDirCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_restoreDir, CltRestoreDirRequestProto, clCacheRestoreDirCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_atomicCache, CltAtomicCacheRequestProto, clCacheAtomicCacheCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_unarchiveDir, CltUnarchiveDirRequestProto, clCacheUnarchiveDirCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_metaDiff, NssFileletDiffRequestProto, clCacheMetaDiffCall)
KESTRUN_CACHE_ADMIN_NATIVE(jni_metaSync, NssFileletSyncRequestProto, clCacheMetaSyncCall)

#undef KESTRUN_CACHE_ADMIN_NATIVE

// The header names the reserved namespace "empty_ns", which the call framework maps to the
// client's default namespace connector; it carries no user, credentials or endpoint.
jobject JNICALL HalvexCacheClass::jni_destroyCache(JNIEnv* env, jobject) {
    return kestrun::jni::destroyCacheNative(env, kestrun::jni::kQorRootRuntime, "HalvexCache");
}

jobject kestrun::jni::destroyCacheNative(JNIEnv* env, const NativeRuntime& runtime,
                                         const char* who) {
    JniRequestPtr jniRequest;
    try {
        std::shared_ptr<LibclientMain> main = runtime.get();
        jniRequest = std::make_shared<JniRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        if (!main) {
            jniRequest->fail(env, kestrun::jni::kNotReady, runtime.missingText);
            return jniRequest->futureLocal(env);
        }
        auto header = std::make_shared<admin_pt::RequestHeaderProto>();
        header->setNsName(std::make_shared<std::string>(*EMPTY_NS_NAME));
        jniRequest->_requestHeader = std::move(header);
        auto call = std::make_shared<clDestroyCacheCall>(
            main, std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->execute();
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return kestrun::jni::failAfterException(env, jniRequest, who, e.what());
    } catch (...) {
        return kestrun::jni::failAfterException(env, jniRequest, who, "unexpected failure");
    }
}
