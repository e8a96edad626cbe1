#pragma once

// The values of the mount clients' two path caches. A failed load is kept as an entry with a null
// pointer and a non-zero code; a default entry has code -1. Cached status messages are never
// changed once stored (their loaders decode everything readers use before storing them).

#include <memory>
#include <string>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "csdk/expire_loading_cache.h"

struct InodeCacheEntry {
    kestrun::protocol::type::FileletStatusProtoPtr status;
    int code = -1;
    // The failure's text, for callers that report it (a start-up check names the cause).
    std::string message;
};

struct DirCacheEntry {
    std::shared_ptr<std::vector<kestrun::protocol::type::FileletStatusProtoPtr>> children;
    int code = -1;
};

using InodeCache = ExpireLoadingCache<std::string, InodeCacheEntry>;
using DirEntryCache = ExpireLoadingCache<std::string, DirCacheEntry>;
