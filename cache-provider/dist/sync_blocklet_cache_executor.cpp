/*
 * Caches the blocklet ranges of a file list on the cache nodes in three phases, all run from
 * execute. First it waits for a non-empty node list and clamps the replica count to its size.
 * Next, one scanner thread per slice of the list asks each file's blocklet status, skips files
 * already cached, and splits the rest into ranges spread round-robin over replica consecutive
 * nodes, collected per node in a CacheTaskMap; incremental files are split the same way without
 * the status check. Last, one worker per node sends its ranges in add batches and polls each batch
 * until the node reports done or failed, while a report thread prints summed counts every period.
 */
#include "cache-provider/dist/sync_blocklet_cache_executor.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/sync_blocklet_cache_executor_impl.h"
#include "common/generated/cache_blocklet_batch_list_proto.h"
#include "common/generated/cache_blocklet_batch_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/simple_blocklet_info_proto.h"
#include "common/generated/sts_batch_cache_filelet_reply_proto.h"
#include "common/generated/sts_batch_cache_filelet_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

SyncBlockletCacheExecutor::SyncBlockletCacheExecutor(std::shared_ptr<DistCacheConnector> connector,
                                                     CacheFileListPtr files,
                                                     pt::RequestHeaderProtoPtr header,
                                                     bool loadMemory, int32_t replica,
                                                     CacheFileListPtr incrementalFiles,
                                                     CacheExecutorSettings settings)
    : impl_(std::make_shared<Impl>(std::move(connector), std::move(files), std::move(header),
                                   loadMemory, replica, std::move(incrementalFiles),
                                   std::move(settings))) {}

SyncBlockletCacheExecutor::~SyncBlockletCacheExecutor() = default;

int32_t SyncBlockletCacheExecutor::execute() { return impl_->execute(); }

SyncBlockletCacheExecutor::Impl::Impl(std::shared_ptr<DistCacheConnector> connector,
                                      CacheFileListPtr files, pt::RequestHeaderProtoPtr header,
                                      bool loadMemory, int32_t replica,
                                      CacheFileListPtr incrementalFiles,
                                      CacheExecutorSettings settings)
    : replica(replica),
      connector(std::move(connector)),
      files(std::move(files)),
      incrementalFiles(std::move(incrementalFiles)),
      header(std::move(header)),
      loadMemory(loadMemory),
      settings(std::move(settings)) {
    // The header is encoded once here so that every add and progress request reuses the same
    // bytes.
    headerBytes = cacheHeaderBytes(this->header);
}

void SyncBlockletCacheExecutor::Impl::sleepFor(std::chrono::milliseconds d) const {
    // The sleep hook lets tests run retries and polls without real waits.
    if (settings.sleep) {
        settings.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

void SyncBlockletCacheExecutor::Impl::out(const std::string& line) const {
    if (settings.progressOut) {
        settings.progressOut(line);
        return;
    }
    std::cerr << line;
    std::cerr.flush();
}

uint64_t SyncBlockletCacheExecutor::Impl::startNode() const {
    const int64_t now = settings.nowMillis ? settings.nowMillis() : KestrunTime::currentTimeMillis();
    // Taken from the clock so that successive runs start at different nodes; waitForNodes must
    // have returned true, or the modulo would divide by zero. Example: 1234567 ms with 4 nodes
    // starts at node 3.
    return static_cast<uint64_t>(now < 0 ? -now : now) % nodes->size();
}

bool SyncBlockletCacheExecutor::Impl::waitForNodes() {
    for (int32_t attempt = 0; attempt < kNodeListTries; ++attempt) {
        nodes = connector->getNodes();  // a null list counts as empty
        if (nodes && !nodes->empty()) {
            return true;
        }
        // There is no pause after the last attempt; the run fails at once.
        if (attempt == kNodeListTries - 1) {
            KLOG(ERROR) << "node ring is empty, failed!";
            return false;
        }
        KLOG(WARNING) << "node ring is empty!, sleep and retry";
        sleepFor(settings.nodeListPause);
    }
    return false;
}

std::vector<std::pair<int64_t, int64_t>> SyncBlockletCacheExecutor::Impl::scanSlices(
    size_t fileCount) {
    const int64_t count = static_cast<int64_t>(fileCount);
    // One slice per fiftieth of the list, but at least 5000 files. Example: 1,000,000 files give
    // 20,000 per slice and 50 slices. 12,000 files give [0,5000), [5000,10000) and [10000,15000),
    // the last clipped to the list size by blockletScan. An empty list gives no slices.
    const int64_t batchSize = std::max<int64_t>(count / 2 / 25, 5000);
    std::vector<std::pair<int64_t, int64_t>> slices;
    for (int64_t from = 0; from < count; from += batchSize) {
        slices.emplace_back(from, from + batchSize);
    }
    return slices;
}

void SyncBlockletCacheExecutor::Impl::assignRanges(const pt::FileletStatusProtoPtr& file,
                                                   int64_t size, const std::string& name,
                                                   uint64_t& start, CacheTaskMap& tasks,
                                                   std::atomic<int32_t>& count) {
    // The filelet is encoded once and shared by all of its ranges.
    const StringPtr filelet = file->encode();
    const size_t nodeCount = nodes->size();
    // Each range is at most kRangeSize bytes; the last one takes whatever remains.
    for (int64_t offset = 0; offset < size; offset += kRangeSize) {
        auto range = std::make_shared<CacheBlockletRange>();
        range->filelet = filelet;
        range->offset = offset;
        range->length = std::min(kRangeSize, size - offset);
        for (int32_t i = 0; i < replica; ++i) {
            // The replicas of one range go to consecutive nodes from start. Example: 3 nodes,
            // replica 2, start 1: the first range goes to nodes 1 and 2, start becomes 3, and the
            // next range goes to nodes 0 and 1.
            const StringPtr& node = (*nodes)[(start + static_cast<uint64_t>(i)) % nodeCount];
            KVLOG(99) << "Add cache task for path " << name << ", offset " << offset
                      << ", length " << range->length << ", assigned to node " << *node;
            // count counts range copies, one per replica, and becomes the total shown by the
            // report thread.
            ++count;
            tasks.insert(node, range);
        }
        start += static_cast<uint64_t>(replica);
    }
}

pt::InodeStatusProtoPtr SyncBlockletCacheExecutor::Impl::fileToCache(
    const pt::FileletStatusProtoPtr& file, const std::string& label, std::string& name,
    int64_t& size) {
    pt::InodeStatusProtoPtr inode = file ? file->getInode() : nullptr;
    // A missing inode is a scan failure and fails the run; an empty or non-file entry is skipped
    // just below without failing it.
    if (!inode) {
        KLOG(WARNING) << label << " has no inode status, not cached";
        ++scanFailures;
        return nullptr;
    }
    name = inode->getFileName() ? *inode->getFileName() : "";
    size = inode->getSize();
    KVLOG(99) << "Start to cache file " << name;
    if (size <= 0 || inode->getType() != pt::FileletType::File) return nullptr;
    return inode;
}

void SyncBlockletCacheExecutor::Impl::blockletScan(int64_t from, int64_t to, CacheTaskMap& tasks,
                                                   std::atomic<int32_t>& count) {
    const int64_t total = static_cast<int64_t>(files->size());
    KVLOG(99) << "Execute blocklet scan batch from " << from << " to " << to << " among total "
              << total;
    // Each scanner picks its own start node, so the slices are spread independently.
    uint64_t start = startNode();
    // In the last slice, to may pass the end of the list; the min clips it.
    for (int64_t i = from; i < std::min(to, total); ++i) {
        const pt::FileletStatusProtoPtr& file = (*files)[static_cast<size_t>(i)];
        std::string name;
        int64_t size = 0;
        pt::InodeStatusProtoPtr inode = fileToCache(file, "File " + std::to_string(i) +
                                                              " of the cache list", name, size);
        if (!inode) continue;
        const StringPtr fileId = inode->getFileId();
        // Without a file id the blocklets cannot be asked for, so the file counts as a scan
        // failure.
        if (!fileId || fileId->empty()) {
            KLOG(WARNING) << "File " << name << " has no file id, not cached";
            ++scanFailures;
            continue;
        }
        KLOG(INFO) << "current file to cache inodeId " << *fileId;
        auto ask = std::make_shared<cacheAskBlockletsCall>(connector, fileId, 0, 1, header);
        // Blocks this scanner until the ask completes, so the files of one slice are asked one
        // after another.
        ask->execute();
        ask->_waiter.wait();
        KLOG(INFO) << "current file to cache inodeId finish";
        // Any call error or empty blocklet reply counts as a scan failure and leaves the file
        // uncached.
        if (ask->_errorCode != 0 || !ask->blockletInfos || ask->blockletInfos->empty() ||
            !ask->blockletInfos->front()) {
            KLOG(WARNING) << "Failed to ask the cached blocklets of " << name << ", code "
                          << ask->_errorCode << ", not cached";
            ++scanFailures;
            continue;
        }
        const StringPtr& locations = ask->blockletInfos->front()->getLocations();
        // Only the first blocklet's locations are checked: if any location is listed, the file is
        // taken as already cached and skipped whole.
        size_t cached = 0;
        if (locations && !locations->empty()) {
            const StringPtrListPtr pieces = StrUtil::splitString(*locations, ";");
            cached = pieces->size();
        }
        if (cached > 0) {
            KVLOG(99) << "File " << name << " has already been cached";
            continue;
        }
        assignRanges(file, size, name, start, tasks, count);
    }
}

void SyncBlockletCacheExecutor::Impl::incrementalScan(CacheTaskMap& tasks,
                                                      std::atomic<int32_t>& count) {
    KLOG(INFO) << "Start to create tasks for incremental files, file count "
               << incrementalFiles->size();
    uint64_t start = startNode();
    for (size_t i = 0; i < incrementalFiles->size(); ++i) {
        const pt::FileletStatusProtoPtr& file = (*incrementalFiles)[i];
        std::string name;
        int64_t size = 0;
        // Incremental files skip the blocklet check and are always split into ranges.
        if (!fileToCache(file, "Incremental file " + std::to_string(i), name, size)) continue;
        assignRanges(file, size, name, start, tasks, count);
    }
}

int32_t SyncBlockletCacheExecutor::Impl::execute() {
    if (!waitForNodes()) {
        return -1;
    }
    // A negative replica, or one above the node count, becomes the node count; for example, 5 with
    // 3 nodes becomes 3. A replica of 0 is kept, and then no range gets a node.
    if (replica < 0 || nodes->size() < static_cast<size_t>(replica)) {
        KLOG(WARNING) << "Total node count " << nodes->size()
                      << " is smaller than required replica " << replica
                      << ", force set replica to node count";
        replica = static_cast<int32_t>(nodes->size());
    }
    KestrunTime watch;
    CacheTaskMap tasks;
    std::atomic<int32_t> count{0};
    if (files) {
        const auto slices = scanSlices(files->size());
        // The first slice starts at 0, so its end equals the batch size; 5000 is printed for an
        // empty list.
        KLOG(INFO) << "Start to scan blocklets with batch size "
                   << (slices.empty() ? 5000 : slices.front().second) << ", totol file count "
                   << files->size();
        std::vector<std::thread> scanners;
        scanners.reserve(slices.size());
        for (const auto& [from, to] : slices) {
            KVLOG(99) << "Add blocklet scan batch from " << from << " to " << to
                      << " among total " << files->size();
            // The scanners share tasks and count by reference; all of them are joined before the
            // incremental scan and the workers start.
            scanners.emplace_back([this, from = from, to = to, &tasks, &count] {
                blockletScan(from, to, tasks, count);
            });
        }
        for (auto& t : scanners) {
            t.join();
        }
    }
    // The incremental scan runs on this thread, after every scanner has finished.
    if (incrementalFiles) {
        incrementalScan(tasks, count);
    }
    KLOG(INFO) << "Complete generating tasks with total task number " << count.load() << ", dur "
               << watch.elapsed2();

    std::vector<CacheTaskPerNodePtr> taskList = tasks.tasks();
    for (const auto& task : taskList) {
        // One worker per node that received ranges; nodes without ranges get no thread.
        task->worker = std::make_shared<std::thread>([this, task] { workerThread(task); });
    }
    std::atomic<bool> done{false};
    // total is read after all scans, so it is the final number of range copies.
    std::thread reporter([this, taskList, &done, total = count.load()] {
        reportThread(taskList, done, total);
    });
    for (const auto& task : taskList) {
        task->worker->join();
    }
    {
        // done is set under doneMutex so that the reporter cannot check it and then sleep through
        // the notify.
        std::lock_guard<std::mutex> lock(doneMutex);
        done.store(true);
    }
    doneCv.notify_all();
    reporter.join();

    int64_t failedBatches = 0, failedItems = 0;
    for (const auto& task : taskList) {
        failedBatches += task->failedBatches.load();
        failedItems += task->errorCount.load();
    }
    // Any failed batch, failed item or scan failure fails the whole run, even when other nodes
    // finished.
    if (failedBatches > 0 || failedItems > 0 || scanFailures.load() > 0) {
        KLOG(ERROR) << "Blocklet cache run failed: " << failedBatches << " failed batches, "
                    << failedItems << " failed items, " << scanFailures.load()
                    << " files not scanned";
        return -1;
    }
    return 0;
}

StringPtr SyncBlockletCacheExecutor::Impl::addRequest(
    const std::vector<CacheBlockletRangePtr>& ranges, size_t first, size_t last) const {
    // Ranges [first, last) of the node's list become one add request.
    auto batches = std::make_shared<std::vector<pt::CacheBlockletBatchProtoPtr>>();
    batches->reserve(last - first);
    for (size_t i = first; i < last; ++i) {
        auto b = std::make_shared<pt::CacheBlockletBatchProto>();
        b->setFileletStatusData(ranges[i]->filelet);
        b->setOffset(ranges[i]->offset);
        b->setLength(ranges[i]->length);
        batches->push_back(std::move(b));
    }
    pt::CacheBlockletBatchListProto list;
    list.setBatches(batches);
    pt::StsBatchCacheFileletRequestProto request;
    request.setRequestHeaderData(headerBytes);
    request.setCmd(S("add"));
    // Add requests are sent in blocklet mode; loadMemory comes from the executor's setting.
    request.setSliceletMode(false);
    request.setLoadMemory(loadMemory);
    request.setBlockletBatchesData(list.encode());
    return request.encode();
}

StringPtr SyncBlockletCacheExecutor::Impl::callNode(const StringPtr& node,
                                                    const StringPtr& request,
                                                    const char* failText, bool& failedCall) {
    auto call = std::make_shared<clBatchCacheFileletCall>(connector);
    call->nodeAddress = node;
    call->_request = request;
    call->execute();
    // Blocks the worker until the call completes; callNode adds no time limit of its own.
    call->_waiter.wait();
    if (call->_errorCode != 0) {
        // The failure line, with the node address appended, goes to both the progress output and
        // the log.
        const std::string text = std::string(failText) + *node;
        out(text + "\n");
        KLOG(ERROR) << text;
        failedCall = true;
        return nullptr;
    }
    failedCall = false;
    // A successful call with no reply gives an empty string, so callers never see null after
    // success.
    return call->_reply ? call->_reply : S("");
}

SyncBlockletCacheExecutor::Impl::BatchOutcome SyncBlockletCacheExecutor::Impl::runBatch(
    const CacheTaskPerNodePtr& task, const StringPtr& addBytes, int32_t finishedSoFar,
    int32_t failedSoFar, int32_t& finish, int32_t& failed) {
    bool failedCall = false;
    StringPtr reply = callNode(task->node, addBytes, "Add batch failed to dest ", failedCall);
    if (failedCall) {
        return BatchOutcome::CallFailed;
    }
    auto added = pt::StsBatchCacheFileletReplyProto::fromData(reply);
    const StringPtr commandId = added ? added->getBatchId() : nullptr;
    // An add reply without a batch id cannot be polled, so it is treated as a failed call and the
    // batch is retried.
    if (!commandId || commandId->empty()) {
        KLOG(WARNING) << "Add reply of " << *task->node << " carries no batch id";
        return BatchOutcome::CallFailed;
    }
    pt::StsBatchCacheFileletRequestProto query;
    query.setRequestHeaderData(headerBytes);
    query.setCmd(S("progress"));
    query.setBatchId(commandId);
    query.setSliceletMode(true);
    query.setLoadMemory(false);
    // The query is encoded once and reused by every poll.
    const StringPtr queryBytes = query.encode();
    // Polls until the node reports done or failed, or until a call fails; there is no limit on the
    // number of polls.
    for (;;) {
        KVLOG(99) << "Query progress for batch id " << *commandId;
        reply = callNode(task->node, queryBytes, "Query batch progress failed from dest ",
                         failedCall);
        if (failedCall) {
            return BatchOutcome::CallFailed;
        }
        auto progress = pt::StsBatchCacheFileletReplyProto::fromData(reply);
        if (!progress) {
            return BatchOutcome::CallFailed;
        }
        finish = progress->getFinishCount();
        failed = progress->getFailedCount();
        const int32_t state = progress->getStatus();
        // -1 means the node gave the batch up and 0 means it finished; any other state is still
        // running.
        if (state == -1) {
            return BatchOutcome::NodeFailed;
        }
        if (state == 0) {
            return BatchOutcome::Done;
        }
        // Live counts are the earlier batches' totals plus this batch's counts so far, so the
        // reporter sees them grow.
        task->finishCount.store(finishedSoFar + finish);
        task->errorCount.store(failedSoFar + failed);
        sleepFor(settings.progressPause);
    }
}

void SyncBlockletCacheExecutor::Impl::workerThread(const CacheTaskPerNodePtr& task) {
    const size_t total = task->batches.size();
    const size_t per = std::max<size_t>(settings.maxRangesPerAdd, 1);
    // Example: 250 ranges with 100 per add give 3 batches: [0,100), [100,200) and [200,250). A
    // maxRangesPerAdd of 0 is treated as 1.
    const size_t batchCount = (total + per - 1) / per;
    KLOG(INFO) << "Start worker thread for node " << *task->node << ", total task count " << total
               << ", split to " << batchCount << " batches";
    int32_t finishedSoFar = 0, failedSoFar = 0;
    for (size_t b = 0; b < batchCount; ++b) {
        const size_t first = b * per;
        const size_t last = std::min(total, first + per);
        // The add request is encoded once per batch and resent unchanged on each attempt; each
        // attempt gets a new batch id from the node.
        const StringPtr addBytes = addRequest(task->batches, first, last);
        // There is one more attempt than there are retry waits; batchRetryWaits[attempt] is slept
        // before attempt + 1.
        const size_t attempts = settings.batchRetryWaits.size() + 1;
        for (size_t attempt = 0; attempt < attempts; ++attempt) {
            int32_t finish = 0, failed = 0;
            const BatchOutcome outcome =
                runBatch(task, addBytes, finishedSoFar, failedSoFar, finish, failed);
            if (outcome == BatchOutcome::Done) {
                KLOG(INFO) << "batch success finishCount=" << finish;
                // Only a finished batch adds its final counts to the running totals.
                finishedSoFar += finish;
                task->finishCount.store(finishedSoFar);
                failedSoFar += failed;
                task->errorCount.store(failedSoFar);
                break;
            }
            if (outcome == BatchOutcome::NodeFailed) {
                // The node gave the batch up; it is not sent again.
                KLOG(FATAL) << "batch error";
                // A batch the node gave up is counted, but its item counts are not added to the
                // totals.
                ++task->failedBatches;
                break;
            }
            KLOG(WARNING) << "Failed to execute data cache batch to node " << *task->node
                          << ", retry " << attempt;
            if (attempt + 1 < attempts) {
                const auto wait = settings.batchRetryWaits[attempt];
                KLOG(WARNING) << "Wait for " << wait.count() / 1000
                              << " seconds and retry execute batch";
                sleepFor(wait);
                continue;
            }
            KLOG(WARNING) << "Failed to complete data cache batch at " << *task->node
                          << ", batch size " << (last - first);
            // After the last attempt every range of the batch counts as failed; for example, a
            // batch of 100 ranges adds 100 to the error count.
            task->finishCount.store(finishedSoFar);
            failedSoFar += static_cast<int32_t>(last - first);
            task->errorCount.store(failedSoFar);
            ++task->failedBatches;
        }
    }
}

void SyncBlockletCacheExecutor::Impl::reportThread(std::vector<CacheTaskPerNodePtr> tasks,
                                                   std::atomic<bool>& done, int32_t total) {
    KLOG(INFO) << "Start to report worker thread progress";
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            if (!done.load()) {
                // Wakes after reportPeriod, or as soon as done is set.
                doneCv.wait_for(lock, settings.reportPeriod, [&done] { return done.load(); });
            }
        }
        // Once done is set, the final counts are not printed; only "done." is.
        if (done.load()) {
            out("done.\n");
            return;
        }
        int64_t finishSum = 0, errorSum = 0;
        for (const auto& task : tasks) {
            const int32_t errors = task->errorCount.load();
            finishSum += task->finishCount.load();
            errorSum += errors;
            if (errors > 0) {
                KLOG(WARNING) << "Received " << errors << " errors from " << *task->node;
            }
        }
        const StringPtr now = KestrunTime::currentTime();
        // The line starts with the current time, or a newline when none is available, followed by
        // the total copies and the summed finish and error counts, separated by tabs.
        out((now ? *now : std::string("\n")) + "\tcurrent batch:" + std::to_string(total) +
            "\tfinish:" + std::to_string(finishSum) + "\terror:" + std::to_string(errorSum) +
            "\n");
    }
}
