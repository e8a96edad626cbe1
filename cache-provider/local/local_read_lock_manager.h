#pragma once

// In-memory read locks on the container slots of one storage partition. A reader takes a lock
// with the slot it is about to read and gives it back when done; work that frees or moves a slot
// asks contains() first and leaves a locked slot alone. Locks are never renewed: one that is not
// given back stops counting 30 minutes after it was taken and is dropped the next time its slot
// is asked about. Nothing is persisted.
//
// Threads: any. The locks sit in ten shards (container id modulo 10), each under its own mutex,
// so readers of different containers do not contend.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"

class ReadingSlot;

class LocalReadLockManager {
  public:
    LocalReadLockManager();

    // A new lock on the slot; never refused.
    std::shared_ptr<ReadingSlot> acquireLock(int64_t containerId, const StringPtr& path,
                                             int64_t partitionId, int64_t offset, int64_t size);
    // Removes that lock; nothing happens when it is not there.
    void releaseLock(int64_t containerId, int64_t offset, uint64_t lockId);
    // Drops the slot's locks older than the eviction time-out; true when any lock remains.
    bool contains(int64_t containerId, int64_t offset);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
