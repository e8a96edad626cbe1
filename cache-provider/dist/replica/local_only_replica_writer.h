#pragma once

// LocalOnlyReplicaWriter: the one replica of a file's blocklets, on this node only. Blocklets go
// into containers of 128 MiB (16 slots of 8 MiB) in directories this node's storage service hands
// out; each full container is registered at once, the last one at close, and close reports every
// registered blocklet with its location to the namespace service. Keeps no readable local replica.

#include "cache-provider/dist/replica/abstract_local_replica_writer.h"

class LocalOnlyReplicaWriter : public AbstractLocalReplicaWriter {
  public:
    static constexpr int64_t kContainerSize = 134217728;

    LocalOnlyReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                           std::shared_ptr<WriteCacheContext> context, StringPtr nodeAddress,
                           ReplicaWriterWaits waits = {});

    int init() override;
    int write(std::shared_ptr<CacheWriteRequest> request) override;
    // A second close neither waits nor reports again.
    int close() override;

  private:
    bool closeDone_ = false;
};
