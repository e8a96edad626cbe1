// VnfAdmin.fsckBlocklet: lists an object-store path, keeps the objects last modified at least the
// request's age in hours ago, and sends their full paths to the namespace service (2027) in the
// request, with the listing's marker and flag. All on the calling thread: the future is complete
// when the native returns. A failed listing passes on its own code and message; a path without
// objects (the listing finds nothing, or nothing under it) ends with -1 "Backend path is empty."
// and sends nothing; an age below 0 or too large to
// count in milliseconds is refused with 23000.

#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/qor_backend.h"
#include "backend/qor_op_context.h"
#include "client/libclient_options.h"
#include "common/error_msg.h"
#include "common/generated/blocklet_id_list_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/nss_blocklet_fsck_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_util.h"
#include "java/vnf/vnf_admin_class.h"
#include "java/vnf/vnf_native_call.h"
#include "modes/vnf/call/block/block_calls.h"
#include "qor/qor_status.h"

namespace {

namespace fsck_pt = kestrun::protocol::type;
using kestrun::jni::JniRequest;

// Milliseconds per hour, which turns the request's age in hours into the threshold compared with
// each object's mtime.
constexpr int64_t kFsckHourMs = 3600000;
constexpr int32_t kFsckEmptyCode = -1;
constexpr const char* kFsckEmptyText = "Backend path is empty.";

std::mutex gFsckClockMutex;
// Shared by setFsckClock and fsckNow under gFsckClockMutex; empty means the real clock.
std::function<int64_t()> gFsckClock;

// Clears any pending Java exception before failing the future, so that the JNI calls inside fail
// and futureLocal can run. Without a request, which happens when make_shared itself threw, it
// returns null.
jobject fsckFailed(JNIEnv* env, const std::shared_ptr<JniRequest>& request, const char* what) {
    KLOG(WARNING) << "VnfAdmin fsckBlocklet failed: " << what;
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (!request) return nullptr;
    request->fail(env, kestrun::jni::kParseFailed, what);
    return request->futureLocal(env);
}

// A header without credentials gets an empty credential. The object-store retry count and timeouts
// come from the client options only when these exist.
QorOpContextPtr fsckContext(const std::shared_ptr<fsck_pt::RequestHeaderProto>& header,
                            const std::shared_ptr<LibclientOptions>& options) {
    auto credential = header->getCredentials();
    auto context = std::make_shared<QorOpContext>(
        credential ? credential : std::make_shared<fsck_pt::DezevCredentialProto>());
    context->setEndpoint(header->getQorEndpoint());
    context->setUseSLD(header->getUseSLD());
    if (options) {
        context->setRetryCount(options->get(&LibclientSettings::qorRetry));
        context->setTimeout(options->get(&LibclientSettings::qorTimeoutMs));
        context->setConnectionTimeout(options->get(&LibclientSettings::qorConnectionTimeoutMs));
    }
    return context;
}

}  // namespace

void VnfAdminClass::setFsckClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(gFsckClockMutex);
    gFsckClock = std::move(clock);
}

int64_t VnfAdminClass::fsckNow() {
    std::function<int64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(gFsckClockMutex);
        clock = gFsckClock;
    }
    // The clock is called outside the lock, so a slow test clock never blocks setFsckClock.
    return clock ? clock() : KestrunUtil::getCurrentMilliSeconds();
}

jobject JNICALL VnfAdminClass::jni_fsckBlocklet(JNIEnv* env, jobject, jobject request) {
    std::shared_ptr<JniRequest> jniRequest;
    try {
        jniRequest = std::make_shared<JniRequest>();
        // When no future can be made there is nothing to complete, and null is returned.
        if (!jniRequest->makeFuture(env)) return nullptr;
        std::shared_ptr<LibVnfMain> root = kestrun::jni::currentVnfRoot();
        std::shared_ptr<LibclientMain> runtime = root ? root->getLibclientMain() : nullptr;
        if (!runtime) {
            jniRequest->fail(env, kestrun::jni::kNotReady, kestrun::jni::kStorageNotReadyText);
            return jniRequest->futureLocal(env);
        }
        kestrun::jni::RequestProblem problem;
        std::shared_ptr<fsck_pt::NssBlockletFsckRequestProto> original;
        // Parse failures land in problem rather than throwing; original keeps the request as
        // received.
        kestrun::jni::createJniRequest<fsck_pt::NssBlockletFsckRequestProto>(
            env, request, nullptr, problem, &original, jniRequest);
        // The working copy: the one read, completed and sent.
        auto working = problem.code == 0
                           ? fsck_pt::NssBlockletFsckRequestProto::fromData(
                                 std::make_shared<std::string>(*jniRequest->prepareRequest()))
                           : nullptr;
        // A request that passed parsing but fails to decode from its prepared bytes is refused as
        // unparsable.
        if (problem.code == 0 && !working)
            problem = {kestrun::jni::kParseFailed, kestrun::jni::kParseFailedText};
        const int64_t hours = working ? working->getExpireHours() : 0;
        // The cap keeps hours * kFsckHourMs within int64: the greatest allowed age is max /
        // 3600000, about 2.56e12 hours, and anything above would overflow the threshold.
        if (problem.code == 0 &&
            (hours < 0 || hours > std::numeric_limits<int64_t>::max() / kFsckHourMs)) {
            problem = {kestrun::jni::kParseFailed, "Invalid age in hours " + std::to_string(hours)};
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        auto header = jniRequest->_requestHeader;
        auto options = root->getLibclientOptions();
        // Without options, BackendConf keeps its defaults.
        BackendConf conf;
        if (options) {
            conf.retryCount = options->get(&LibclientSettings::qorRetry);
            conf.timeout = options->get(&LibclientSettings::qorTimeoutMs);
            conf.connectionTimeout = options->get(&LibclientSettings::qorConnectionTimeoutMs);
            conf.renameConcurrency = options->get(&LibclientSettings::renameConcurrency);
        }
        QorBackend backend(conf);
        std::vector<InodeInfo> entries;
        auto listing = std::make_shared<BeListRequest>();
        listing->path = working->getBackendPath();
        listing->recursive = true;
        listing->summary = false;
        // Page size and starting marker come from the request, so the Java caller chooses where
        // the listing starts and how many keys it asks for.
        listing->maxKeys = working->getPageSize();
        listing->marker = working->getMarker();
        listing->entries = &entries;
        listing->context = fsckContext(header, options);
        std::shared_ptr<QorStatus> status = backend.list(listing);
        // A path that holds no object at all is not found by the listing: nothing to check.
        const bool absent = status && status->code == ErrorCode::kFileNotFound;
        // Not-found counts as a successful listing with no entries, so it reaches the empty check
        // below instead of failing with the backend's code.
        const bool listed = status && (status->code == 0 || absent);
        if (!listed) {
            // A null status fails with kNotReady and the text "list failed".
            const int32_t code = status ? status->code : kestrun::jni::kNotReady;
            const std::string text = status && status->message ? *status->message : "list failed";
            KLOG(INFO) << "fsckBlocklet listing failed: " << code;
            jniRequest->fail(env, code, text);
            return jniRequest->futureLocal(env);
        }
        // Hours 24 give 86400000 ms. An object with mtime 1000 is selected once fsckNow() reaches
        // 86401000, since the difference then equals the threshold. Hours 0 select every object
        // whose mtime is not after now.
        const int64_t threshold = hours * kFsckHourMs;
        auto selected = std::make_shared<std::vector<StringPtr>>();
        for (const auto& entry : entries) {
            // Read per entry, so a test clock can move between entries of one listing.
            const int64_t now = fsckNow();
            // An entry without a name is still judged by age and sent as an empty string.
            const std::string name = entry.fileName ? *entry.fileName : std::string();
            if (now - entry.mtime >= threshold) {
                KLOG(INFO) << "adding " << name << " to blk list.";
                selected->push_back(std::make_shared<std::string>(name));
            } else {
                KLOG(INFO) << name << " is not expired, current " << now << ", created on "
                           << entry.mtime << ", skip";
            }
        }
        // A successful listing of the object store carries no marker and no more-entries flag.
        auto ids = std::make_shared<fsck_pt::BlockletIdListProto>();
        ids->setBlockletIds(selected);
        working->setBlockletIdsData(ids->encode());
        working->setMarker(std::make_shared<std::string>());
        working->setTruncated(false);
        KLOG(INFO) << "status 1 info.size() " << entries.size() << " marker ";
        // Checked after the working copy is filled in, so an empty or absent path completes with
        // -1 and nothing reaches the namespace service.
        if (entries.empty()) {
            jniRequest->fail(env, kFsckEmptyCode, kFsckEmptyText);
            return jniRequest->futureLocal(env);
        }
        auto simple = std::make_shared<SimpleRequest>();
        // The call receives the completed working copy, with the selected paths, the empty marker
        // and the cleared flag, under the original request header.
        simple->_request = std::make_shared<std::string>(*working->encode());
        simple->_requestHeader = header;
        auto call = std::make_shared<kestrun::modes::vnf::clBlockFsckBlockletCall>(
            runtime, header ? header->getNsName() : StringPtr(), StringPtr());
        call->setClientRequest(simple);
        call->execute();
        // The calling thread blocks until the call finishes, which is why the future is already
        // complete when the native returns.
        call->_waiter.wait();
        if (simple->_errorCode != 0) {
            KLOG(INFO) << "clBlockFsckBlockletCall handleErrorResult.";
            jniRequest->fail(env, simple->_errorCode,
                             simple->_errorMsg ? *simple->_errorMsg : std::string());
        } else {
            KLOG(INFO) << "clBlockFsckBlockletCall handleDataResult.";
            // The reply bytes pass to the future unchanged.
            jniRequest->handleDataResult(simple->_data);
        }
        KLOG(INFO) << "clBlockFsckBlockletCall getJavaValueWithLocalRef.";
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return fsckFailed(env, jniRequest, e.what());
    } catch (...) {
        return fsckFailed(env, jniRequest, "unexpected failure");
    }
}
