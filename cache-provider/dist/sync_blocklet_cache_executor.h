#pragma once

// SyncBlockletCacheExecutor caches a list of files on the cache nodes in blocklet mode and returns
// when the nodes have reported the work done. Files not yet cached (the namespace service knows
// no location of their first blocklet) and every "incremental" file are cut into 128 MiB ranges;
// each range goes to `replica` nodes taken in turn from a start node picked by the clock. One
// worker thread per node sends the node its ranges in add requests of at most 100,000 ranges and
// follows each batch's progress; a report thread prints the totals to standard error every second.
//
// `execute` blocks the caller for the whole run. It returns 0 when every file was scanned and
// every batch was cached without a failed item; -1 when no node could be had (after 11 tries a
// second apart), or when a file could not be scanned, a batch failed or could not be sent after
// its retries (2, 8, 18 and 32 s apart), or a node reported failed items. Callers that must know
// the data is cached (the atomic cache) rely on that.

#include <cstdint>
#include <memory>

#include "cache-provider/dist/cache_executor_settings.h"
#include "client/cache_connector.h"
#include "common/generated/protos_fwd.h"

class DistCacheConnector;

class SyncBlockletCacheExecutor {
  public:
    class Impl;

    // `files` and `incrementalFiles` may be null. Incremental files are cached whole without
    // asking the namespace service.
    SyncBlockletCacheExecutor(std::shared_ptr<DistCacheConnector> connector, CacheFileListPtr files,
                              kestrun::protocol::type::RequestHeaderProtoPtr header,
                              bool loadMemory, int32_t replica,
                              CacheFileListPtr incrementalFiles,
                              CacheExecutorSettings settings = {});
    ~SyncBlockletCacheExecutor();

    int32_t execute();

    const std::shared_ptr<Impl>& impl() const { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};
