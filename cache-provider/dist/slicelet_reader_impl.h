#pragma once

// The inside of SliceletReader, shared by its read path (slicelet_reader.cpp) and its batch-cache
// executor (slicelet_cache_executor.cpp). Not for other users.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache-provider/dist/slicelet_reader.h"
#include "common/consistent_hash.h"
#include "common/generated/protos_fwd.h"

class CacheCallBase;

class SliceletReader::Impl {
  public:
    Impl(std::shared_ptr<DistCacheConnector> connector, SliceletReaderSettings settings);

    void updateNodes(StringPtrListPtr nodes);
    int32_t read(const std::shared_ptr<InodeInfo>& file, int64_t offset, int64_t length,
                 char* buffer);
    int32_t cache(CacheFileListPtr files, kestrun::protocol::type::RequestHeaderProtoPtr header);
    // The node's transfer context; null when no channel to it can be set up (nothing is kept
    // then, so the next call tries again).
    TransferContextPtr getRpcContext(const StringPtr& node);

    // The ring's owner of `key` under a read guard of the node lock. 1 with `node` set; 0 on an
    // empty ring; -1 when the guard gave up.
    int ownerOf(const std::string& key, std::string& node);
    std::shared_ptr<const chef::consistent_hash> currentRing();
    size_t contextCount();
    void sleepFor(std::chrono::milliseconds d) const;
    void progress(const std::string& text) const;
    // Waits for a call handed to an RPC client; false when it has not completed within twice
    // the RPC time-out and 5 s (the RPC's own time-out normally ends it first).
    bool awaitCall(CacheCallBase& call) const;

    // One node's share of a cache run.
    struct CacheTaskPerNode {
        StringPtr node;
        CacheFileListPtr files = std::make_shared<CacheFileListPtr::element_type>();
        std::atomic<int32_t> finishCount{0};
        std::atomic<int32_t> errorCount{0};
        // Batches given up after their last attempt.
        std::atomic<int32_t> failedBatches{0};
        std::shared_ptr<std::thread> worker;
    };
    using CacheTaskPerNodePtr = std::shared_ptr<CacheTaskPerNode>;

    // One cache run: groups the files by ring owner, runs one worker per node and a report
    // thread, and waits for all of them.
    class CacheTaskExecutor {
      public:
        CacheTaskExecutor(Impl* impl, CacheFileListPtr files,
                          kestrun::protocol::type::RequestHeaderProtoPtr header);
        // 0 when every batch was cached without a failed file; -1 otherwise (also when the
        // grouping found no ring or no lock, and then nothing was sent).
        int execute();

      private:
        void workerThread(const CacheTaskPerNodePtr& task);
        void reportThread(std::vector<CacheTaskPerNodePtr> workers, std::atomic<bool>& done,
                          int total);
        bool dataCacheBatch(const StringPtr& node, const CacheFileListPtr& batch,
                            std::atomic<int32_t>& finishCount, std::atomic<int32_t>& errorCount,
                            int32_t& finishedSoFar, int32_t& failedSoFar);
        int addCacheCmd(const StringPtr& node, const CacheFileListPtr& batch, StringPtr& commandId);
        int progressCacheCmd(const StringPtr& node, const StringPtr& commandId,
                             const CacheFileListPtr& batch, std::atomic<int32_t>& finishCount,
                             std::atomic<int32_t>& errorCount, int32_t& finishedSoFar,
                             int32_t& failedSoFar);
        // Sends one encoded request to the node's storage service, up to three times; the
        // reply bytes, or null when every attempt failed.
        StringPtr sendWithRetry(const StringPtr& node, const StringPtr& request, const char* what);

        Impl* impl;
        std::mutex reportMutex;
        std::condition_variable reportWake;
        CacheFileListPtr files;
        kestrun::protocol::type::RequestHeaderProtoPtr header;
        // The header encoded once on the caller's thread: a wrapper caches its encoding and is
        // not safe to encode from the workers at once.
        StringPtr headerData;
    };

    std::shared_ptr<DistCacheConnector> connector;
    SliceletReaderSettings settings;
    std::shared_ptr<TimedSharedLock> nodesLock;
    std::shared_ptr<const chef::consistent_hash> ring;
    std::shared_mutex contextsMutex;
    std::unordered_map<std::string, TransferContextPtr> contexts;
};
