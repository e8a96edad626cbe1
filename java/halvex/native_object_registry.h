#pragma once

// Keeps native objects alive while Java objects use them. A Java object never holds an address:
// `put` issues an opaque 64-bit id (unique over the process, never reused, never 0) that the Java
// object stores in "nativeObjectPtr", and `lookup` of an unknown or erased id gives null. Objects
// entered with their type are found by `lookupExact` only under that same type, so an id of one
// mode's reader handed to another mode's native finds nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

class NativeObjectRegistry {
  public:
    // Issues a new id for the object.
    int64_t put(std::shared_ptr<void> object);
    // Issues a new id for the object and records its type.
    template <typename T>
    int64_t putTyped(std::shared_ptr<T> object) {
        return putEntry(std::static_pointer_cast<void>(std::move(object)), &typeid(T));
    }
    // Replaces the owner under an id issued earlier.
    void replace(int64_t id, std::shared_ptr<void> object);
    std::shared_ptr<void> lookup(int64_t id) const;
    template <typename T>
    std::shared_ptr<T> lookupAs(int64_t id) const {
        return std::static_pointer_cast<T>(lookup(id));
    }
    // The object of the id when it was entered with `putTyped<T>`; null otherwise.
    template <typename T>
    std::shared_ptr<T> lookupExact(int64_t id) const {
        return std::static_pointer_cast<T>(lookupEntry(id, &typeid(T)));
    }
    // True when the id was present; the object dies with its last owner.
    bool erase(int64_t id);
    size_t size() const;

  private:
    struct Entry {
        std::shared_ptr<void> object;
        const std::type_info* type = nullptr;
    };
    int64_t putEntry(std::shared_ptr<void> object, const std::type_info* type);
    std::shared_ptr<void> lookupEntry(int64_t id, const std::type_info* type) const;

    std::unordered_map<int64_t, Entry> objects;
    mutable std::mutex mutex;
    static std::atomic<int64_t> nextId;
};
