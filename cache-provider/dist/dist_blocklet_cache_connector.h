#pragma once

// DistBlockletCacheConnector: the blocklet-mode half of the distributed cache connector. The
// connector hands it the blocklet operations of the cache-connector interface unchanged: the four
// factories (reader, location fetcher, cache-on-read and cache-on-write writers, a new object per
// call, each given the shared connector) and `cache`, which runs a SyncBlockletCacheExecutor on
// the caller's thread and returns its result (0 when every file was cached, -1 when no node could
// be had or part of the work failed).
//
// Nothing changes after construction, so every operation may run on any thread.

#include <cstdint>
#include <memory>

#include "cache-provider/dist/cache_executor_settings.h"
#include "client/cache_connector.h"

class DistCacheConnector;

class DistBlockletCacheConnector {
  public:
    DistBlockletCacheConnector(std::shared_ptr<DistCacheConnector> connector,
                               std::shared_ptr<CacheConnectorOptions> options,
                               CacheExecutorSettings settings = {});

    std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        std::shared_ptr<ReadCacheContext> context);
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext> context);
    std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        std::shared_ptr<WriteCacheContext> context);
    std::shared_ptr<OnWriteCacheWriter> createOnWriteCacheWriter(
        std::shared_ptr<WriteCacheContext> context);
    // Caches the blocklets of `files` on `replica` nodes each; blocks until the run has ended.
    int32_t cache(CacheFileListPtr files, kestrun::protocol::type::RequestHeaderProtoPtr header,
                  bool loadMemory, int32_t replica);

    const std::shared_ptr<CacheConnectorOptions>& getOptions() const { return options; }

  private:
    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<CacheConnectorOptions> options;
    CacheExecutorSettings settings;
};
