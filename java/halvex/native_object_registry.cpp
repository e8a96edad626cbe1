/*
 * Ids come from an atomic counter outside the lock, and entries live in a map guarded by one
 * mutex. Typed entries also keep a type_info pointer that lookupEntry compares against. replace
 * and erase move the old owner into a local declared before the lock, so the object is released
 * only after the mutex is unlocked.
 */
#include "java/halvex/native_object_registry.h"

std::atomic<int64_t> NativeObjectRegistry::nextId{1};

int64_t NativeObjectRegistry::put(std::shared_ptr<void> object) {
    return putEntry(std::move(object), nullptr);
}

int64_t NativeObjectRegistry::putEntry(std::shared_ptr<void> object, const std::type_info* type) {
    // The id is drawn before the lock is taken; the counter starts at 1.
    int64_t id = nextId.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    objects[id] = Entry{std::move(object), type};
    return id;
}

void NativeObjectRegistry::replace(int64_t id, std::shared_ptr<void> object) {
    // Because this local is declared before the lock, it is destroyed after the unlock, so any
    // destructor of the old object runs outside the mutex.
    std::shared_ptr<void> previous;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = objects.find(id);
    if (it != objects.end()) {
        previous = std::move(it->second.object);
        it->second.object = std::move(object);
    }
}

std::shared_ptr<void> NativeObjectRegistry::lookup(int64_t id) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second.object;
}

std::shared_ptr<void> NativeObjectRegistry::lookupEntry(int64_t id,
                                                        const std::type_info* type) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = objects.find(id);
    // An untyped entry never matches here, and a typed one matches only when its type_info is
    // equal to the one asked for.
    if (it == objects.end() || it->second.type == nullptr || *it->second.type != *type) {
        return nullptr;
    }
    return it->second.object;
}

bool NativeObjectRegistry::erase(int64_t id) {
    // Released after the unlock, for the same reason as in replace.
    std::shared_ptr<void> dropped;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = objects.find(id);
    if (it == objects.end()) {
        return false;
    }
    dropped = std::move(it->second.object);
    objects.erase(it);
    return true;
}

size_t NativeObjectRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.size();
}
