#pragma once

// The local connector's cache-on-write writer: refuses a write context with the RAM cache on,
// otherwise hands every operation to one CacheWriterOnWrite. Calls before a successful init fail
// (or do nothing) without touching a writer.

#include <memory>

#include "client/blocklet_cache_io.h"

class CacheWriterOnWrite;
class LocalStorageManager;

class LocalOnWriteCacheWriter : public OnWriteCacheWriter {
  public:
    LocalOnWriteCacheWriter(std::shared_ptr<LocalStorageManager> storageManager,
                            std::shared_ptr<WriteCacheContext> context);

    int32_t init() override;
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override;
    int32_t close() override;
    void cleanUp() override;
    std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() override;

    const std::shared_ptr<CacheWriterOnWrite>& writer() const { return writer_; }

  private:
    std::shared_ptr<LocalStorageManager> storageManager_;
    std::shared_ptr<WriteCacheContext> context_;
    std::shared_ptr<CacheWriterOnWrite> writer_;
};
