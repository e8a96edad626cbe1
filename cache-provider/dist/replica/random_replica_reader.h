#pragma once

// RandomReplicaReader: positional reads of cached blocklets whose location the caller holds. The
// short circuit comes first (the slot's container on this node, opened and closed per read, its
// path checked as for the local reader); when that fails the location's shortCircuit flag is
// cleared and the replica nodes are asked one after the other for exactly the range (one
// ClientRandomDownloadCall each). When no replica serves, the location's cachedRemote flag is
// cleared, so later reads through the same location skip the paths that failed.
//
// Keeps nothing between calls; one stream's thread at a time.

#include <cstdint>
#include <memory>

#include "cache-provider/dist/call/transfer_download_calls.h"
#include "client/cache_connector.h"

class DistCacheConnector;
class ReadCacheContext;

class RandomReplicaReader {
  public:
    RandomReplicaReader(std::shared_ptr<DistCacheConnector> connector,
                        std::shared_ptr<ReadCacheContext> context, TransferWaits waits = {});

    // 0 when `length` bytes of the blocklet at `offset` reached `buffer`; -1 otherwise.
    int read(int32_t index, const StringPtr& blockletId, const BlockletLocationInfoPtr& location,
             int64_t offset, int64_t length, char* buffer);
    int close() { return 0; }

  private:
    int readContainer(const StringPtr& blockletId, int64_t offset, int64_t length, char* buffer,
                      const BlockletLocationInfoPtr& location);

    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<ReadCacheContext> context_;
    bool dataVerify_ = false;
    TransferWaits waits_;
};
