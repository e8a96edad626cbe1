// The batch-cache run of SliceletReader: waits for a ring, groups the small files of the list by
// their ring owner, and runs one worker per node that hands the node its files in batches
// ("add", then "progress" polls until the node reports the batch done or failed), with a report
// line every period. A failed call is sent again after 7 and 13 s; a failed batch is added again
// after 2, 8, 18 and 32 s and then given up, all its files counted as errors.

#include <algorithm>

#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/slicelet_reader_impl.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_batch_cache_filelet_reply_proto.h"
#include "common/generated/sts_batch_cache_filelet_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"

namespace pt = kestrun::protocol::type;

namespace slicelet_cache_executor {

// Only files of 1 byte to 1 MiB - 1 are cached as slicelets.
constexpr int64_t kMaxSliceletSize = 0xFFFFF;
// The ring is checked up to 11 times with a ringWaitPause sleep between checks, so there are at
// most 10 sleeps before giving up.
constexpr int kRingChecks = 11;
// Each batch is tried 5 times. The sleep after try n (1 to 4) is 2*n*n seconds: 2, 8, 18, 32.
constexpr int kBatchAttempts = 5;
// Each call is sent up to 3 times, with a sleep of 2*n*n + 5 seconds after try n: 7, then 13.
constexpr int kCallAttempts = 3;

std::chrono::milliseconds secondsMs(int seconds) {
    return std::chrono::milliseconds(seconds * 1000);
}

}  // namespace slicelet_cache_executor

namespace slicelet_cex = slicelet_cache_executor;

// The nodes lock is taken with a timed try and held only inside the inner block, so it is released
// before the sleep and updateNodes can install a ring meanwhile. A lock timeout returns -1 at
// once; an empty ring on the last check returns -1 with no further sleep.
int32_t SliceletReader::Impl::cache(CacheFileListPtr files, pt::RequestHeaderProtoPtr header) {
    for (int check = 0; check < slicelet_cex::kRingChecks; ++check) {
        {
            TimedReadTryLockGuard guard(nodesLock);
            if (!guard.isLocked()) {
                KLOG(ERROR) << "Failed to get lock for access nodes info, perhaps dead lock";
                return -1;
            }
            if (ring && !ring->empty()) break;
            if (check == slicelet_cex::kRingChecks - 1) {
                KLOG(ERROR) << "node ring is empty, failed!";
                return -1;
            }
            KLOG(WARNING) << "node ring is empty!, sleep and retry";
        }
        sleepFor(settings.ringWaitPause);
    }
    CacheTaskExecutor executor(this, std::move(files), std::move(header));
    return executor.execute();
}

SliceletReader::Impl::CacheTaskExecutor::CacheTaskExecutor(Impl* i, CacheFileListPtr f,
                                                           pt::RequestHeaderProtoPtr h)
    : impl(i), files(std::move(f)), header(std::move(h)) {
    // The header is encoded once here and reused in every add and progress request; a null header
    // leaves headerData null, and the requests then carry no header data.
    if (header) headerData = header->encode();
}

int SliceletReader::Impl::CacheTaskExecutor::execute() {
    // A null list runs with no tasks and, with nothing failed, returns 0.
    const size_t total = files ? files->size() : 0;
    KLOG(INFO) << "Start to do slicelet cache, total size " << total;
    KestrunTime watch;
    std::unordered_map<StringPtr, CacheTaskPerNodePtr, StringPtrKeyHash, StringPtrKeyEqual> tasks;
    // Entries that cannot be cached because they carry no file status or name.
    size_t malformed = 0;
    for (size_t i = 0; i < total; ++i) {
        const pt::FileletStatusProtoPtr& status = files->at(i);
        pt::InodeStatusProtoPtr inode = status ? status->getInode() : nullptr;
        StringPtr path = inode ? inode->getFileName() : nullptr;
        if (!path) {
            KLOG(WARNING) << "Skip cache entry " << i << ": no file status";
            ++malformed;
            continue;
        }
        const int64_t size = inode->getSize();
        KVLOG(99) << "Add cache task for path " << maskUrlUserInfo(*path) << ", size " << size;
        // Sizes outside 1..kMaxSliceletSize are skipped and not counted as errors: 1048575 is
        // cached, while 1048576 and 0 are not.
        if (size <= 0 || size > slicelet_cex::kMaxSliceletSize) continue;
        const std::string key = KestrunUrl(*path).getPath();
        std::string node;
        // The result is read as negative for a lock timeout and 0 for an empty ring. Either one
        // aborts the whole run before any worker starts.
        const int owner = impl->ownerOf(key, node);
        if (owner < 0) {
            KLOG(WARNING) << "Failed to get lock for access nodes info, perhaps dead lock";
            return -1;
        }
        if (owner == 0) {
            KLOG(WARNING) << "node ring is empty, failed!";
            return -1;
        }
        KVLOG(99) << "choose " << node << " for " << key;
        auto name = std::make_shared<std::string>(node);
        // A new pointer is made for every file, so files reach the same task only if the map's
        // StringPtrKeyHash and StringPtrKeyEqual match equal node text.
        CacheTaskPerNodePtr& task = tasks[name];
        if (!task) {
            task = std::make_shared<CacheTaskPerNode>();
            task->node = name;
        }
        task->files->push_back(status);
    }
    KLOG(INFO) << "Complete generating slicelet cache tasks, dur " << watch.elapsed2();

    std::vector<CacheTaskPerNodePtr> workers;
    for (auto& entry : tasks) {
        CacheTaskPerNodePtr task = entry.second;
        workers.push_back(task);
        // Each worker holds its own task pointer and calls into this executor, which outlives it
        // because every worker is joined below.
        task->worker = std::make_shared<std::thread>([this, task] { workerThread(task); });
    }
    KLOG(INFO) << "All worker threads started, total worker count " << workers.size();
    std::atomic<bool> done{false};
    // The reporter copies the worker list but reads done by reference. done is set under
    // reportMutex before notify_all, so the reporter cannot miss it between checking its predicate
    // and going to sleep.
    std::thread reporter(
        [this, workers, &done, total] { reportThread(workers, done, static_cast<int>(total)); });
    for (const auto& task : workers) task->worker->join();
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        done = true;
    }
    reportWake.notify_all();
    reporter.join();

    int32_t failedBatches = 0;
    int64_t errors = 0;
    for (const auto& task : workers) {
        failedBatches += task->failedBatches.load();
        errors += task->errorCount.load();
    }
    // The error count includes files a node reported as failed within batches that otherwise
    // finished. Malformed entries fail the run even when every node succeeded.
    if (failedBatches > 0 || errors > 0 || malformed > 0) {
        KLOG(ERROR) << "Slicelet cache incomplete: " << failedBatches << " batches given up, "
                    << errors << " files failed, " << malformed << " entries without status";
        return -1;
    }
    return 0;
}

void SliceletReader::Impl::CacheTaskExecutor::workerThread(const CacheTaskPerNodePtr& task) {
    const size_t count = task->files->size();
    // A batchFiles of 0 is raised to 1 to avoid dividing by zero; 25 files at 10 per batch give 3
    // batches of 10, 10 and 5.
    const size_t per = std::max<size_t>(impl->settings.batchFiles, 1);
    const size_t batches = (count + per - 1) / per;
    KLOG(INFO) << "Start worker thread for node " << *task->node << ", total count " << count
               << ", split to " << batches << " batches";
    // Running totals for this node across its batches; dataCacheBatch and progressCacheCmd publish
    // them through the task's atomics for the reporter.
    int32_t finishedSoFar = 0;
    int32_t failedSoFar = 0;
    for (size_t b = 0; b < batches; ++b) {
        auto first = task->files->begin() + static_cast<std::ptrdiff_t>(b * per);
        auto last =
            task->files->begin() + static_cast<std::ptrdiff_t>(std::min(count, (b + 1) * per));
        auto batch = std::make_shared<CacheFileListPtr::element_type>(first, last);
        // A batch given up does not stop the following ones.
        if (!dataCacheBatch(task->node, batch, task->finishCount, task->errorCount, finishedSoFar,
                            failedSoFar)) {
            task->failedBatches.fetch_add(1);
        }
    }
}

bool SliceletReader::Impl::CacheTaskExecutor::dataCacheBatch(
    const StringPtr& node, const CacheFileListPtr& batch, std::atomic<int32_t>& finishCount,
    std::atomic<int32_t>& errorCount, int32_t& finishedSoFar, int32_t& failedSoFar) {
    for (int attempt = 0; attempt < slicelet_cex::kBatchAttempts; ++attempt) {
        KLOG(INFO) << "Start execute data cache batch at " << *node << ", retry " << attempt;
        StringPtr commandId;
        // Every attempt sends a fresh add and so works under a new command id; a failed progress
        // poll also leads to a whole new add.
        if (addCacheCmd(node, batch, commandId) == 0 &&
            progressCacheCmd(node, commandId, batch, finishCount, errorCount, finishedSoFar,
                             failedSoFar) == 0) {
            return true;
        }
        KLOG(WARNING) << "Failed to execute data cache batch to node " << *node << ", retry "
                      << attempt;
        if (attempt == slicelet_cex::kBatchAttempts - 1) break;
        const int n = attempt + 1;
        KLOG(WARNING) << "Wait for " << 2 * n * n << " seconds and retry execute batch";
        impl->sleepFor(slicelet_cex::secondsMs(2 * n * n));
    }
    KLOG(WARNING) << "Failed to complete data cache batch at " << *node << ", batch size "
                  << batch->size();
    // A batch that is given up drops any partial progress its polls published and counts all its
    // files as errors: with failedSoFar 3 and a batch of 10, errorCount becomes 13.
    finishCount = finishedSoFar;
    failedSoFar += static_cast<int32_t>(batch->size());
    errorCount = failedSoFar;
    return false;
}

StringPtr SliceletReader::Impl::CacheTaskExecutor::sendWithRetry(const StringPtr& node,
                                                                 const StringPtr& request,
                                                                 const char* what) {
    for (int attempt = 0; attempt < slicelet_cex::kCallAttempts; ++attempt) {
        auto call = std::make_shared<clBatchCacheFileletCall>(impl->connector);
        call->nodeAddress = node;
        call->_request = request;
        call->execute();
        if (impl->awaitCall(*call) && call->_errorCode == 0) {
            // A successful call without a reply body yields an empty string, so nullptr stays the
            // only failure signal for callers.
            return call->_reply ? call->_reply : std::make_shared<std::string>();
        }
        // what only chooses the wording of the log lines; the request is the same on every
        // attempt.
        const bool add = std::string(what) == "add";
        KLOG(WARNING) << (add ? "Add" : "Progress") << " batch failed to dest " << *node
                      << ", retry " << attempt;
        if (attempt == slicelet_cex::kCallAttempts - 1) break;
        const int n = attempt + 1;
        KLOG(WARNING) << "Wait for " << 2 * n * n + 5 << " seconds and retry "
                      << (add ? "add batch" : "prgress batch");
        impl->sleepFor(slicelet_cex::secondsMs(2 * n * n + 5));
    }
    return nullptr;
}

namespace slicelet_cache_executor {

// An add request carries the files and no batch id; a progress request carries the id and no
// files. Both turn slicelet mode on and memory loading off.
StringPtr batchRequest(const StringPtr& headerData, const char* command, const StringPtr& commandId,
                       const CacheFileListPtr& batch) {
    pt::StsBatchCacheFileletRequestProto request;
    if (headerData) request.setRequestHeaderData(headerData);
    request.setCmd(std::make_shared<std::string>(command));
    if (commandId) request.setBatchId(commandId);
    if (batch) request.setFiles(batch);
    request.setSliceletMode(true);
    request.setLoadMemory(false);
    return request.encode();
}

}  // namespace slicelet_cache_executor

int SliceletReader::Impl::CacheTaskExecutor::addCacheCmd(const StringPtr& node,
                                                         const CacheFileListPtr& batch,
                                                         StringPtr& commandId) {
    StringPtr reply =
        sendWithRetry(node, slicelet_cex::batchRequest(headerData, "add", nullptr, batch), "add");
    if (!reply) return -1;
    auto decoded = pt::StsBatchCacheFileletReplyProto::fromData(reply);
    // An add reply without a command id cannot be followed: the attempt fails.
    if (!decoded || !decoded->getBatchId() || decoded->getBatchId()->empty()) {
        KLOG(WARNING) << "Add batch reply of " << *node << " carries no command id";
        return -1;
    }
    commandId = decoded->getBatchId();
    return 0;
}

int SliceletReader::Impl::CacheTaskExecutor::progressCacheCmd(
    const StringPtr& node, const StringPtr& commandId, const CacheFileListPtr&,
    std::atomic<int32_t>& finishCount, std::atomic<int32_t>& errorCount, int32_t& finishedSoFar,
    int32_t& failedSoFar) {
    const StringPtr request =
        slicelet_cex::batchRequest(headerData, "progress", commandId, nullptr);
    // Polls until the node reports status 0 (done) or -1 (failed), or until a poll fails after its
    // call retries. Any other status sleeps for pollPause and polls again, with no limit on the
    // number of polls.
    for (;;) {
        StringPtr reply = sendWithRetry(node, request, "progress");
        if (!reply) return -1;
        auto decoded = pt::StsBatchCacheFileletReplyProto::fromData(reply);
        if (!decoded) return -1;
        const int32_t finish = decoded->getFinishCount();
        const int32_t failed = decoded->getFailedCount();
        const int32_t state = decoded->getStatus();
        if (failed > 0) {
            KLOG(WARNING) << "There exists " << failed << " tasks failed at " << *node;
        }
        // A failed batch returns without folding in its counts, so dataCacheBatch retries it from
        // a new add.
        if (state == -1) return -1;
        if (state == 0) {
            KLOG(INFO) << "batch success finishCount=" << finish;
            // When the batch is done, its counts join the node totals: finishedSoFar 20 plus
            // finish 10 gives 30.
            finishedSoFar += finish;
            finishCount = finishedSoFar;
            failedSoFar += failed;
            errorCount = failedSoFar;
            return 0;
        }
        // While the batch runs, the published numbers are the totals plus this batch's progress so
        // far, for example 20 + 7 = 27, and the totals themselves do not change.
        finishCount = finishedSoFar + finish;
        errorCount = failedSoFar + failed;
        impl->sleepFor(impl->settings.pollPause);
    }
}

void SliceletReader::Impl::CacheTaskExecutor::reportThread(std::vector<CacheTaskPerNodePtr> workers,
                                                           std::atomic<bool>& done, int total) {
    KLOG(INFO) << "Start to report worker thread progress";
    for (;;) {
        // done is checked before each wait, so after the final wake one more progress line is
        // printed and the next pass prints "done.".
        if (done) {
            impl->progress("done.\n");
            return;
        }
        {
            std::unique_lock<std::mutex> lock(reportMutex);
            // Sleeps up to reportPeriod and wakes early when execute sets done.
            reportWake.wait_for(lock, impl->settings.reportPeriod, [&] { return done.load(); });
        }
        int64_t finished = 0;
        int64_t errors = 0;
        for (const auto& task : workers) {
            finished += task->finishCount.load();
            const int32_t e = task->errorCount.load();
            errors += e;
            if (e > 0) KLOG(WARNING) << "Received " << e << " errors from " << *task->node;
        }
        StringPtr now = KestrunTime::currentTime();
        // total counts every list entry, including those skipped for size or a missing status,
        // while finish and error count only files handed to nodes. If the time is missing, the
        // line starts with a newline.
        impl->progress(
            (now ? *now : std::string("\n")) + "\tcurrent batch:" + std::to_string(total) +
            "\tfinish:" + std::to_string(finished) + "\terror:" + std::to_string(errors) + "\n");
    }
}
