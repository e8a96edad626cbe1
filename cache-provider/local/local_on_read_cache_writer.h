#pragma once

// The local connector's cache-on-read writer. Blocklets a reader fetched from the backend go to
// `write` and into local containers through one CacheWriterOnRead (a new one after a failure).
// Blocklets covered by positional reads are named to `dynamicCache`, which collects a load order
// for each one the cache does not hold; `close` hands the list to the process-wide
// DynamicCacheBlockletLoader and does not wait for it.
//
// A blocklet id offered to `write` again is skipped when the cache already indexes it, and
// written again otherwise. `dynamicCache` orders a blocklet once per list (one container must
// not hold a blocklet twice, or its registration is refused whole); an index at or past the
// file's end adds no order.
//
// Threads: write, close and cleanUp are serialised; dynamicCache calls come from one thread at
// a time and not during close.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "cache-provider/local/dynamic_cache_blocklet_loader.h"
#include "client/blocklet_cache_io.h"

class CacheWriterOnRead;
class LocalStorageManager;

class LocalOnReadCacheWriter : public OnReadCacheWriter {
  public:
    static constexpr int64_t kBlockletSize = 8388608;

    LocalOnReadCacheWriter(std::shared_ptr<LocalStorageManager> storageManager,
                           std::shared_ptr<WriteCacheContext> context);
    ~LocalOnReadCacheWriter() override;

    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override;
    int32_t dynamicCache(int32_t index) override;
    int32_t close() override;
    void cleanUp() override;

    // The orders collected so far (shared with the loader after close).
    const DynamicCacheTask& dynamicBlocklets() const { return dynamicBlocklets_; }

  private:
    std::shared_ptr<LocalStorageManager> storageManager_;
    std::shared_ptr<WriteCacheContext> context_;
    StringPtr filePath_;
    int64_t fileSize_ = 0;
    std::shared_ptr<CacheWriterOnRead> writer_;
    std::unordered_set<std::string> cachedBlocklets_;
    std::mutex cachedBlockletsMutex_;
    DynamicCacheTask dynamicBlocklets_;
    std::unordered_set<int32_t> orderedIndexes_;  // of the list being collected
    std::mutex writerMutex_;
};
