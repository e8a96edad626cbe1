#pragma once

// SafeHashMap: an unordered map with one mutex. Every single step (a lookup, a store, an
// insert-or-get) takes the mutex for that step only; a sequence of steps is not atomic.

#include <map>
#include <mutex>
#include <unordered_map>

template <typename K, typename V>
class SafeHashMap {
  public:
    // True and the value when the key is present.
    bool get(const K& key, V* value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        *value = it->second;
        return true;
    }
    // Stores the value, inserting the key when it is new.
    void put(const K& key, const V& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        map_[key] = value;
    }
    // The value of the key, inserted with `initial` when it is new.
    V getOrInsert(const K& key, const V& initial) {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_.try_emplace(key, initial).first->second;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_.size();
    }
    // A copy of the entries, ordered by key.
    std::map<K, V> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::map<K, V>(map_.begin(), map_.end());
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<K, V> map_;
};
