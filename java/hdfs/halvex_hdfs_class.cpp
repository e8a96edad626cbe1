/*
 * Implements the natives of the HDFS Java class and registers them. init creates the process's
 * HDFS-mode root through runModeInit, and create and open hand off to the shared stream writer and
 * reader with the HDFS open modes. checkProgress is written out by hand, and every other native is
 * stamped out by a macro that gives runBuiltNative a request proto type, the kHdfsRootRuntime
 * answers and a call factory. Each factory builds its HDFS call over the current global root and
 * sets a namespace-service method id only when its template argument is nonzero.
 */
#include "java/hdfs/halvex_hdfs_class.h"

#include <exception>
#include <string>

#include "client/libclient_main.h"
#include "common/error_msg.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_get_file_checksum_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/hdfs/halvex_hdfs_reader.h"
#include "java/hdfs/halvex_hdfs_runtime.h"
#include "java/hdfs/halvex_hdfs_writer.h"
#include "java/hdfs/hdfs_check_progress_call.h"
#include "java/qor/halvex_mode_class.h"
#include "java/qor/halvex_native_call.h"
#include "modes/hdfs/call/hdfs_admin_calls.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/call/hdfs_check_permission_call.h"
#include "modes/hdfs/lib_hdfs_main.h"

namespace hd_pt = kestrun::protocol::type;
namespace mhdfs = kestrun::modes::hdfs;
using kestrun::jni::DataUse;

namespace {

// The value is never read. Initializing it at load time registers the class for the JNI state's
// init.
[[maybe_unused]] const int kHdfsRegistered =
    RovuradudJniState::registerJniClassForInit<HalvexHdfsClass>();

// The return type and argument type shared by most natives. addNativeMethod takes signature pieces
// as a list that ends with nullptr.
constexpr const char* kHdfsFuture = "com/quessaro/halvex/HalvexFuture";
constexpr const char* kHdfsBuffer = "java/nio/ByteBuffer";
constexpr const char* kNoProgressText = "Check progress not supported for hdfs";

// The call of an HDFS native over the root whose runtime the native checked, with the
// namespace-service method id the native gives it (0: none).
template <typename Call, int32_t Method>
std::shared_ptr<ClientCallBase> hdfsNativeCall(const std::shared_ptr<LibclientMain>&,
                                               const std::shared_ptr<ClientRequestBase>& request) {
    // The LibclientMain argument is ignored, and the call is built over the current global HDFS
    // root instead. A Method of 0 leaves the call's own id untouched, which lets the cache call
    // keep the id it sets itself.
    auto call = std::make_shared<Call>(currentGlobalLibHdfsMain(), request);
    if (Method != 0) call->setMethodId(Method);
    return call;
}

}  // namespace

// Returns null while no root has been published, which kHdfsRootRuntime turns into the not-ready
// answer.
std::shared_ptr<LibclientMain> kestrun::jni::hdfsRootRuntime() {
    std::shared_ptr<LibHdfsMain> root = currentGlobalLibHdfsMain();
    return root ? root->getLibclientMain() : nullptr;
}

HalvexHdfsClass::HalvexHdfsClass() : NativeClass("com/quessaro/halvex/HalvexHdfs") {}

std::shared_ptr<HalvexHdfsClass>& HalvexHdfsClass::theClass(JNIEnv* env) {
    return bindJavaClass<HalvexHdfsClass>(env);
}

// The base init runs first, and no method is added if it fails. All methods are bound together by
// registerNativeMethods, and its result is init's result.
bool HalvexHdfsClass::init(JNIEnv* env) {
    if (!NativeClass::init(env)) {
        return false;
    }
    // Covers every native that takes one request ByteBuffer and returns a HalvexFuture.
    auto one = [this](const char* name, auto fn) {
        addNativeMethod(name, reinterpret_cast<void*>(fn), kHdfsFuture, kHdfsBuffer, nullptr);
    };
    addNativeMethod("init", reinterpret_cast<void*>(&jni_init), "V", nullptr);
    one("mkdir", &jni_mkdir);
    one("rename", &jni_renameFiles);
    one("delete", &jni_deleteFiles);
    one("getStatus", &jni_getFileStatus);
    one("list", &jni_listFiles);
    // create and open also take the Java writer or reader object, so their signatures are spelled
    // out in full.
    addNativeMethod("create", reinterpret_cast<void*>(&jni_create), kHdfsFuture, kHdfsBuffer,
                    "com/quessaro/halvex/HalvexHdfsWriter", nullptr);
    addNativeMethod("open", reinterpret_cast<void*>(&jni_openFile), kHdfsFuture, kHdfsBuffer,
                    "com/quessaro/halvex/HalvexHdfsReader", nullptr);
    one("getFileBlockLocations", &jni_getFileBlockLocations);
    one("checkPermission", &jni_checkPermission);
    one("cache", &jni_cacheFile);
    one("uncache", &jni_uncacheFile);
    one("archive", &jni_archiveFile);
    one("unarchive", &jni_unarchiveFile);
    one("checkProgress", &jni_checkProgress);
    one("getContentSummary", &jni_getContentSummary);
    one("getFileChecksum", &jni_getFileChecksum);
    one("atomicCache", &jni_atomicCache);
    one("metaDiff", &jni_metaDiff);
    one("metaSync", &jni_metaSync);
    return registerNativeMethods(env);
}

void JNICALL HalvexHdfsClass::jni_init(JNIEnv* env, jobject) {
    // Under the mode roots' mutex, which the mount client takes too: one root whoever comes
    // first.
    kestrun::jni::runModeInit(env, "HalvexHdfs", [] { createGlobalLibHdfsMain(); });
}

// The HDFS writer open mode supplies the create call over the root. createWriter makes the native
// writer behind the Java object.
jobject JNICALL HalvexHdfsClass::jni_create(JNIEnv* env, jobject, jobject request,
                                            jobject javaWriter) {
    return kestrun::jni::createStreamWriter(env, request, javaWriter,
                                            kestrun::jni::kHdfsOpenWriterMode,
                                            &HalvexHdfsWriterObject::createWriter);
}

// Same shape as create, with the HDFS open call and the reader factory.
jobject JNICALL HalvexHdfsClass::jni_openFile(JNIEnv* env, jobject, jobject request,
                                              jobject javaReader) {
    return kestrun::jni::openStreamReader(env, request, javaReader,
                                          kestrun::jni::kHdfsOpenReaderMode,
                                          &HalvexHdfsReaderObject::createReader);
}

// The HDFS-mode progress call answers nothing, so the native answers its future itself once
// the request passed the checks: every future completes exactly once.
jobject JNICALL HalvexHdfsClass::jni_checkProgress(JNIEnv* env, jobject, jobject request) {
    // Declared outside the try so the catch handlers can still fail a future that was already
    // made. It is still null if the throw came before make_shared.
    kestrun::jni::JniRequestPtr jniRequest;
    try {
        // The root is read once, and that same pointer is the one the call is built over.
        std::shared_ptr<LibHdfsMain> root = currentGlobalLibHdfsMain();
        jniRequest = std::make_shared<kestrun::jni::JniRequest>();
        // Without a future nothing can be completed, so null goes back to Java.
        if (!jniRequest->makeFuture(env)) return nullptr;
        if (!root) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kestrun::jni::kHdfsNotReadyText);
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        // Used here only to decode and check the request. Any nonzero problem code is answered
        // with the no-header code and text, whatever the problem was.
        kestrun::jni::createJniRequest<hd_pt::NssCheckProgressRequestProto>(env, request, nullptr,
                                                                            problem, nullptr,
                                                                            jniRequest);
        if (problem.code != 0) {
            jniRequest->fail(env, kestrun::jni::kHdfsRootRuntime.noHeaderCode,
                             kestrun::jni::kHdfsRootRuntime.noHeaderText);
            return jniRequest->futureLocal(env);
        }
        auto call = std::make_shared<mhdfs::clHdfsCheckProgressCall>(
            root, std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->setMethodId(3018);
        // execute sends nothing for this call, so the request is normally still incomplete at this
        // point and gets kOperationNotSupported. The completed check keeps a future from being
        // completed twice.
        call->execute();
        if (!jniRequest->completed()) {
            jniRequest->fail(env, ErrorCode::kOperationNotSupported, kNoProgressText);
        }
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return kestrun::jni::failAfterException(env, jniRequest, "HalvexHdfs", e.what());
    } catch (...) {
        return kestrun::jni::failAfterException(env, jniRequest, "HalvexHdfs",
                                                "unexpected failure");
    }
}

// Each expansion defines one native. runBuiltNative decodes Proto, uses no data buffer
// (DataUse::kNone), answers not-ready and no-header requests from kHdfsRootRuntime, and builds the
// call through hdfsNativeCall with the given method id.
#define KESTRUN_HDFS_NATIVE(fn, Proto, Call, method)                                             \
    jobject JNICALL HalvexHdfsClass::fn(JNIEnv* env, jobject, jobject request) {                \
        return kestrun::jni::runBuiltNative<hd_pt::Proto>(                                       \
            env, request, nullptr, DataUse::kNone, kestrun::jni::kHdfsRootRuntime, "HalvexHdfs", \
            &hdfsNativeCall<mhdfs::Call, method>);                                               \
    }

// mkdir, getStatus and list pass 0, so the native sets no method id for them.
KESTRUN_HDFS_NATIVE(jni_mkdir, CltMkdirRequestProto, clHdfsWriteDirectoryCall, 0)
KESTRUN_HDFS_NATIVE(jni_renameFiles, CltRenameRequestProto, clHdfsRenameFileCall, 3003)
KESTRUN_HDFS_NATIVE(jni_deleteFiles, CltDeleteRequestProto, clHdfsDeleteFileCall, 3002)
KESTRUN_HDFS_NATIVE(jni_getFileStatus, CltStatusRequestProto, clHdfsGetFileStatusCall, 0)
KESTRUN_HDFS_NATIVE(jni_listFiles, CltListRequestProto, clHdfsListFileCall, 0)
KESTRUN_HDFS_NATIVE(jni_getFileBlockLocations, NssGetCacheBlockLocationsRequestProto,
                    clHdfsGetBlockLocatonsCall, 3011)
KESTRUN_HDFS_NATIVE(jni_checkPermission, nssCheckPermissionRequestProto,
                    clHdfsCheckPermissionCall, 3008)
// The cache call sets its method id (3012) itself; the atomic cache has none.
KESTRUN_HDFS_NATIVE(jni_cacheFile, NssFileletCacheRequestProto, clHdfsCacheFileCall, 0)
KESTRUN_HDFS_NATIVE(jni_uncacheFile, NssFileletUncacheRequestProto, clHdfsUncacheFileCall, 3013)
KESTRUN_HDFS_NATIVE(jni_archiveFile, NssFileletArchiveRequestProto, clHdfsArchiveFileCall, 3014)
KESTRUN_HDFS_NATIVE(jni_unarchiveFile, NssFileletUnarchiveRequestProto, clHdfsUnarchiveFileCall,
                    3015)
KESTRUN_HDFS_NATIVE(jni_getContentSummary, NssFileletSummaryRequestProto,
                    clHdfsGetContentSummaryCall, 3007)
KESTRUN_HDFS_NATIVE(jni_getFileChecksum, CltGetFileChecksumRequestProto,
                    clHdfsGetFileChecksumCall, 3020)
KESTRUN_HDFS_NATIVE(jni_atomicCache, CltAtomicCacheRequestProto, clHdfsAtomicCacheCall, 0)
KESTRUN_HDFS_NATIVE(jni_metaDiff, NssFileletDiffRequestProto, clHdfsMetaDiffCall, 2018)
KESTRUN_HDFS_NATIVE(jni_metaSync, NssFileletSyncRequestProto, clHdfsMetaSyncCall, 2019)

#undef KESTRUN_HDFS_NATIVE
