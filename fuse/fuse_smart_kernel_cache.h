#pragma once

// Kernel-cache admission: decides per opened file whether the kernel may keep its pages. A file
// is admitted while free memory, less the file's size, stays above 8 GiB; a monitor thread
// samples free memory every second and, at or below 3 GiB, forgets admitted files so that later
// opens bypass the cache. Admitted files are remembered for an hour after their last hit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/string_ptr.h"

class ExpireLimitCache {
  public:
    struct Entry {
        int64_t size = 0;
        int64_t time = 0;
    };
    using Clock = std::function<int64_t()>;  // seconds since the epoch

    explicit ExpireLimitCache(int ttlSeconds, Clock clock = nullptr);
    virtual ~ExpireLimitCache() = default;

    // True, refreshed and moved to the front, when the path is present and not expired.
    bool hit(const std::string& path);
    // Inserts or replaces the path's entry at the front.
    void put(const std::string& path, int64_t size);
    // Removes from the oldest end at least budget bytes of entries (or all), plus every expired
    // entry met on the way.
    void evict(int64_t budget);
    // "current size:<bytes>, entry count:<n>", after expiry.
    std::string stats();
    int64_t currentSize();
    size_t count();

  private:
    void expireLocked(int64_t now);
    void removeLastLocked();

    std::list<std::pair<std::string, Entry>> entries;
    std::unordered_map<std::string, std::list<std::pair<std::string, Entry>>::iterator> index;
    int64_t currentSize_ = 0;
    int ttlSeconds;
    Clock clock_;
    std::mutex mutex_;
};

class FuseSmartKernelCacheImpl;

class FuseSmartKernelCache {
  public:
    static constexpr int64_t kAdmissionFloor = 8589934591;     // 8 GiB - 1
    static constexpr int64_t kEvictionThreshold = 3221225471;  // 3 GiB - 1
    static constexpr int64_t kEvictionQuantum = 134217728;     // 128 MiB
    static constexpr int kEntryLifetimeSeconds = 3600;

    // Free memory in bytes; the system's (sysinfo) by default.
    using MemorySampler = std::function<int64_t()>;

    FuseSmartKernelCache();
    FuseSmartKernelCache(MemorySampler sampler, ExpireLimitCache::Clock clock);
    ~FuseSmartKernelCache();

    // Starts the monitor thread.
    void start();
    bool shouldCache(const StringPtr& path, int64_t size);
    // One monitor pass: sample, and evict under low memory. The monitor thread runs it every
    // second; tests call it directly.
    void sampleOnce();
    int64_t freeMemory() const;
    ExpireLimitCache& cache();

  private:
    std::shared_ptr<FuseSmartKernelCacheImpl> impl_;
};
