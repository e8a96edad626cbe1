#pragma once

// LRUCache: a map of fixed capacity that keeps its entries in the order of their last use and,
// when a new key would take it over its capacity, drops the entry used longest ago (one eviction
// per insertion). Lookups, insertions and removals take one hash lookup and relink list nodes in
// place; only a new key allocates.
//
// No lock of its own: the owner serialises every operation (the transfer-stream client with its
// mutex, ExpireLRUCache in csdk/ with its own). Values are copied out, so a shared value that is
// evicted stays alive with its other holders.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

template <typename K, typename V, typename H = std::hash<K>>
class LRUCache {
  public:
    using Node = std::pair<K, V>;
    using List = std::list<Node>;

    // A negative capacity never evicts; 0 keeps the newest entry only.
    explicit LRUCache(int64_t capacity) : capacity_(static_cast<uint64_t>(capacity)) {}
    virtual ~LRUCache() = default;
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    // On a hit the entry becomes the most recent and its value is copied out.
    bool get(const K& key, V& value) {
        V* found = touch(key);
        if (!found) return false;
        value = *found;
        return true;
    }

    // The value of a present key, made the most recent; null (and nothing changed) when absent.
    V* touch(const K& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        list_.splice(list_.begin(), list_, found->second);
        return &found->second->second;
    }

    // Inserts or replaces. A present key gets the new value and becomes the most recent, evicting
    // nothing; a new key first evicts the least recent entry when the cache is full.
    virtual void internalPut(const K& key, const V& value) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            found->second->second = value;
            list_.splice(list_.begin(), list_, found->second);
            return;
        }
        if (index_.size() + 1 > capacity_ && !list_.empty()) {
            index_.erase(list_.back().first);
            list_.pop_back();
        }
        list_.emplace_front(key, value);
        index_[key] = list_.begin();
    }

    // Absent keys are ignored; the order of the other entries stays.
    virtual void internalRemove(const K& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return;
        list_.erase(found->second);
        index_.erase(found);
    }

    // Moves every entry for which `pred(key, value)` holds into `gone` (so its values can be
    // released later, outside the owner's lock); returns how many moved.
    template <typename Pred>
    size_t extractIf(Pred pred, List& gone) {
        size_t n = 0;
        for (auto it = list_.begin(); it != list_.end();) {
            auto next = std::next(it);
            if (pred(it->first, it->second)) {
                index_.erase(it->first);
                gone.splice(gone.end(), list_, it);
                ++n;
            }
            it = next;
        }
        return n;
    }

    bool contains(const K& key) const { return index_.count(key) != 0; }
    size_t size() const { return index_.size(); }
    uint64_t capacity() const { return capacity_; }
    // Keys from the most to the least recent (tests and diagnostics).
    template <typename F>
    void forEach(F f) const {
        for (const Node& n : list_) f(n.first, n.second);
    }

  private:
    List list_;
    std::unordered_map<K, typename List::iterator, H> index_;
    uint64_t capacity_;
};
