#pragma once

// Stores blocklets a reader fetched from the backend into local container files: each blocklet
// in its own 8 MiB slot of a container of at most 128 MiB (16 slots). A container is registered
// with the local storage manager when its sixteenth slot is used and at close. A failed writer
// refuses every further write; its owner drops it and makes a new one.

#include "cache-provider/local/abstract_local_cache_writer.h"

class CacheWriterOnRead : public AbstractLocalCacheWriter {
  public:
    CacheWriterOnRead(std::shared_ptr<LocalStorageManager> storageManager,
                      std::shared_ptr<WriteCacheContext> context);

    int init() override;
    // 0 when stored, -1 otherwise.
    int write(std::shared_ptr<CacheWriteRequest> request) override;
    // Always 0; closes and registers the open container.
    int close() override;
};
