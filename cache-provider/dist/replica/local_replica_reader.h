#pragma once

// LocalReplicaReader: short-circuit reads of cached blocklets from a container file on this node,
// through the read slot the location fetcher prepared. The current slot and its open container
// are kept between reads, so reads of one container open it once; the thumbnail (when the stream
// verifies data) is compared once per slot switch. Every successful read counts as a local read.
//
// A slot's container path comes from the storage service and is checked before it is opened
// (absolute, no ".." component, a regular file, opened read-only with O_NOFOLLOW).
//
// One stream's thread at a time; no lock. A failed read leaves no slot and no container.

#include <cstdint>
#include <memory>

#include "client/cache_connector.h"

class BlockletContainer;
class DistCacheConnector;
class ReadCacheContext;

class LocalReplicaReader {
  public:
    LocalReplicaReader(std::shared_ptr<DistCacheConnector> connector,
                       const std::shared_ptr<ReadCacheContext>& context);

    // 0 when `length` bytes of the blocklet at `offset` reached `buffer`; -1 otherwise.
    int read(const StringPtr& blockletId, const BlockletLocationInfoPtr& location, int64_t offset,
             int64_t length, char* buffer);
    void close();

    // Container opens so far (tests).
    int64_t opens() const { return opens_; }

  private:
    int switchSlot(const StringPtr& blockletId, const BlockletLocationInfoPtr& location);
    void drop();

    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<BlockletContainer> container_;
    std::shared_ptr<ReadingSlot> slot_;
    bool dataVerify_ = false;
    int64_t opens_ = 0;
};

// Counts a successful cache read on the connector's metrics service and the process's metrics.
void countDistRead(const std::shared_ptr<DistCacheConnector>& connector, bool local,
                   int64_t bytes, int64_t micros);
