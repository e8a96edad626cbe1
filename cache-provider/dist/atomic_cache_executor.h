#pragma once

// AtomicCacheExecutor runs one all-or-nothing caching task of a path with the namespace service
// (method 3024): it opens the task (phase 0), fetches the path's files batch by batch (phase 1,
// waiting while the task's metadata sync runs) and caches each batch with a
// SyncBlockletCacheExecutor, then completes the task (phase 2), or aborts it (phase 3) when a
// batch could not be fetched or cached. Without dataCache the task is opened and completed at
// once. A task whose opening failed is neither completed nor aborted.
//
// One executor serves one request on the caller's thread; `execute` returns when the task has
// ended. The result carries the failure that ended it: the failing call's code and message, or
// 23001 "Failed to data cache" for a batch whose data was not cached; an abort that follows
// keeps that result. A batch reply without one of its file lists, or with a list that does not
// decode, fails the batch like a failed call (23001).

#include <cstdint>
#include <memory>

#include "cache-provider/dist/cache_executor_settings.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class DistCacheConnector;
class HandleCtx;
class cacheAtomicCacheCall;

class AtomicCacheExecutor {
  public:
    static constexpr int32_t kDataCacheFailed = 23001;

    AtomicCacheExecutor(std::shared_ptr<DistCacheConnector> connector,
                        kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request,
                        CacheExecutorSettings settings = {});

    std::shared_ptr<HandleCtx> execute();

    // The phases; 0 on success, -1 on failure (abort always returns 0).
    int32_t initAtomicCache();
    int32_t cacheFiles();
    int32_t completeAtomicCache();
    int32_t abortAtomicCache();

  private:
    // Sends one phase and waits for it; the call (completed) is returned.
    std::shared_ptr<cacheAtomicCacheCall> send(int8_t phase, int32_t firstCursor = 0,
                                               int32_t secondCursor = 0);
    void fail(int32_t code, const StringPtr& message);

    std::shared_ptr<DistCacheConnector> connector;
    kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request;
    CacheExecutorSettings settings;
    kestrun::protocol::type::RequestHeaderProtoPtr requestHeader;
    StringPtr requestHeaderBytes;
    StringPtr path;
    bool recursive = false;
    bool dataCache = false;
    bool loadMemory = false;
    int32_t replica = 0;
    std::shared_ptr<HandleCtx> result;
    StringPtr taskId;
};
