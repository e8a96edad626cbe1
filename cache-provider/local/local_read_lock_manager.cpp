/*
 * Keeps in-memory read locks per container slot. Each slot key maps to a table of live ReadingSlot
 * objects indexed by their random uid, and the tables sit in ten mutex-guarded shards chosen by
 * container id. acquireLock adds an entry and releaseLock removes one. contains first drops
 * entries whose evictionTimeout() is true, then reports whether any remain. releaseLock and
 * contains delete a slot's table once it is empty, so the map holds only slots that have locks.
 */
#include "cache-provider/local/local_read_lock_manager.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "client/reading_slot.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

namespace {

using LockTable = std::unordered_map<uint64_t, std::shared_ptr<ReadingSlot>>;

// Joins container id and slot offset with a dash, so 7 and 4096 give "7-4096". A lock is found
// again only with the same pair it was taken with.
std::string slotKey(int64_t containerId, int64_t offset) {
    return std::to_string(containerId) + "-" + std::to_string(offset);
}

}  // namespace

struct LocalReadLockManager::Impl {
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<LockTable>> slots;
    };
    Shard shards[10];

    Shard& shardOf(int64_t containerId) {
        // The remainder keeps the sign of a negative id, so taking its magnitude keeps the index
        // in 0..9; -13 lands in shard 3.
        int64_t i = containerId % 10;
        return shards[i < 0 ? -i : i];
    }

    std::shared_ptr<ReadingSlot> acquireLock(int64_t containerId, const StringPtr& path,
                                             int64_t partitionId, int64_t offset, int64_t size) {
        KestrunTime watch;
        std::string key = slotKey(containerId, offset);
        // The slot is built before the shard mutex is taken, which keeps the time under the lock
        // short.
        auto slot = std::make_shared<ReadingSlot>(thread_safe_rand_uint64(),
                                                  KestrunTime::currentTimeMillis(), containerId,
                                                  path, partitionId, offset, size);
        size_t n = 0;
        Shard& shard = shardOf(containerId);
        {
            std::lock_guard<std::mutex> guard(shard.mutex);
            // operator[] inserts an empty pointer for a new key, so the table is created on first
            // use.
            auto& table = shard.slots[key];
            if (!table) {
                table = std::make_shared<LockTable>();
            }
            (*table)[slot->getUid()] = slot;
            n = table->size();
        }
        // The log is written after the guard's scope ends, so the mutex is not held while the
        // message is formatted.
        KVLOG(99) << "Acquired reading lock for container " << containerId << ", slot offset "
                  << offset << ", id " << slot->getUid() << ", current lock number " << n
                  << ", time taken " << watch.elapsed2();
        return slot;
    }
};

LocalReadLockManager::LocalReadLockManager() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<ReadingSlot> LocalReadLockManager::acquireLock(int64_t containerId,
                                                               const StringPtr& path,
                                                               int64_t partitionId, int64_t offset,
                                                               int64_t size) {
    return impl_->acquireLock(containerId, path, partitionId, offset, size);
}

void LocalReadLockManager::releaseLock(int64_t containerId, int64_t offset, uint64_t lockId) {
    KestrunTime watch;
    std::string key = slotKey(containerId, offset);
    size_t n = 0;
    Impl::Shard& shard = impl_->shardOf(containerId);
    {
        std::lock_guard<std::mutex> guard(shard.mutex);
        auto it = shard.slots.find(key);
        if (it != shard.slots.end()) {
            // Erasing an absent lockId does nothing, and a missing key leaves n at 0 for the log.
            it->second->erase(lockId);
            n = it->second->size();
            if (n == 0) {
                shard.slots.erase(it);
            }
        }
    }
    KVLOG(99) << "Released reading lock for container " << containerId << ", slot offset " << offset
              << ", id " << lockId << ", current lock number " << n << ", time taken "
              << watch.elapsed2();
}

bool LocalReadLockManager::contains(int64_t containerId, int64_t offset) {
    KestrunTime watch;
    std::string key = slotKey(containerId, offset);
    size_t n = 0;
    Impl::Shard& shard = impl_->shardOf(containerId);
    {
        std::lock_guard<std::mutex> guard(shard.mutex);
        auto it = shard.slots.find(key);
        if (it != shard.slots.end()) {
            LockTable& table = *it->second;
            for (auto lock = table.begin(); lock != table.end();) {
                // erase returns the next iterator, which keeps the loop valid while expired locks
                // are removed in place.
                lock = lock->second->evictionTimeout() ? table.erase(lock) : std::next(lock);
            }
            n = table.size();
            if (n == 0) {
                shard.slots.erase(it);
            }
        }
    }
    KLOG(INFO) << "Remaining lock number is " << n << " for container " << containerId
               << ", slot offset " << offset << ", time taken " << watch.elapsed2();
    return n != 0;
}
