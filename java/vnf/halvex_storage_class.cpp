/*
 * Implements the native side of the Java class com/quessaro/halvex/HalvexStorage and registers it.
 * Static initialisation adds the class to RovuradudJniState's list, and init then records each
 * Java method name with its native function and class names before registering them all with the
 * machine. Most methods hand their request buffer to runVnfNative, paired with a request proto
 * type and a block call type. The namespace-info, namespace-list and sysinfo-bucket queries
 * instead run here in one synchronous pass: storageQuery parses the request, the call runs,
 * storageBuffer wraps the result bytes, and storageQueryFailed turns any C++ exception into a
 * logged null.
 */
#include "java/vnf/halvex_storage_class.h"

#include <exception>
#include <string>

#include "client/libclient_options.h"
#include "client/namespace_info_call.h"
#include "common/generated/clt_audit_log_info_request_proto.h"
#include "common/generated/clt_file_checksum_request_proto.h"
#include "common/generated/clt_namespace_info_request_proto.h"
#include "common/generated/ns_audit_log_info_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_close2_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_get_xattr_request_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_list_xattrs_request_proto.h"
#include "common/generated/nss_filelet_remove_xattr_request_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "common/generated/nss_filelet_set_owner_request_proto.h"
#include "common/generated/nss_filelet_set_permission_request_proto.h"
#include "common/generated/nss_filelet_set_xattr_request_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_get_filelet_block_locations_request_proto.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_options.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/vnf/vnf_native_call.h"
#include "modes/vnf/call/block/block_calls.h"
#include "modes/vnf/call/block/block_close2_call.h"

namespace {

namespace st_pt = kestrun::protocol::type;
namespace st_vnf = kestrun::modes::vnf;
using kestrun::jni::runVnfNative;

// The registration happens as a side effect of initialising this constant during static
// initialisation. The value itself is never read, which is why it carries maybe_unused.
[[maybe_unused]] const int kStorageRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexStorageClass>();

// Every runVnfNative call below passes this as its caller name, so all forwarded methods share one
// label.
constexpr const char* kStorageWho = "HalvexStorage";

// A new direct buffer holding a copy of the bytes, as a local reference for Java; null for none.
jobject storageBuffer(JNIEnv* env, const StringPtr& bytes) {
    // A null and an empty byte string both give a null Java result, so Java sees a single form for
    // "no data" and no zero-length buffer is ever built.
    if (!bytes || bytes->empty()) return nullptr;
    // The buffer gets a copy of the bytes. The NOOP policy's delete leaves a reference alive, so
    // the local reference from getJavaObject can be returned to Java after the wrapper is gone.
    auto buffer = JavaByteBuffer::make(JniRefPolicy::NOOP, bytes, env);
    // A failed buffer creation also becomes null, the same as having no bytes.
    return buffer ? buffer->getJavaObject() : nullptr;
}

// The request bytes of a buffer-form query, or null (logged) when there are none.
template <typename Proto>
std::shared_ptr<Proto> storageQuery(JNIEnv* env, jobject request) {
    // Three cases give null before any parsing: a null request, a request JniRequest cannot wrap,
    // and null or empty prepared bytes. Only non-empty bytes reach Proto::fromData.
    if (request == nullptr) return nullptr;
    kestrun::jni::JniRequest copy;
    if (!copy.wrapRequest(env, request)) return nullptr;
    StringPtr bytes = copy.prepareRequest();
    return bytes && !bytes->empty() ? Proto::fromData(bytes) : nullptr;
}

// Shared catch path for the synchronous queries. It clears any pending Java exception so that the
// null handed back is not accompanied by a thrown exception. It returns null so a catch block can
// return its result directly.
jobject storageQueryFailed(JNIEnv* env, const char* what) {
    KLOG(WARNING) << "HalvexStorage query failed: " << what;
    if (env->ExceptionCheck()) env->ExceptionClear();
    return nullptr;
}

}  // namespace

// The class is identified by its slash-separated binary name, the form JNI class lookup uses.
HalvexStorageClass::HalvexStorageClass() : NativeClass("com/quessaro/halvex/HalvexStorage") {}

// Returns by reference the shared pointer that bindJavaClass keeps for this class.
std::shared_ptr<HalvexStorageClass>& HalvexStorageClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexStorageClass>(env);
}

// If the base init fails, no native methods are added or registered.
bool HalvexStorageClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    const char* future = "com/quessaro/halvex/HalvexFuture";
    const char* buffer = "java/nio/ByteBuffer";
    // In each addNativeMethod call the first class name after the function is the return type and
    // the rest are parameters, ended by nullptr. Every method added through this helper returns a
    // HalvexFuture and takes one ByteBuffer.
    auto futureForm = [&](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), future, buffer, nullptr);
    };
    // "V" with no parameters matches jni_init, which takes no request.
    addNativeMethod("init", reinterpret_cast<void*>(&jni_init), "V", nullptr);
    futureForm("getFileChecksum", &jni_getFileletChecksum);
    // create and open take a writer or reader object after the request buffer, so they cannot use
    // futureForm.
    addNativeMethod("create", reinterpret_cast<void*>(&jni_createFilelet), future, buffer,
                    "com/quessaro/halvex/HalvexVnfWriter", nullptr);
    addNativeMethod("open", reinterpret_cast<void*>(&jni_open), future, buffer,
                    "com/quessaro/halvex/HalvexVnfReader", nullptr);
    futureForm("rename", &jni_renameFilelet);
    futureForm("delete", &jni_deleteFilelet);
    futureForm("getFileStatus", &jni_getFileletStatus);
    futureForm("list", &jni_listFilelet);
    futureForm("finalizeFile", &jni_finalize);
    futureForm("getXattr", &jni_getXattrFilelet);
    futureForm("setXattr", &jni_setXattrFilelet);
    futureForm("listXattrs", &jni_listXattrsFilelet);
    futureForm("removeXattr", &jni_removeXattrFilelet);
    futureForm("setPermission", &jni_setPermissionFilelet);
    futureForm("setOwner", &jni_setOwnerFilelet);
    futureForm("getFileBlockLocations", &jni_getFileletBlockLocations);
    futureForm("getContentSummary", &jni_getContentSummary);
    // These two return a ByteBuffer directly rather than a future. The list form takes no
    // parameter, matching jni_getNamespaceInfoList's signature.
    addNativeMethod("getNamespaceInfo", reinterpret_cast<void*>(&jni_getNamespaceInfo), buffer,
                    buffer, nullptr);
    addNativeMethod("getNamespaceInfoList", reinterpret_cast<void*>(&jni_getNamespaceInfoList),
                    buffer, nullptr);
    futureForm("checkPermission", &jni_checkPermission);
    futureForm("cache", &jni_cache);
    futureForm("uncache", &jni_uncache);
    futureForm("archive", &jni_archive);
    futureForm("unarchive", &jni_unarchive);
    futureForm("checkProgress", &jni_checkProgress);
    futureForm("close2", &jni_close2);
    addNativeMethod("getSysInfoBucket", reinterpret_cast<void*>(&jni_getSysInfoBucket), buffer,
                    buffer, nullptr);
    // Registration runs once, after every method has been added, and its result is what init
    // reports.
    return registerNativeMethods(env);
}

// A failure to obtain the main instance is swallowed, so Java sees a normal void return with
// nothing pending. Only std::exception failures are logged; other throws are silently dropped.
void JNICALL HalvexStorageClass::jni_init(JNIEnv* env, jobject) {
    try {
        kestrun::modes::vnf::obtainLibVnfMain();
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexStorage init failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

// A missing runtime or an unusable request each give null without a log line here. Otherwise the
// name and namespace address read from the request drive the call, and its bytes become a direct
// buffer.
jobject JNICALL HalvexStorageClass::jni_getNamespaceInfo(JNIEnv* env, jobject, jobject request) {
    try {
        std::shared_ptr<LibclientMain> runtime = kestrun::jni::vnfRuntime();
        if (!runtime) return nullptr;
        auto table = storageQuery<st_pt::CltNamespaceInfoRequestProto>(env, request);
        if (!table) return nullptr;
        clGetNamespaceInfoCall call(runtime);
        return storageBuffer(env, call.getNamespaceInfo(table->getName(), table->getNsAddress()));
    } catch (const std::exception& e) {
        return storageQueryFailed(env, e.what());
    } catch (...) {
        return storageQueryFailed(env, "unexpected failure");
    }
}

// Same flow as the single query, but with no request to parse.
jobject JNICALL HalvexStorageClass::jni_getNamespaceInfoList(JNIEnv* env, jobject) {
    try {
        std::shared_ptr<LibclientMain> runtime = kestrun::jni::vnfRuntime();
        if (!runtime) return nullptr;
        clGetNamespaceInfoCall call(runtime);
        return storageBuffer(env, call.getNamespaceInfoList());
    } catch (const std::exception& e) {
        return storageQueryFailed(env, e.what());
    } catch (...) {
        return storageQueryFailed(env, "unexpected failure");
    }
}

// An absent root, or a root without options, yields null before the request is even read.
jobject JNICALL HalvexStorageClass::jni_getSysInfoBucket(JNIEnv* env, jobject, jobject request) {
    try {
        std::shared_ptr<LibVnfMain> root = kestrun::jni::currentVnfRoot();
        if (!root || !root->getOptions()) return nullptr;
        // The answer does not depend on the request; it is only read (and logged when bad).
        storageQuery<st_pt::CltAuditLogInfoRequestProto>(env, request);
        // Looks up the key under the "kestrun-namespace/" prefix with an empty default.
        StringPtr uri = root->getOptions()->getConfValue(
            std::make_shared<std::string>("kestrun-namespace/"), "namespace.sysinfo.qor.uri", "");
        auto info = std::make_shared<st_pt::NsAuditLogInfoProto>();
        // A null lookup result is replaced by an empty string, so the proto is always given a
        // value and is always encoded.
        info->setSysInfoUri(uri ? uri : std::make_shared<std::string>(""));
        return storageBuffer(env, info->encode());
    } catch (const std::exception& e) {
        return storageQueryFailed(env, e.what());
    } catch (...) {
        return storageQueryFailed(env, "unexpected failure");
    }
}

// Registered as Java getFileChecksum. This and every method below differ only in the proto type
// the request is read as and the block call run with it.
jobject JNICALL HalvexStorageClass::jni_getFileletChecksum(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::CltFileChecksumRequestProto, st_vnf::clBlockChecksumCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_renameFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletRenameRequestProto, st_vnf::clBlockRenameFileletCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_deleteFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletDeleteRequestProto, st_vnf::clBlockDeleteFileletCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_getFileletStatus(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletStatusRequestProto, st_vnf::clBlockGetFileletStatusCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_listFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletListRequestProto, st_vnf::clBlockListFileletCall>(
        env, request, kStorageWho);
}

// Registered under the Java name finalizeFile.
jobject JNICALL HalvexStorageClass::jni_finalize(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletFinalizeRequestProto, st_vnf::clBlockFinalizeFileletCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_getXattrFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletGetXattrRequestProto, st_vnf::clBlockGetXattrCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_setXattrFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletSetXattrRequestProto, st_vnf::clBlockSetXattrCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_listXattrsFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletListXattrsRequestProto, st_vnf::clBlockListXattrsCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_removeXattrFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletRemoveXattrRequestProto, st_vnf::clBlockRemoveXattrCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_setPermissionFilelet(JNIEnv* env, jobject,
                                                             jobject request) {
    return runVnfNative<st_pt::NssFileletSetPermissionRequestProto, st_vnf::clBlockSetPermCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_setOwnerFilelet(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletSetOwnerRequestProto, st_vnf::clBlockSetOwnerCall>(
        env, request, kStorageWho);
}

// Registered as Java getFileBlockLocations; the request is read as a filelet block-locations
// proto.
jobject JNICALL HalvexStorageClass::jni_getFileletBlockLocations(JNIEnv* env, jobject,
                                                                 jobject request) {
    return runVnfNative<st_pt::NssGetFileletBlockLocationsRequestProto,
                        st_vnf::clBlockGetBlockLocationsCall>(env, request, kStorageWho);
}

// Registered as Java getContentSummary, pairing the filelet summary proto with the content-summary
// call.
jobject JNICALL HalvexStorageClass::jni_getContentSummary(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletSummaryRequestProto, st_vnf::clBlockGetContentSummaryCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_checkPermission(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::nssCheckPermissionRequestProto, st_vnf::clBlockCheckPermCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_cache(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletCacheRequestProto, st_vnf::clBlockCacheFileletCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_uncache(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletUncacheRequestProto, st_vnf::clBlockUncacheFileletCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_archive(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletArchiveRequestProto, st_vnf::clBlockArchiveFileletCall>(
        env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_unarchive(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssFileletUnarchiveRequestProto,
                        st_vnf::clBlockUnarchiveFileletCall>(env, request, kStorageWho);
}

jobject JNICALL HalvexStorageClass::jni_checkProgress(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssCheckProgressRequestProto, st_vnf::clBlockCheckProgressCall>(
        env, request, kStorageWho);
}

// Registered as Java close2. Its call type comes from block_close2_call.h, which is included
// separately from block_calls.h.
jobject JNICALL HalvexStorageClass::jni_close2(JNIEnv* env, jobject, jobject request) {
    return runVnfNative<st_pt::NssClose2RequestProto, st_vnf::clBlockClose2Call>(env, request,
                                                                                 kStorageWho);
}
