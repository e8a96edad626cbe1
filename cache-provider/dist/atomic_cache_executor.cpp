/*
 * Runs one atomic cache task against the namespace service as a chain of blocking phase calls.
 * `execute` copies the request's fields into members and opens the task with phase 0. When data
 * caching is asked for, it pages through file batches with phase 1, handing each batch to a
 * SyncBlockletCacheExecutor, and ends with phase 3 after a failure or phase 2 otherwise. Every
 * phase goes through `send`, which builds its request from those shared members, so `taskId` must
 * be set by phase 0 before later phases. Failures are recorded in `result` through `fail`.
 */
#include "cache-provider/dist/atomic_cache_executor.h"

#include <iostream>
#include <thread>

#include "backend/handle_ctx.h"
#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/sync_blocklet_cache_executor.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/nss_atomic_cache_reply_proto.h"
#include "common/generated/nss_atomic_cache_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"

namespace pt = kestrun::protocol::type;

namespace atomic_cache_executor_detail {

constexpr const char* kDataCacheFailedText = "Failed to data cache";
constexpr const char* kNoTaskIdText = "Atomic cache task opened without a task id";
constexpr const char* kNoFileListText = "Atomic cache batch without a readable file list";

// Null messages are logged as "<null>" rather than dereferenced.
std::string textOf(const StringPtr& message) { return message ? *message : "<null>"; }

// The files of a batch list: empty for a list without entries, null when the list is absent or
// does not decode.
CacheFileListPtr filesOf(const StringPtr& data, const pt::FileletStatusListProtoPtr& list) {
    if (!data || !list) {
        return nullptr;
    }
    const auto& files = list->getFiles();
    // A decoded list whose files field is null becomes an empty vector, so such a batch passes the
    // null check in cacheFiles and caches nothing.
    return files ? files : std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
}

}  // namespace atomic_cache_executor_detail

namespace acx = atomic_cache_executor_detail;

AtomicCacheExecutor::AtomicCacheExecutor(std::shared_ptr<DistCacheConnector> connector,
                                         pt::CltAtomicCacheRequestProtoPtr request,
                                         CacheExecutorSettings settings)
    : connector(std::move(connector)), request(std::move(request)), settings(std::move(settings)) {}

// Replaces `result` outright, so the latest call to fail decides what execute returns.
void AtomicCacheExecutor::fail(int32_t code, const StringPtr& message) {
    result = std::make_shared<HandleCtx>(code, message ? message->c_str() : nullptr);
}

std::shared_ptr<cacheAtomicCacheCall> AtomicCacheExecutor::send(int8_t phase, int32_t firstCursor,
                                                                int32_t secondCursor) {
    auto step = std::make_shared<pt::NssAtomicCacheRequestProto>();
    if (requestHeaderBytes) step->setRequestHeaderData(requestHeaderBytes);
    step->setOperation(phase);
    // Phase 0 is what obtains the task id, so only later phases carry it.
    if (phase != 0 && taskId) step->setTaskId(taskId);
    if (path) step->setPath(path);
    step->setRecursive(recursive);
    step->setFirstCursor(firstCursor);
    step->setSecondCursor(secondCursor);
    auto call = std::make_shared<cacheAtomicCacheCall>(connector, step);
    call->execute();
    // Blocks until the reply arrives, which makes every phase synchronous on the caller's thread
    // and leaves the call's error fields and reply ready to read.
    call->_waiter.wait();
    return call;
}

std::shared_ptr<HandleCtx> AtomicCacheExecutor::execute() {
    if (request) {
        requestHeaderBytes = request->getRequestHeaderData();
        // The parsed header is taken only when raw header bytes are present; it is later handed to
        // each batch's SyncBlockletCacheExecutor.
        requestHeader = requestHeaderBytes ? request->getRequestHeader() : nullptr;
        path = request->getPath();
        recursive = request->getRecursive();
        dataCache = request->getDataCache();
        loadMemory = request->getLoadMemory();
        replica = request->getReplica();
    }
    // Returned unchanged when no phase calls fail.
    result = std::make_shared<HandleCtx>();
    KLOG(INFO) << "Start to process atomic cache for " << acx::textOf(path) << ", recursive "
               << (recursive ? 1 : 0) << ", data cache " << (dataCache ? 1 : 0)
               << ", load memory " << (loadMemory ? 1 : 0) << ", replica " << replica;
    if (initAtomicCache() != 0) {
        return result;
    }
    // Without dataCache, cacheFiles is skipped and the task is completed straight away. After a
    // failed batch, abort runs instead and complete never does.
    if (dataCache && cacheFiles() != 0) {
        abortAtomicCache();
    } else {
        completeAtomicCache();
    }
    return result;
}

int32_t AtomicCacheExecutor::initAtomicCache() {
    auto call = send(0);
    if (call->_errorCode != 0) {
        KLOG(WARNING) << "Failed to init atomic cache, " << acx::textOf(call->_errorMsg);
        fail(call->_errorCode, call->_errorMsg);
        return -1;
    }
    taskId = call->atomicCacheReply ? call->atomicCacheReply->getTaskId() : nullptr;
    if (!taskId || taskId->empty()) {
        // Without an id the task can be neither completed nor aborted.
        KLOG(WARNING) << "Failed to init atomic cache, " << acx::kNoTaskIdText;
        fail(kDataCacheFailed, S(acx::kNoTaskIdText));
        return -1;
    }
    KLOG(INFO) << "Successfully init atomic cache task for " << acx::textOf(path) << ", task id "
               << *taskId;
    return 0;
}

int32_t AtomicCacheExecutor::cacheFiles() {
    // A first fetch sends both cursors as 0.
    int32_t firstCursor = 0, secondCursor = 0;
    for (;;) {
        auto call = send(1, firstCursor, secondCursor);
        if (call->_errorCode != 0) {
            KLOG(WARNING) << "Failed to fetch files for atomic cache, " << acx::textOf(call->_errorMsg);
            fail(call->_errorCode, call->_errorMsg);
            return -1;
        }
        const pt::NssAtomicCacheReplyProtoPtr reply = call->atomicCacheReply;
        if (!reply) {
            fail(kDataCacheFailed, S(kBadAtomicReplyText));
            return -1;
        }
        // While the metadata sync runs, the same cursors are resent after each pause until the
        // reply reports the sync finished. The settings' sleep hook replaces the real sleep when
        // set.
        if (!reply->getMetaSyncFinished()) {
            KLOG(INFO) << "Meta sync has not finished, wait for finish";
            if (settings.sleep) {
                settings.sleep(settings.metaSyncPause);
            } else {
                std::this_thread::sleep_for(settings.metaSyncPause);
            }
            continue;
        }
        // The first batch is passed on as the incremental list and the second as the main file
        // list. Both must decode for the batch to proceed.
        CacheFileListPtr incremental = acx::filesOf(reply->getFirstBatchData(), reply->getFirstBatch());
        CacheFileListPtr files = acx::filesOf(reply->getSecondBatchData(), reply->getSecondBatch());
        if (!incremental || !files) {
            KLOG(WARNING) << "Failed to fetch files for atomic cache, " << acx::kNoFileListText;
            fail(kDataCacheFailed, S(acx::kNoFileListText));
            return -1;
        }
        const std::string count = "=========Current file batch count " +
                                  std::to_string(files->size() + incremental->size()) +
                                  "==========\n";
        // The progress hook, when set, takes the line instead of stderr.
        if (settings.progressOut) {
            settings.progressOut(count);
        } else {
            std::cerr << count;
            std::cerr.flush();
        }
        SyncBlockletCacheExecutor executor(connector, files, requestHeader, loadMemory, replica,
                                           incremental, settings);
        if (executor.execute() != 0) {
            KLOG(WARNING) << acx::kDataCacheFailedText;
            fail(kDataCacheFailed, S(acx::kDataCacheFailedText));
            return -1;
        }
        // The loop ends only when both cursors come back as -1. For example, a reply with -1 and
        // 40 makes the next request send (-1, 40).
        firstCursor = reply->getFirstNextCursor();
        secondCursor = reply->getSecondNextCursor();
        if (firstCursor == -1 && secondCursor == -1) {
            KLOG(INFO) << "Data cache completed for all files";
            return 0;
        }
    }
}

int32_t AtomicCacheExecutor::completeAtomicCache() {
    KLOG(INFO) << "Complete atomic cache for path " << acx::textOf(path);
    auto call = send(2);
    if (call->_errorCode != 0) {
        KLOG(WARNING) << "Failed to complete atomic cache, " << acx::textOf(call->_errorMsg);
        fail(call->_errorCode, call->_errorMsg);
        return -1;
    }
    return 0;
}

int32_t AtomicCacheExecutor::abortAtomicCache() {
    // The abort call's outcome is ignored, so `result` keeps the failure that led here.
    send(3);
    return 0;
}
