#pragma once

// Expiring path caches of the mount clients.
//
//   ExpireLRUCache      a size-bounded map with least-recently-used eviction (the LRUCache of
//                       client/); every entry also expires a fixed number of seconds after it was stored.
//   ExpireLoadingCache  an ExpireLRUCache with a loader: concurrent misses of one key run the
//                       loader once, on the first caller's thread, and every other caller of that
//                       key waits for its value.
//
// Time is whole seconds of the wall clock; an entry stored in second T is fresh up to and
// including second T + ttl. A `get` of an expired key or eviction removes the entry; entries
// nobody asks for again stay until `sweepExpired`, which the owner calls now and then. A capacity of 0 switches a loading cache off (every `get` loads, nothing is kept);
// a negative capacity never evicts.
//
// Locks: the pending mutex (pending loads) is always taken before the cache mutex (list and
// index); the loader runs and waiters wait with neither held. A loader that throws hands its
// exception to the loading caller and to every waiter of that load, and the key leaves the
// pending loads, so later callers load afresh.

#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "client/lru_cache.h"

// Seconds since the epoch; replaceable so tests can move time.
using CacheClock = std::time_t (*)();

inline std::time_t cacheWallClock() { return std::time(nullptr); }

template <typename K, typename V, typename Hash = std::hash<K>>
class ExpireLRUCache {
  public:
    struct Entry {
        V value;
        std::time_t time = 0;
    };
    using Core = LRUCache<K, Entry, Hash>;

    ExpireLRUCache(int capacity, int ttlSeconds, CacheClock clock = &cacheWallClock)
        : core_(capacity), ttl_(ttlSeconds), clock_(clock) {}
    virtual ~ExpireLRUCache() = default;
    ExpireLRUCache(const ExpireLRUCache&) = delete;
    ExpireLRUCache& operator=(const ExpireLRUCache&) = delete;

    void put(const K& key, const V& value) {
        std::lock_guard<std::mutex> guard(mutex_);
        internalPut(key, value);
    }

    // Caller holds mutex(). Stores the value with the current second.
    void internalPut(const K& key, const V& value) { core_.internalPut(key, Entry{value, clock_()}); }

    // Caller holds mutex(). Absent keys are ignored.
    void internalRemove(const K& key) { core_.internalRemove(key); }

    // Caller holds mutex(). Looks the key up and counts the lookup as a use. Returns true with the
    // value when the entry is fresh; an expired entry is removed and false returned.
    bool internalGetFresh(const K& key, V& value) {
        Entry* entry = core_.touch(key);
        if (!entry) return false;
        if (isFresh(entry->time)) {
            value = entry->value;
            return true;
        }
        internalRemove(key);
        return false;
    }

    // True when the key has an entry, fresh or expired; nothing is moved or loaded.
    bool contains(const K& key) {
        std::lock_guard<std::mutex> guard(mutex_);
        return core_.contains(key);
    }

    size_t size() {
        std::lock_guard<std::mutex> guard(mutex_);
        return core_.size();
    }

    // Removes every expired entry and returns how many went. Their values are released after the
    // lock is given back.
    size_t sweepExpired() {
        typename Core::List gone;
        std::lock_guard<std::mutex> guard(mutex_);
        return core_.extractIf([this](const K&, const Entry& e) { return !isFresh(e.time); },
                               gone);
    }

    // Caller holds mutex(). Removes every entry whose key satisfies `match`; returns how many went.
    template <typename Match>
    size_t internalRemoveIf(const Match& match) {
        typename Core::List gone;
        return core_.extractIf([&match](const K& key, const Entry&) { return match(key); }, gone);
    }

    bool isFresh(std::time_t stored) const {
        return static_cast<int64_t>(clock_()) - static_cast<int64_t>(stored) <= ttl_;
    }

    std::mutex& mutex() { return mutex_; }

  private:
    Core core_;
    int64_t ttl_;
    CacheClock clock_;
    std::mutex mutex_;
};

template <typename K, typename V>
class ExpireLoadingCache {
  public:
    using Loader = std::function<V()>;

    struct PromiseFuturePair {
        PromiseFuturePair() : future(promise.get_future().share()) {}
        std::promise<V> promise;
        std::shared_future<V> future;
    };

    ExpireLoadingCache(int capacity, int ttlSeconds, CacheClock clock = &cacheWallClock)
        : cache_(capacity, ttlSeconds, clock), capacity_(capacity) {}
    ExpireLoadingCache(const ExpireLoadingCache&) = delete;
    ExpireLoadingCache& operator=(const ExpireLoadingCache&) = delete;

    V get(const K& key, const Loader& loader) {
        if (capacity_ == 0) return loader();
        {
            std::lock_guard<std::mutex> guard(cache_.mutex());
            V value;
            if (cache_.internalGetFresh(key, value)) return value;
        }
        std::shared_ptr<PromiseFuturePair> pair;
        bool loading = false;
        {
            std::lock_guard<std::mutex> guard(pendingMutex_);
            auto found = pending_.find(key);
            if (found != pending_.end()) {
                pair = found->second;
            } else {
                pair = std::make_shared<PromiseFuturePair>();
                pending_.emplace(key, pair);
                loading = true;
            }
        }
        if (loading) {
            try {
                V value = loader();
                std::lock_guard<std::mutex> guard(pendingMutex_);
                cache_.put(key, value);
                forgetPending(key, pair);
                pair->promise.set_value(std::move(value));
            } catch (...) {
                std::lock_guard<std::mutex> guard(pendingMutex_);
                forgetPending(key, pair);
                pair->promise.set_exception(std::current_exception());
            }
        }
        return pair->future.get();
    }

    // Stores a value obtained elsewhere. A running load of the key is not cancelled.
    void put(const K& key, const V& value) {
        if (capacity_ == 0) return;
        std::lock_guard<std::mutex> pendingGuard(pendingMutex_);
        {
            std::lock_guard<std::mutex> guard(cache_.mutex());
            cache_.internalPut(key, value);
        }
        pending_.erase(key);
    }

    // Removes the expired entries; a running load is not touched. Returns how many went.
    size_t sweepExpired() { return capacity_ == 0 ? 0 : cache_.sweepExpired(); }

    // Forgets the key. A running load still hands its value to its waiters and stores it when it
    // ends; callers that arrive afterwards start a new load.
    void invalidate(const K& key) {
        if (capacity_ == 0) return;
        std::lock_guard<std::mutex> pendingGuard(pendingMutex_);
        {
            std::lock_guard<std::mutex> guard(cache_.mutex());
            cache_.internalRemove(key);
        }
        pending_.erase(key);
    }

    // Forgets every key that satisfies `match` (a walk over the whole cache), with the pending
    // loads of such keys, as `invalidate` does for one key.
    template <typename Match>
    void invalidateIf(const Match& match) {
        if (capacity_ == 0) return;
        std::lock_guard<std::mutex> pendingGuard(pendingMutex_);
        {
            std::lock_guard<std::mutex> guard(cache_.mutex());
            cache_.internalRemoveIf(match);
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            it = match(it->first) ? pending_.erase(it) : std::next(it);
        }
    }

    // A plain look-up: true when the key has an entry, fresh or expired.
    bool contains(const K& key) { return capacity_ != 0 && cache_.contains(key); }
    size_t size() { return cache_.size(); }
    int capacity() const { return capacity_; }

  private:
    // Caller holds pendingMutex_. Erases the key only while it still names this load (a put or
    // invalidate may have dropped it and a newer load taken its place).
    void forgetPending(const K& key, const std::shared_ptr<PromiseFuturePair>& pair) {
        auto found = pending_.find(key);
        if (found != pending_.end() && found->second == pair) pending_.erase(found);
    }

    ExpireLRUCache<K, V> cache_;
    int capacity_;
    std::unordered_map<K, std::shared_ptr<PromiseFuturePair>> pending_;
    std::mutex pendingMutex_;
};
