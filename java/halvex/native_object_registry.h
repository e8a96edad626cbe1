#pragma once

// Keeps native objects alive while Java objects use them. A Java object never holds an address:
// `put` issues an opaque 64-bit id (unique over the process, never reused, never 0) that the Java
// object stores in "nativeObjectPtr", and `lookup` of an unknown or erased id gives null.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class NativeObjectRegistry {
  public:
    // Issues a new id for the object.
    int64_t put(std::shared_ptr<void> object);
    // Replaces the owner under an id issued earlier.
    void replace(int64_t id, std::shared_ptr<void> object);
    std::shared_ptr<void> lookup(int64_t id) const;
    template <typename T>
    std::shared_ptr<T> lookupAs(int64_t id) const {
        return std::static_pointer_cast<T>(lookup(id));
    }
    // True when the id was present; the object dies with its last owner.
    bool erase(int64_t id);
    size_t size() const;

  private:
    std::unordered_map<int64_t, std::shared_ptr<void>> objects;
    mutable std::mutex mutex;
    static std::atomic<int64_t> nextId;
};
