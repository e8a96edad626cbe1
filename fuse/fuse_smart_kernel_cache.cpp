/*
 * Decides per file whether the kernel page cache may keep a file's data, from free system memory.
 * ExpireLimitCache holds paths in a list with the most recently touched at the front, plus an
 * index from path to list node and a running size total; entries whose time is ttl seconds old or
 * more are dropped from the back. FuseSmartKernelCacheImpl pairs that cache with a free-memory
 * estimate and a monitor thread that refreshes the estimate about once a second and evicts entries
 * when memory is low. start must be called for the thread to run; the impl's destructor stops and
 * joins it.
 */
#include "fuse/fuse_smart_kernel_cache.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <ctime>

#include "common/kestrun_log_message.h"

// A null clock falls back to wall-clock seconds from std::time.
ExpireLimitCache::ExpireLimitCache(int ttl, Clock clock)
    : ttlSeconds(ttl),
      clock_(clock ? std::move(clock)
                   : Clock([] { return static_cast<int64_t>(std::time(nullptr)); })) {}

// Requires a non-empty list; the back is the least recently touched entry, and removing it keeps
// index and currentSize_ in step with the list.
void ExpireLimitCache::removeLastLocked() {
    auto& last = entries.back();
    currentSize_ -= last.second.size;
    index.erase(last.first);
    entries.pop_back();
}

void ExpireLimitCache::expireLocked(int64_t now) {
    // With ttl 60, an entry touched at 100 expires once now is 160. The loop stops at the first
    // unexpired entry from the back, relying on touches moving entries to the front.
    while (!entries.empty() && entries.back().second.time <= now - ttlSeconds) {
        removeLastLocked();
    }
}

bool ExpireLimitCache::hit(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = clock_();
    // Expiring first makes a stale entry a miss; a hit refreshes the entry's time and moves it to
    // the front.
    expireLocked(now);
    auto it = index.find(path);
    if (it == index.end()) {
        return false;
    }
    it->second->second.time = now;
    entries.splice(entries.begin(), entries, it->second);
    return true;
}

void ExpireLimitCache::put(const std::string& path, int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = clock_();
    expireLocked(now);
    auto it = index.find(path);
    if (it != index.end()) {
        // The old size is subtracted before the new one is added: replacing size 10 with 30 raises
        // currentSize_ by 20.
        currentSize_ -= it->second->second.size;
        it->second->second = {size, now};
        entries.splice(entries.begin(), entries, it->second);
    } else {
        entries.emplace_front(path, Entry{size, now});
        index[path] = entries.begin();
    }
    currentSize_ += size;
}

void ExpireLimitCache::evict(int64_t budget) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = clock_();
    // At least one entry is removed whenever any exist. Removal continues while the budget is
    // still positive or the next entry from the back has expired. With budget 100 and unexpired
    // sizes 60, 50, 40 from the back, 60 and 50 are removed and 40 stays.
    while (!entries.empty()) {
        budget -= entries.back().second.size;
        removeLastLocked();
        if (entries.empty()) {
            break;
        }
        bool expired = entries.back().second.time <= now - ttlSeconds;
        if (!expired && budget <= 0) {
            break;
        }
    }
}

std::string ExpireLimitCache::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expiring first keeps stale entries out of the reported figures.
    expireLocked(clock_());
    return "current size:" + std::to_string(currentSize_) +
           ", entry count:" + std::to_string(entries.size());
}

int64_t ExpireLimitCache::currentSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentSize_;
}

size_t ExpireLimitCache::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries.size();
}

class FuseSmartKernelCacheImpl {
  public:
    FuseSmartKernelCacheImpl(FuseSmartKernelCache::MemorySampler sampler,
                             ExpireLimitCache::Clock clock)
        : sampler(std::move(sampler)),
          cache(FuseSmartKernelCache::kEntryLifetimeSeconds, std::move(clock)) {}

    ~FuseSmartKernelCacheImpl() {
        // The monitor thread holds a raw pointer to this object, so it is stopped and joined
        // before any member is destroyed.
        stopped = true;
        if (monitorThread.joinable()) {
            monitorThread.join();
        }
    }

    bool shouldCache(const std::string& path, int64_t size) {
        // A path already in the cache is admitted without any memory check.
        if (cache.hit(path)) {
            KLOG(INFO) << path << " hit kernel cache";
            return true;
        }
        std::lock_guard<std::mutex> lock(memMutex);
        // Admission needs free memory above the floor both before and after subtracting size; the
        // estimate is lowered by size, so later files see less room until the next sample replaces
        // it. memMutex is taken before the cache's own mutex here and in sampleOnce, keeping one
        // lock order.
        if (freeMemory > FuseSmartKernelCache::kAdmissionFloor &&
            freeMemory - size > FuseSmartKernelCache::kAdmissionFloor) {
            cache.put(path, size);
            KVLOG(99) << "put " << path << " in kernel cache";
            freeMemory -= size;
            return true;
        }
        KVLOG(99) << "low memory for " << path << ", bypass kernel cache";
        return false;
    }

    void sampleOnce() {
        // The sampler runs outside memMutex; its result then overwrites the estimate, discarding
        // the subtractions made by shouldCache.
        int64_t sample = sampler();
        {
            std::lock_guard<std::mutex> lock(memMutex);
            freeMemory = sample;
            if (sample <= FuseSmartKernelCache::kEvictionThreshold) {
                KVLOG(99) << "detected continuing low memory, will evict more kernel cache";
                cache.evict(FuseSmartKernelCache::kEvictionQuantum);
            }
        }
        if (FLAGS_v >= 99) {
            KLOG(INFO) << "lookup system free memory " << (sample >> 20)
                       << "MB. cache stats:" << cache.stats();
        }
    }

    void monitor() {
        while (!stopped) {
            sampleOnce();
            // Sleeping in 100 ms steps lets a stop request end the loop within about one step
            // instead of a full second.
            for (int i = 0; i < 10 && !stopped; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    std::thread monitorThread;
    std::atomic<bool> stopped{false};
    int64_t freeMemory = 0;
    mutable std::mutex memMutex;
    FuseSmartKernelCache::MemorySampler sampler;
    ExpireLimitCache cache;
};

namespace {
int64_t systemFreeMemory() {
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        return 0;
    }
    // Free RAM in bytes is freeram times mem_unit; a failed sysinfo call reports 0.
    return static_cast<int64_t>(si.freeram) * si.mem_unit;
}
}  // namespace

FuseSmartKernelCache::FuseSmartKernelCache() : FuseSmartKernelCache(systemFreeMemory, nullptr) {}

FuseSmartKernelCache::FuseSmartKernelCache(MemorySampler sampler, ExpireLimitCache::Clock clock)
    : impl_(std::make_shared<FuseSmartKernelCacheImpl>(
          sampler ? std::move(sampler) : MemorySampler(systemFreeMemory), std::move(clock))) {}

FuseSmartKernelCache::~FuseSmartKernelCache() = default;

void FuseSmartKernelCache::start() {
    if (!impl_->monitorThread.joinable()) {
        // A second call starts no second thread while the first is still joinable; the thread uses
        // a raw pointer into impl_, which lives as long as this object.
        impl_->monitorThread = std::thread([impl = impl_.get()] { impl->monitor(); });
    }
}

bool FuseSmartKernelCache::shouldCache(const StringPtr& path, int64_t size) {
    // A null path is looked up and stored under the empty string.
    return impl_->shouldCache(path ? *path : std::string(), size);
}

void FuseSmartKernelCache::sampleOnce() { impl_->sampleOnce(); }

int64_t FuseSmartKernelCache::freeMemory() const {
    std::lock_guard<std::mutex> lock(impl_->memMutex);
    return impl_->freeMemory;
}

// Returns the impl's cache itself, sharing its lock and entries with shouldCache.
ExpireLimitCache& FuseSmartKernelCache::cache() { return impl_->cache; }
