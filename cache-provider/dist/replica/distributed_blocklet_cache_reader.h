#pragma once

// DistributedBlockletCacheReader: the blocklet cache reader of the "dist" connector, one per open
// stream. For each blocklet it tries the short circuit on this node (LocalReplicaReader), then
// the replica nodes (RemoteReplicaReader), and fails with -1 when neither serves, after which the
// stream reader reads the backend. Positional reads go to RandomReplicaReader.
//
// A read of a blocklet outside the installed window, or whose location holds neither a slot nor
// replicas, fails with -1. One stream's thread at a time; no lock.

#include <cstdint>
#include <memory>

#include "cache-provider/dist/call/transfer_download_calls.h"
#include "client/blocklet_cache_io.h"

class DistCacheConnector;
class LocalReplicaReader;
class RandomReplicaReader;
class RemoteReplicaReader;

class DistributedBlockletCacheReader : public BlockletCacheReader {
  public:
    DistributedBlockletCacheReader(std::shared_ptr<DistCacheConnector> connector,
                                   std::shared_ptr<ReadCacheContext> context,
                                   TransferWaits waits = {});
    ~DistributedBlockletCacheReader() override;

    int read(int32_t index, const StringPtr& blockletId, int64_t offset, int64_t length,
             char* buffer) override;
    int randomRead(int32_t index, const StringPtr& blockletId,
                   const BlockletLocationInfoPtr& location, int64_t offset, int64_t length,
                   char* buffer) override;
    int close() override;
    void updateLocationInfo(const BlockletLocationListPtr& locations,
                            int64_t startBlocklet) override;

    RemoteReplicaReader& remote() { return *remote_; }
    LocalReplicaReader& local() { return *local_; }

  private:
    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<ReadCacheContext> context_;
    std::shared_ptr<RemoteReplicaReader> remote_;
    std::shared_ptr<LocalReplicaReader> local_;
    std::shared_ptr<RandomReplicaReader> random_;
    BlockletLocationListPtr locations_;
    int64_t firstIndex_ = -1;
};
