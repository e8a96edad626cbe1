// Summary, block locations, checksum, iterated listing, forwards, metadata diff and sync, caching
// and atomic cache of HDFS-mode paths.

#include "modes/hdfs/call/hdfs_admin_calls.h"

#include <cstring>
#include <memory>
#include <utility>

#include "client/libclient_options.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "modes/hdfs/call/hdfs_call_common.h"
#include "modes/qor/call/cache/cache_call_common.h"

namespace kestrun::modes::hdfs {

namespace mq = kestrun::modes::qor;
using namespace kestrun::protocol::type;
using mq::CacheCallChecks;
using mq::clCacheArchiveFileletCall;
using mq::clCacheUncacheFileletCall;
using mq::clCacheUnarchiveFileletCall;
using mq::textOf;

namespace {

// Every checksum call ends with this code and this text, whatever its request holds. The text is
// also logged as a warning.
constexpr int32_t kHdfsChecksumRefused = -1;
constexpr const char* kHdfsChecksumText = "Not Support checksum for hdfs";

// Paths of the namespace service's own scheme begin with these bytes.
bool namespacePath(const StringPtr& path) {
    return path && path->compare(0, 3, "vnf") == 0;
}

}  // namespace

// runtimeOf throws std::invalid_argument for a root without a runtime, so the call is never built
// over a missing runtime.
clHdfsGetContentSummaryCall::clHdfsGetContentSummaryCall(
    const std::shared_ptr<LibHdfsMain>& root, std::shared_ptr<ClientRequestBase> request)
    : clCacheGetContentSummaryCall(runtimeOf(root), std::move(request)) {
    setMethodId(mq::kNssCacheContentSummary);
}

void clHdfsGetContentSummaryCall::execute() {
    CacheCallChecks checks(*this);
    // The header is taken with takeHeader rather than checkHeader, so its credentials are not
    // checked, as in every HDFS call but truncate.
    checks.takeHeader();
    auto message = NssFileletSummaryRequestProto::fromData(prepareRequest());
    // A body that does not decode ends the call inside checkDecoded. The false return only tells
    // execute to stop.
    if (!checks.checkDecoded(message != nullptr, "NssFileletSummaryRequest")) return;
    const StringPtr path = message->getPath();
    if (namespacePath(path) && getLibclientOptions()->get(&LibclientSettings::metaCacheEnable)) {
        KVLOG(99) << "Start to get content summary for " << *path << " from meta hdfs";
        executeServerMode();
        return;
    }
    // orNull is needed because this branch is also reached with a null path.
    KVLOG(99) << "Start to get content summary for " << StrUtil::orNull(path)
              << " from HDFS backend";
    executeHdfsClientMode();
}

void clHdfsGetContentSummaryCall::executeHdfsClientMode() {
    mq::ContentSummaryMode mode;
    // checkHeader is cleared because execute has already taken the header. The two log texts name
    // the HDFS call in countInBackend's messages.
    mode.checkHeader = false;
    mode.permitOnUrl = false;
    mode.requestLog = "HDFS clHdfsGetContentSummaryCall Req ";
    mode.finishLog = "HDFS clHdfsGetContentSummaryCall finish file size ";
    countInBackend(mode);
}

clHdfsGetBlockLocatonsCall::clHdfsGetBlockLocatonsCall(const std::shared_ptr<LibHdfsMain>& root,
                                                       std::shared_ptr<ClientRequestBase> request)
    : clCacheGetBlockLocatonsCall(runtimeOf(root), std::move(request)) {
    setMethodId(mq::kNssCacheBlockLocations);
    // The only difference from the object-store block-locations call is this success text and the
    // method id set above.
    successLog = "Get hdfs block location succeeded";
}

clHdfsGetFileChecksumCall::clHdfsGetFileChecksumCall(const std::shared_ptr<LibHdfsMain>& root,
                                                     std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(runtimeOf(root), std::move(request)) {}

void clHdfsGetFileChecksumCall::execute() {
    KLOG(WARNING) << kHdfsChecksumText;
    // The request is never decoded or sent. processError ends the call before execute returns.
    processError(kHdfsChecksumRefused, textOf(kHdfsChecksumText));
}

clHdfsInitIterateListCall::clHdfsInitIterateListCall(const std::shared_ptr<LibHdfsMain>& root,
                                                     std::shared_ptr<ClientRequestBase> request)
    : clCacheInitIterateListCall(runtimeOf(root), std::move(request)) {}

clHdfsIterateListCall::clHdfsIterateListCall(const std::shared_ptr<LibHdfsMain>& root,
                                             std::shared_ptr<ClientRequestBase> request)
    : clCacheIterateListCall(runtimeOf(root), std::move(request)) {}

// Each forward differs from its base only in undecodableCode, so a body that does not decode ends
// with kBadRequestCode.
#define KESTRUN_HDFS_FORWARD_CONSTRUCTOR(Name, Base)                                        \
    Name::Name(const std::shared_ptr<LibHdfsMain>& root,                                     \
               std::shared_ptr<ClientRequestBase> request)                                   \
        : Base(runtimeOf(root), std::move(request)) {                                        \
        undecodableCode = mq::kBadRequestCode;                                               \
    }

KESTRUN_HDFS_FORWARD_CONSTRUCTOR(clHdfsArchiveFileCall, clCacheArchiveFileletCall)
KESTRUN_HDFS_FORWARD_CONSTRUCTOR(clHdfsUnarchiveFileCall, clCacheUnarchiveFileletCall)
KESTRUN_HDFS_FORWARD_CONSTRUCTOR(clHdfsUncacheFileCall, clCacheUncacheFileletCall)

#undef KESTRUN_HDFS_FORWARD_CONSTRUCTOR

clHdfsMetaDiffCall::clHdfsMetaDiffCall(const std::shared_ptr<LibHdfsMain>& root,
                                       std::shared_ptr<ClientRequestBase> request)
    : clCacheMetaDiffCall(runtimeOf(root), std::move(request)) {
    // Permission questions go to clHdfsCheckPermissionCall through the HDFS helper, instead of the
    // base's object-store check.
    permissionCheck = &clHdfsCallCommon::checkPermission;
    // Execute is asked on the parent and read on the path itself, under the operation name
    // FileDiffRequest.
    access = {mq::kActionExecute, mq::kActionRead, "FileDiffRequest"};
    undecodableCode = mq::kBadRequestCode;
}

clHdfsMetaSyncCall::clHdfsMetaSyncCall(const std::shared_ptr<LibHdfsMain>& root,
                                       std::shared_ptr<ClientRequestBase> request)
    : clCacheMetaSyncCall(runtimeOf(root), std::move(request)) {
    // Uses the same HDFS permission helper as the diff call. The operation text is the name under
    // which the question is put.
    permissionCheck = &clHdfsCallCommon::checkPermission;
    operation = "hdfsSyncFileRequest";
    forwardsUnprogressable = false;
    undecodableCode = mq::kBadRequestCode;
}

clHdfsCacheFileCall::clHdfsCacheFileCall(const std::shared_ptr<LibHdfsMain>& root,
                                         std::shared_ptr<ClientRequestBase> request)
    : clCacheCacheFileletCall(runtimeOf(root), std::move(request)) {}

void clHdfsCacheFileCall::execute() {
    mq::CacheFileletCallSteps steps;
    // listOnly makes the run go through the iterated listing for every path, with no status
    // question first.
    steps.listOnly = true;
    steps.undecodableCode = mq::kBadRequestCode;
    // shared_from_this needs the call to be owned by a std::shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    mq::runCacheFileletCall(shared_from_this(), steps);
}

clHdfsAtomicCacheCall::clHdfsAtomicCacheCall(const std::shared_ptr<LibHdfsMain>& root,
                                             std::shared_ptr<ClientRequestBase> request)
    : clCacheAtomicCacheCall(runtimeOf(root), std::move(request)) {
    // Only the undecodable code differs from the object-store atomic cache call.
    undecodableCode = mq::kBadRequestCode;
}

}  // namespace kestrun::modes::hdfs
