#pragma once

// LocalReplicaWriter: the compulsory replica of a file being written when this node is its first
// write location. Pieces go into containers of 128 MiB in a directory this node's storage service
// hands out, or, when none can be opened there, in one of the write context's temporary
// directories. Containers are registered only at close (each registration waited for in bounded
// periods); a container whose registration fails is deleted and left out of the report. The
// blocklet being written is handed out as a LocalBlockletReplica so it can be read back while the
// write goes on.

#include "cache-provider/dist/replica/abstract_local_replica_writer.h"

class LocalReplicaWriter : public AbstractLocalReplicaWriter {
  public:
    static constexpr int64_t kContainerSize = 134217728;

    LocalReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                       std::shared_ptr<WriteCacheContext> context, StringPtr nodeAddress,
                       ReplicaWriterWaits waits = {});

    int init() override;
    int write(std::shared_ptr<CacheWriteRequest> request) override;
    // A second close neither waits nor reports again.
    int close() override;
    std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() override;

  private:
    int initTempWriter();
    void queueContainer();

    std::shared_ptr<LocalBlockletReplica> currentReplica_;
    std::shared_ptr<LocalBlockletReplica> lastFetchedReplica_;
    bool closeDone_ = false;
};
