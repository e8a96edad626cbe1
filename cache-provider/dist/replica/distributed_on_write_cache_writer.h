#pragma once

// DistributedOnWriteCacheWriter: caches the blocklets of a file while it is written. At init it
// asks the namespace service for the file's write locations (bounded wait) and arranges its
// replica writers from the first one:
//   none                                  -> TempReplicaWriter
//   this node, ram cache off              -> LocalReplicaWriter
//   another node, or ram cache on         -> TempReplicaWriter + RemoteReplicaWriter to it
// The compulsory writer (local or temp) decides each write's result; the remote one follows.
// One owner thread; no lock.

#include <memory>
#include <vector>

#include "cache-provider/dist/replica/abstract_local_replica_writer.h"
#include "client/blocklet_cache_io.h"

class DistributedOnWriteCacheWriter : public OnWriteCacheWriter {
  public:
    // `localAddress` null: this node's storage transfer address from the context's client.
    DistributedOnWriteCacheWriter(std::shared_ptr<DistCacheConnector> connector,
                                  std::shared_ptr<WriteCacheContext> context,
                                  StringPtr localAddress = nullptr,
                                  ReplicaWriterWaits waits = {});

    int32_t init() override;
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override;
    int32_t close() override;
    void cleanUp() override;
    std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() override;

    const std::shared_ptr<ReplicaWriter>& compulsoryWriter() const { return compulsory_; }
    const std::vector<std::shared_ptr<ReplicaWriter>>& otherWriters() const { return others_; }

  private:
    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<WriteCacheContext> context_;
    StringPtr localAddress_;
    ReplicaWriterWaits waits_;
    StringPtrList writeLocations_;
    std::shared_ptr<ReplicaWriter> compulsory_;
    std::vector<std::shared_ptr<ReplicaWriter>> others_;
};
