#pragma once

// DistributedOnReadCacheWriter: caches blocklets a reader fetched from the backend. The first new
// blocklet asks the namespace service for nodes and makes one replica writer for the first node
// named (LocalOnlyReplicaWriter when it is this node and the ram cache is off, else a
// RemoteReplicaWriter); every request it passes on is marked flushed-on-read. Each blocklet id is
// handled once, by write or by dynamicCache. dynamicCache only queues; close closes the writer and
// sends the queue to the first node in one dynamic-cache request. An index at or past the file's
// end queues nothing.
//
// Threads: write, close and cleanUp are serialised by one mutex; dynamicCache may run beside them.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "cache-provider/dist/replica/abstract_local_replica_writer.h"
#include "client/blocklet_cache_io.h"

class DistributedOnReadCacheWriter : public OnReadCacheWriter {
  public:
    // `localAddress` null: this node's storage transfer address from the context's client.
    DistributedOnReadCacheWriter(std::shared_ptr<DistCacheConnector> connector,
                                 std::shared_ptr<WriteCacheContext> context,
                                 StringPtr localAddress = nullptr, ReplicaWriterWaits waits = {});

    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override;
    int32_t dynamicCache(int32_t index) override;
    int32_t close() override;
    void cleanUp() override;

    std::vector<std::shared_ptr<ReplicaWriter>> writers();

  private:
    int getDestNodes();
    bool claim(const StringPtr& id);

    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<WriteCacheContext> context_;
    StringPtr filePath_;
    int64_t fileSize_ = 0;
    StringPtr localAddress_;
    ReplicaWriterWaits waits_;
    std::vector<std::shared_ptr<ReplicaWriter>> writers_;
    StringPtrList destNodes_;
    std::mutex writersMutex_;
    std::unordered_set<std::string> cachedBlocklets_;
    std::mutex cachedBlockletsMutex_;
    std::deque<kestrun::protocol::type::DynamicCacheBlockletProtoPtr> queue_;
    std::mutex queueMutex_;
};
