// The client-side caching run and the caching call around it.

#include "modes/qor/call/cache/cache_filelet_run.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "common/error_msg.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_init_iterate_list_request_proto.h"
#include "common/generated/nss_iterate_list_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// Fixed error texts; the details of a failure go only to the log.
constexpr const char* kCacheFailedText = "Failed to cache files";
constexpr const char* kNoCacheConnectorText =
    "Cache connector is not initialized for this namespace";

// Runs a nested namespace-service call over `message` and returns it finished (a stand-in with
// 23005 when it did not finish in time); null when the message's header does not decode.
template <typename Call, typename Proto>
std::shared_ptr<ClientCallBase> runNested(const std::shared_ptr<LibclientMain>& main,
                                          const std::shared_ptr<Proto>& message,
                                          std::shared_ptr<Call>& nested) {
    try {
        // Per the comment above, a header that does not decode makes the SimpleRequest constructor
        // throw, and that is turned into a null return.
        nested = std::make_shared<Call>(main, std::make_shared<SimpleRequest>(message));
    } catch (const std::invalid_argument&) {
        return nullptr;
    }
    // nested is assigned before waiting, so the caller can read its fields after runAndWait
    // returns.
    return clCacheCallCommon::runAndWait(nested);
}

bool succeeded(const std::shared_ptr<ClientCallBase>& done,
               const std::shared_ptr<ClientCallBase>& nested) {
    // runAndWait can return a call other than nested. That counts as a failure even when its error
    // code is 0.
    return done && done == nested && done->getClientRequest()->_errorCode == 0;
}

}  // namespace

// Progress lines go to std::cerr unless setProgressStream replaces the stream.
CacheFileletRun::CacheFileletRun(std::shared_ptr<LibclientMain> main,
                                 std::shared_ptr<CacheConnector> connector, CacheFileletJob job)
    : main(std::move(main)),
      connector(std::move(connector)),
      job(std::move(job)),
      progress(&std::cerr) {}

int CacheFileletRun::run(const SingleFileStep& single) {
    // Both the job header and the connector are needed; without either, nothing is asked of the
    // service.
    if (!job.header || !connector) return -1;
    // listOnly skips the status probe and goes straight to listing the tree.
    if (!job.listOnly) {
        bool regularFile = false;
        const int rc = singleFileStep(single, regularFile);
        // A regular file ends the run after it is cached; any error ends it too. Anything else
        // goes on to the tree listing.
        if (rc != 0 || regularFile) return rc;
    }
    return cacheTree();
}

int CacheFileletRun::singleFileStep(const SingleFileStep& single, bool& regularFile) {
    regularFile = false;
    auto statusMessage = std::make_shared<CltStatusRequestProto>();
    statusMessage->setRequestHeaderData(job.header->encode());
    statusMessage->setPath(job.path);
    std::shared_ptr<SimpleRequest> statusRequest;
    try {
        // A header that does not decode makes the constructor throw; that is reported as -1.
        statusRequest = std::make_shared<SimpleRequest>(statusMessage);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    auto status = clCacheCallCommon::getNssStatus(statusRequest, main);
    if (status->getClientRequest()->_errorCode != 0) {
        KLOG(INFO) << "get status error" << status->getRequestId();
        return -1;
    }
    // Without a readable reply a file cannot be told from a tree.
    auto reply = NssFileletStatusReplyProto::fromData(status->getClientRequest()->_data);
    if (!reply) return -1;
    const StringPtr statusData = reply->getStatusData();
    InodeInfo info;
    // Status data that is missing or does not decode, or a type other than 1, leaves regularFile
    // false and returns 0. The path is then treated as a tree.
    if (statusData && info.decodeForRpc(statusData) && info.type == 1) {
        regularFile = true;
        KLOG(INFO) << "cache file size " << info.size;
        KLOG(INFO) << "cache single file " << StrUtil::orNull(info.fileName);
        // The single hook, when given, replaces cacheSingleFile. Any nonzero result is normalized
        // to -1.
        const int rc = single ? single(*this, statusData) : cacheSingleFile(statusData);
        return rc == 0 ? 0 : -1;
    }
    return 0;
}

int CacheFileletRun::cacheTree() {
    if (initIterateList() != 0) return -1;
    KLOG(INFO) << "Start to execute data cache for path " << StrUtil::orNull(job.path)
               << ", batch size " << job.batchSize << ", total file count " << totalFiles;
    // A negative count is an error. Zero files ends the run successfully without a single iterate
    // call.
    if (totalFiles < 0) return -1;
    if (totalFiles == 0) return 0;
    // The loop ends only when the service reports finished or a step fails.
    for (int64_t batch = 0;; ++batch) {
        // The percentage uses the files cached before this batch. With 250 files in total and 100
        // cached, it prints 40%.
        progressLine("=======Start to execute batch " + std::to_string(batch) +
                     ", total progress " + std::to_string(cachedFiles * 100 / totalFiles) +
                     "%=======");
        CacheFileListPtr files;
        bool finished = false;
        if (iterateList(files, finished) != 0) return -1;
        if (cacheFiles(files) != 0) return -1;
        // Counts every listed entry, including those filterFilesBySize left out.
        cachedFiles += static_cast<int64_t>(files->size());
        if (finished) return 0;
    }
}

int CacheFileletRun::cacheSingleFile(const StringPtr& status) {
    // The status bytes are decoded again, as a filelet status, to form a one-entry batch.
    auto entry = FileletStatusProto::fromData(status);
    if (!entry) return -1;
    auto files = std::make_shared<std::vector<FileletStatusProtoPtr>>();
    files->push_back(entry);
    return cacheFiles(files);
}

int CacheFileletRun::initIterateList() {
    KestrunTime watch;
    auto message = std::make_shared<NssInitIterateListRequestProto>();
    message->setRequestHeaderData(job.headerData);
    message->setPath(job.path);
    std::shared_ptr<clCacheInitIterateListCall> nested;
    auto done = runNested(main, message, nested);
    // A successful call without a path summary still fails, because the total file count comes
    // from that summary.
    if (!succeeded(done, nested) || !nested->pathSummary) {
        KLOG(WARNING) << "Failed to init iterate list for path " << StrUtil::orNull(job.path);
        return -1;
    }
    // The task id is kept for iterateList, which refers to the listing only by this id.
    taskId = nested->taskId;
    totalFiles = nested->pathSummary->fileCount.load();
    KLOG(INFO) << "Successfully init iterate list for path " << StrUtil::orNull(job.path)
               << ", dur " << watch.elapsed2();
    return 0;
}

int CacheFileletRun::iterateList(CacheFileListPtr& files, bool& finished) {
    KestrunTime watch;
    auto message = std::make_shared<NssIterateListRequestProto>();
    message->setRequestHeaderData(job.headerData);
    // Each batch is requested by task id and batch size; the path is not sent again.
    message->setTaskId(taskId);
    message->setBatchSize(job.batchSize);
    std::shared_ptr<clCacheIterateListCall> nested;
    auto done = runNested(main, message, nested);
    if (!succeeded(done, nested) || !nested->fileStatuses) {
        KLOG(WARNING) << "Failed to iterate list for task id " << StrUtil::orNull(taskId);
        return -1;
    }
    files = nested->fileStatuses;
    // finished from the service is what stops the loop in cacheTree.
    finished = nested->finished;
    KLOG(INFO) << "Successfully iterate list for task id " << StrUtil::orNull(taskId)
               << ", file count " << files->size() << ", finished " << (finished ? 1 : 0)
               << ", dur " << watch.elapsed2();
    return 0;
}

void CacheFileletRun::filterFilesBySize(const CacheFileListPtr& files, CacheFileListPtr& large,
                                        CacheFileListPtr& small) const {
    large = std::make_shared<std::vector<FileletStatusProtoPtr>>();
    small = std::make_shared<std::vector<FileletStatusProtoPtr>>();
    auto options = main ? main->getLibclientOptions() : nullptr;
    const bool slicelets = options && options->get(&LibclientSettings::sliceCacheEnable);
    // With slicelet caching off, large is the input list itself, so entries of every type and size
    // go to the regular cache.
    if (!slicelets) {
        large = files;
        return;
    }
    for (const auto& entry : *files) {
        auto inode = entry ? entry->getInode() : nullptr;
        if (!inode) {
            // Neither type nor length can be read: the entry cannot be classified.
            KLOG(WARNING) << "Skipping a listed entry whose status does not decode";
            continue;
        }
        // Only regular files with nonzero length are cached. Length equal to kSliceletMaxBytes
        // goes to small; only strictly larger goes to large.
        if (inode->getType() != FileletType::File) continue;
        const int64_t length = inode->getSize();
        if (length == 0) continue;
        (length > kSliceletMaxBytes ? large : small)->push_back(entry);
    }
}

int CacheFileletRun::cacheFiles(const CacheFileListPtr& files) {
    if (!files || !connector) return -1;
    CacheFileListPtr large;
    CacheFileListPtr small;
    filterFilesBySize(files, large, small);
    // Large files are cached first. A failure there returns before any small file is cached.
    if (!large->empty()) {
        KLOG(INFO) << "Start to cache large file, total file count in current batch "
                   << large->size();
        progressLine(">>> Start to cache large file, total file count in current batch " +
                     std::to_string(large->size()) + " <<<");
        // loadMemory and replica reach only the regular cache; the slicelet cache gets just the
        // header.
        if (connector->cache(large, job.header, job.loadMemory, job.replica) != 0) return -1;
    }
    if (!small->empty()) {
        KLOG(INFO) << "Start to cache small file, total file count in current batch "
                   << small->size();
        progressLine(">>> Start to cache small file, total file count in current batch " +
                     std::to_string(small->size()) + " <<<");
        if (connector->sliceletCache(small, job.header) != 0) return -1;
    }
    return 0;
}

// endl flushes each progress line as it is written.
void CacheFileletRun::progressLine(const std::string& line) { *progress << line << std::endl; }

void runCacheFileletCall(const std::shared_ptr<ClientCallBase>& call,
                         const CacheFileletCallSteps& steps) {
    auto message = NssFileletCacheRequestProto::fromData(call->prepareRequest());
    if (!message) {
        // A zero undecodableCode in steps means use kFlatbufferCorrupted. The text is the standard
        // message for whichever code is used.
        const int32_t code =
            steps.undecodableCode != 0 ? steps.undecodableCode : ErrorCode::kFlatbufferCorrupted;
        call->processError(code, textOf(errorMsgOf(code)));
        return;
    }
    // The checks hook reports its own error; here the call just stops without replying.
    if (steps.checks && !steps.checks()) return;
    const StringPtr path = message->getPath();
    // An asynchronous request is forwarded to the namespace service as it stands, and nothing is
    // cached locally.
    if (!message->getSyncCache()) {
        KLOG(INFO) << "Async data cache commond received for path " << StrUtil::orNull(path)
                   << ", will send to namespace";
        call->rpcCall2Nss();
        return;
    }
    CacheFileletJob job;
    job.header = message->getRequestHeader();
    if (!job.header) {
        call->processError(kNoRequestHeader, textOf("Client RequestHeader is null"));
        return;
    }
    NamespaceConnector* nsConnector = call->getNamespaceConnector();
    // A missing namespace connector and a missing cache connector give the same error.
    auto cache = nsConnector ? nsConnector->getCacheConnector() : nullptr;
    if (!cache) {
        KLOG(WARNING) << kNoCacheConnectorText;
        call->processError(kNoAnswerCode, textOf(kNoCacheConnectorText));
        return;
    }
    job.path = path;
    job.headerData = message->getRequestHeaderData();
    job.loadMemory = message->getLoadMemory();
    job.batchSize = message->getBatchSize();
    job.replica = message->getReplica();
    job.listOnly = steps.listOnly;
    // The whole caching run happens inside this call, before any reply is sent.
    CacheFileletRun run(call->_main, cache, std::move(job));
    if (steps.progress) run.setProgressStream(*steps.progress);
    // Any failure in the run is reported as -1 with the fixed text; where it failed is only in the
    // log.
    if (run.run(steps.singleFile) != 0) {
        call->processError(-1, textOf(kCacheFailedText));
        return;
    }
    // A null reply payload signals that caching completed.
    call->processReply(nullptr);
}

}  // namespace kestrun::modes::qor
