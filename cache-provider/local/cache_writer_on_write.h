#pragma once

// Caches the blocklets of a file while it is written: pieces arrive in file order and fill
// consecutive 8 MiB slots of 128 MiB containers; a full slot ends a blocklet, a full container is
// closed and registered at once, and close registers the last one. While a blocklet is written
// it is described as a LocalBlockletReplica, readable from the container.

#include "cache-provider/local/abstract_local_cache_writer.h"

class CacheWriterOnWrite : public AbstractLocalCacheWriter {
  public:
    CacheWriterOnWrite(std::shared_ptr<LocalStorageManager> storageManager,
                       std::shared_ptr<WriteCacheContext> context);

    int init() override;
    int write(std::shared_ptr<CacheWriteRequest> request) override;
    // 0, or -1 when the writer failed or its container could not be closed.
    int close() override;
    // The blocklet being written; null before the first piece and when unchanged since the last
    // call.
    std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() override;

  private:
    std::shared_ptr<LocalBlockletReplica> currentReplica_;
    std::shared_ptr<LocalBlockletReplica> lastFetchedReplica_;
};
