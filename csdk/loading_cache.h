#pragma once

// A size-bounded loading cache whose entries never expire: the least recently used entry leaves
// when the cache is full, and concurrent misses of one key run one load. It is the expiring
// loading cache with an expiry that is never reached; the capacity must be at least 1.

#include <cstdint>
#include <ctime>
#include <limits>

#include "csdk/expire_loading_cache.h"

template <typename K, typename V>
class LoadingCache : public ExpireLoadingCache<K, V> {
  public:
    explicit LoadingCache(int capacity)
        : ExpireLoadingCache<K, V>(capacity, std::numeric_limits<int>::max()) {}
};
