#pragma once

// The parts of SyncBlockletCacheExecutor's run, one method per thread body, for the executor and
// its tests.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cache-provider/dist/cache_task_map.h"
#include "cache-provider/dist/sync_blocklet_cache_executor.h"

class SyncBlockletCacheExecutor::Impl {
  public:
    static constexpr int64_t kRangeSize = 134217728;  // 128 MiB
    static constexpr int32_t kNodeListTries = 11;

    Impl(std::shared_ptr<DistCacheConnector> connector, CacheFileListPtr files,
         kestrun::protocol::type::RequestHeaderProtoPtr header, bool loadMemory, int32_t replica,
         CacheFileListPtr incrementalFiles, CacheExecutorSettings settings);

    int32_t execute();

    // The slices [from, to) of a list of `fileCount` files that the scan threads take: the count
    // / 50 files each, at least 5,000.
    static std::vector<std::pair<int64_t, int64_t>> scanSlices(size_t fileCount);
    // Scans files [from, to): asks the namespace service whether each file's first blocklet is
    // cached and assigns the ranges of the others.
    void blockletScan(int64_t from, int64_t to, CacheTaskMap& tasks, std::atomic<int32_t>& count);
    // Assigns the ranges of every incremental file.
    void incrementalScan(CacheTaskMap& tasks, std::atomic<int32_t>& count);
    // Sends the node its ranges batch by batch and follows each batch to its end.
    void workerThread(const CacheTaskPerNodePtr& task);
    // Prints the totals of `tasks` every report period until `done` is set.
    void reportThread(std::vector<CacheTaskPerNodePtr> tasks, std::atomic<bool>& done,
                      int32_t total);

    // The node list the run uses and the replica count after it was fitted to the nodes; set by
    // execute, or by a test that calls workerThread alone.
    StringPtrListPtr nodes;
    int32_t replica = 0;
    // Files that could not be scanned (no inode status, no file id, the namespace service's
    // answer failed or was empty).
    std::atomic<int32_t> scanFailures{0};

  private:
    enum class BatchOutcome { Done, NodeFailed, CallFailed };

    bool waitForNodes();
    // Cuts the file into ranges and assigns each to `replica` nodes from `start` on.
    // The file's inode status when the file is one to cache (a file of at least one byte), with
    // its name and size; null otherwise. A missing status is logged under `label` and counted as
    // a failure of the run.
    kestrun::protocol::type::InodeStatusProtoPtr fileToCache(
        const kestrun::protocol::type::FileletStatusProtoPtr& file, const std::string& label,
        std::string& name, int64_t& size);
    void assignRanges(const kestrun::protocol::type::FileletStatusProtoPtr& file, int64_t size,
                      const std::string& name, uint64_t& start, CacheTaskMap& tasks,
                      std::atomic<int32_t>& count);
    BatchOutcome runBatch(const CacheTaskPerNodePtr& task, const StringPtr& addRequest,
                          int32_t finishedSoFar, int32_t failedSoFar, int32_t& finish,
                          int32_t& failed);
    // The reply of one storage-service call to the task's node, or null after a failure.
    StringPtr callNode(const StringPtr& node, const StringPtr& request, const char* failText,
                       bool& failedCall);
    StringPtr addRequest(const std::vector<CacheBlockletRangePtr>& ranges, size_t first,
                         size_t last) const;
    uint64_t startNode() const;
    void sleepFor(std::chrono::milliseconds d) const;
    void out(const std::string& line) const;

    std::shared_ptr<DistCacheConnector> connector;
    CacheFileListPtr files;
    CacheFileListPtr incrementalFiles;
    kestrun::protocol::type::RequestHeaderProtoPtr header;
    StringPtr headerBytes;
    bool loadMemory = false;
    CacheExecutorSettings settings;

    std::mutex doneMutex;
    std::condition_variable doneCv;
};
