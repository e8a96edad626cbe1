#pragma once

// Internals of FakeCacheNode shared by its storage and transfer handlers.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache-provider/local/local_storage_partition_manager.h"
#include "testing/cache_node/fake_cache_node.h"

namespace kestrun::testing {

// One transmit call id: a tmp container in the partition's tmp directory, blocklet i in slot i.
struct FakeTransmit {
    struct Blocklet {
        std::string id;
        int64_t size = 0;
        std::string thumbnail;
    };
    std::string path;
    int fd = -1;
    std::string nsName;
    std::vector<Blocklet> done;  // ended blocklets, in slot order
    std::string currentId;       // the blocklet being received, empty when none
    int64_t currentSize = 0;
    std::string currentThumbnail;
    std::chrono::steady_clock::time_point lastUsed;

    // Ends the blocklet being received, if any.
    void endCurrent() {
        if (!currentId.empty()) {
            done.push_back({currentId, currentSize, currentThumbnail});
            currentId.clear();
        }
    }
};

struct FakeCacheNode::State {
    FakeCacheNodeOptions options;
    int64_t startTime = 0;
    std::unique_ptr<LocalStoragePartitionManager> partition;

    std::mutex mutex;  // guards what follows
    std::map<uint64_t, FakeTransmit> transmits;
    std::map<std::string, std::string> slicelets;  // "fileName\netag" -> bytes
    uint64_t tmpCounter = 0;
    struct Batch {
        int32_t polled = 0;
        int32_t finished = 0;
        int32_t failed = 0;
    };
    FakeBatchCacheScript batchScript;
    FakeNodeFaults faults;
    std::map<std::string, Batch> batches;  // batch id -> progress
    uint64_t nextBatch = 1;

    // `path` as the fault asks: "dir/../<last dir>/name", or a symlink in the data directory.
    std::string rewritePath(const std::string& path, FakePathFault fault);
    // A new tmp container path in the partition's tmp directory.
    std::string newTmpPath();
    // Closes and removes the transmit's tmp container.
    static void discard(FakeTransmit& t);
    // Drops transmits idle for longer than the option allows. Caller holds the mutex.
    void dropIdleLocked();
    // Registers the ended blocklets of `t`; the BlockletPartitionInfos buffer, or "" when there
    // were none. -1 in `code` when the partition refused.
    std::string registerTransmit(FakeTransmit& t, int32_t& code);
    // The finished BlockletPartitionInfos buffer for (id, size) pairs.
    std::string partitionInfos(const std::vector<std::pair<std::string, int64_t>>& blocklets) const;
};

// The transfer-service and storage-service handlers of a node.
void installTransferHandlers(FakeService& service, FakeCacheNode::State& state);
void installStorageHandlers(FakeService& service, FakeCacheNode::State& state);
void installBatchCacheHandler(FakeService& service, FakeCacheNode::State& state);

// Open batch-cache commands a node keeps at most.
constexpr size_t kFakeMaxBatches = 1024;

// Slot size of a multi-blocklet container.
constexpr int64_t kFakeSlotSize = 8388608;
// Bytes of a blocklet the node keeps as its thumbnail.
constexpr size_t kFakeThumbnailBytes = 16;

}  // namespace kestrun::testing
