// Storage partition: the maintenance tick, eviction, filelet deletion, redundant replicas and
// the start-up sweep of slots that no index entry points to.

#include <rocksdb/db.h>

#include <bit>
#include <map>
#include <set>

#include "cache-provider/local/local_partition_impl.h"
#include "common/generated/blocklet_container_info_proto.h"
#include "common/generated/blocklet_index_info_list_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"

using namespace kestrun::protocol::type;

// The order is diagnosis, the one-time start-up sweep, queued redundant replicas, the periodic
// full scan, then compaction. Eviction is not run here: the current time is pushed to the eviction
// pool, whose process() ignores the value and runs evictionPass on the pool's own thread.
void LocalStoragePartitionManager::Impl::tick() {
    if (diagnosisPending) {
        accessDiagnosis();
    }
    if (sweepPending) {
        // The flag is cleared before the sweep, so the sweep runs at most once per process even if
        // it skips busy containers.
        sweepPending = false;
        sweepUnreferencedSlots();
    }
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(redundantMutex);
        // This only peeks under the lock. clearKnownRedundantReplica takes the queue itself.
        pending = !knownRedundantReplicas.empty();
    }
    if (pending) {
        clearKnownRedundantReplica();
    }
    // With scanPeriod 300, the full scan runs on the 300th tick and the counter then restarts from
    // 0.
    if (++scanTicks >= scanPeriod) {
        scanRedundantReplica();
        scanTicks = 0;
    }
    // compactionTicks starts at a random value from 0 to 59. With a start of 45, the first
    // compaction comes on the 15th tick and then every 60 ticks.
    if (compactionEnable && ++compactionTicks >= compactionPeriod) {
        compaction();
        compactionTicks = 0;
    }
    if (evictionManager) {
        evictionManager->push(static_cast<long>(KestrunTime::currentTimeMillis()));
    }
}

// Each candidate is deleted in turn and its return code is ignored. The namespace is copied into a
// new string because deleteFilelet overwrites nsName through its reference.
void LocalStoragePartitionManager::Impl::evictionPass(bool verbose) {
    EvictionCandidatesPtr candidates = accessManager->getEvictionBlocklets();
    for (const auto& [fileletId, nsName] : *candidates) {
        if (verbose) {
            KVLOG(99) << "Start to delete filelet " << *fileletId;
        }
        StringPtr ns = nsName ? S(*nsName) : nullptr;
        deleteFilelet(fileletId, ns);
    }
}

// Collects every index entry of the filelet under the filelet lock. It refuses, deleting nothing,
// if any slot is read-locked or any container lock cannot be taken. Otherwise it removes the keys
// in one batch, then drops the access info and frees the slots after leaving the filelet lock. It
// returns the number of index keys removed, which is 0 for a filelet with no keys, or -1 on an
// empty id or a refusal. nsName ends as the namespace of the last entry seen.
int32_t LocalStoragePartitionManager::Impl::deleteFilelet(const StringPtr& fileletId,
                                                          StringPtr& nsName) {
    if (!fileletId || fileletId->empty()) {
        return -1;
    }
    ContainerLockMap containerLocksHeld;
    std::map<int64_t, std::vector<int32_t>> toFree;
    StringPtrListPtr keys = std::make_shared<StringPtrList>();
    {
        GuardLock guard(fileletLock(fileletId));
        StringPtrList values;
        listFileletKeys(fileletId, *keys, values);
        for (size_t i = 0; i < keys->size(); ++i) {
            auto entries = parseBlockletIndex((*keys)[i], values[i]);
            if (!entries) {
                continue;
            }
            for (const auto& entry : *entries) {
                nsName = entry->getNsName();
                const int64_t containerId = entry->getContainerId();
                const int type = typeIndexOf(entry->getContainerType());
                // The read lock is keyed by byte offset, not slot number: slot 3 of a type whose
                // slot size is S is checked at offset 3*S.
                const int64_t offset = static_cast<int64_t>(entry->getSlot()) * slotSizeOf(type);
                if (readLockManager.contains(containerId, offset)) {
                    KLOG(WARNING) << logPrefix << "Failed to delete filelet " << *fileletId
                                  << " due to read lock for container " << containerId << ", slot "
                                  << static_cast<int>(entry->getSlot());
                    return -1;
                }
                // Each container is locked once, however many of its slots the filelet uses. The
                // map holds the locks until the slots are freed or the function returns.
                if (containerLocksHeld.count(containerId) == 0) {
                    auto lock = acquireContainerLock(containerId);
                    if (!lock) {
                        KLOG(WARNING)
                            << logPrefix << "Failed to delete filelet " << *fileletId
                            << " due to fail to acquire container lock for " << containerId;
                        return -1;
                    }
                    containerLocksHeld[containerId] = lock;
                }
                toFree[containerId].push_back(entry->getSlot());
            }
        }
        // If the batch fails, nothing has been freed yet, so the slots stay allocated and are
        // still referenced.
        if (!indexDb->writeBatch(keys, nullptr, nullptr)) {
            KLOG(ERROR) << logPrefix << "Failed to delete batch index for filelet " << *fileletId;
            return -1;
        }
    }
    // The index is gone before the slots are freed. A crash between the two leaves slots marked
    // used with no entry, and sweepUnreferencedSlots frees those at the next start.
    accessManager->deleteFilelet(fileletId);
    for (const auto& [containerId, slots] : toFree) {
        deallocateContainerSlots(containerId, slots);
        // Dropping the entry releases this map's hold on that container's lock as soon as its
        // slots are freed.
        containerLocksHeld.erase(containerId);
    }
    KLOG(INFO) << logPrefix << "Successfully delete filelet " << *fileletId;
    return static_cast<int32_t>(keys->size());
}

// The queue may hold duplicates. A second visit finds at most one entry and returns early, so
// duplicates are harmless.
void LocalStoragePartitionManager::Impl::queueRedundantReplica(const StringPtr& blockletId) {
    std::lock_guard<std::mutex> guard(redundantMutex);
    knownRedundantReplicas.push_back(blockletId);
}

// The first entry is always kept. Each later copy is removed unless it is read-locked or its
// container lock cannot be taken; such copies stay in the index and the blocklet is queued again.
// The index is rewritten with the kept copies before any removed slot is freed.
void LocalStoragePartitionManager::Impl::removeRedundantReplicas(const StringPtr& blockletId) {
    StringPtr fileletId = KestrunUtil::blockletId2BlobId(blockletId);
    if (!fileletId) {
        return;
    }
    ContainerLockMap held;
    BlockletIndexList removed;
    {
        GuardLock guard(fileletLock(fileletId));
        StringPtr key = getBlockletIdKey(blockletId);
        auto entries = readBlockletIndex(key);
        // A missing, broken or single-entry index has no redundant copy.
        if (!entries || entries->size() <= 1) {
            return;
        }
        auto retained = std::make_shared<BlockletIndexList>();
        retained->push_back(entries->front());
        bool retry = false;
        for (size_t i = 1; i < entries->size(); ++i) {
            const auto& entry = (*entries)[i];
            const int64_t containerId = entry->getContainerId();
            const int64_t offset = static_cast<int64_t>(entry->getSlot()) *
                                   slotSizeOf(typeIndexOf(entry->getContainerType()));
            if (readLockManager.contains(containerId, offset)) {
                retained->push_back(entry);
                retry = true;
                continue;
            }
            if (held.count(containerId) == 0) {
                auto lock = acquireContainerLock(containerId);
                if (!lock) {
                    retained->push_back(entry);
                    retry = true;
                    continue;
                }
                held[containerId] = lock;
            }
            removed.push_back(entry);
        }
        // clearKnownRedundantReplica has already swapped the queue out, so this re-queue waits for
        // the next tick instead of looping in the current run.
        if (retry) {
            queueRedundantReplica(blockletId);
        }
        BlockletIndexInfoListProto list;
        list.setBlockletIndexInfos(retained);
        if (!indexDb->put(key, S(*list.encode()))) {
            // The index still lists every copy: none may be freed.
            return;
        }
    }
    // The slots are freed after the filelet lock is released. The container locks in `held` stay
    // taken until return.
    for (const auto& entry : removed) {
        KLOG(INFO) << logPrefix << "Remove container " << entry->getContainerId() << ", slot index "
                   << static_cast<int>(entry->getSlot()) << " for redundant replica of blocklet "
                   << *blockletId;
        deallocateContainerSlot(entry->getContainerId(), entry->getSlot());
    }
    if (!removed.empty()) {
        KLOG(INFO) << logPrefix << "Removed " << removed.size() << " redundant replicas for "
                   << *blockletId;
    }
}

// The queue is swapped out under the lock, so removal runs without redundantMutex. Blocklets
// queued during the run, including re-queues, wait for the next tick.
void LocalStoragePartitionManager::Impl::clearKnownRedundantReplica() {
    std::deque<StringPtr> ids;
    {
        std::lock_guard<std::mutex> guard(redundantMutex);
        ids.swap(knownRedundantReplicas);
    }
    if (ids.empty()) {
        return;
    }
    KLOG(INFO) << logPrefix << "Start to clear redundant replicas, total blocklet number "
               << ids.size();
    for (const auto& id : ids) {
        removeRedundantReplicas(id);
    }
}

// The page values only pick candidates. removeRedundantReplicas reads the index again under the
// filelet lock before changing anything.
void LocalStoragePartitionManager::Impl::scanRedundantReplica() {
    KLOG(INFO) << logPrefix << "Start to scan all blocklets for maintainence";
    KestrunTime watch;
    uint64_t total = 0;
    forEachIndexPage("LB_", [&](const StringPtrList& keys, const StringPtrList& values) {
        total += keys.size();
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!values[i]) {
                continue;
            }
            auto entries = parseBlockletIndex(keys[i], values[i]);
            if (entries && entries->size() > 1) {
                removeRedundantReplicas(S(keys[i]->substr(3)));
            }
        }
    });
    KLOG(INFO) << logPrefix
               << "Finished scanning all blocklets for maintainence with total blocklet number "
               << total << ", dur " << watch.elapsed2();
}

// Slots that a container record marks as used but no index entry points to are what a crash
// between an index change and the slot release leaves behind. Both are read from one snapshot,
// where a registration's record and entries appear together; the slots found unreferenced there
// can only stay so (later writes make new containers), so they are freed.
void LocalStoragePartitionManager::Impl::sweepUnreferencedSlots() {
    rocksdb::DB* db = indexDb->getDb();
    const rocksdb::Snapshot* snapshot = db->GetSnapshot();
    rocksdb::ReadOptions options;
    options.snapshot = snapshot;
    // Both maps are keyed by container id, with one bit per slot. The slot number is taken modulo
    // 64 to fit the 64-bit record bitmask.
    std::map<int64_t, uint64_t> referenced;
    std::map<int64_t, uint64_t> allocated;
    {
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(options));
        // Keys are visited in the store's sorted order, so every "LB_" key lies in one range that
        // ends at the first key without the prefix.
        for (it->Seek("LB_"); it->Valid() && it->key().starts_with("LB_"); it->Next()) {
            auto list = BlockletIndexInfoListProto::fromData(S(it->value().ToString()));
            auto entries = list ? list->getBlockletIndexInfos() : nullptr;
            if (!entries) {
                continue;
            }
            for (const auto& entry : *entries) {
                referenced[entry->getContainerId()] |= uint64_t{1} << (entry->getSlot() % 64);
            }
        }
        for (it->Seek("LC_"); it->Valid() && it->key().starts_with("LC_"); it->Next()) {
            int64_t id = -1;
            auto info = BlockletContainerInfoProto::fromData(S(it->value().ToString()));
            // The container id comes from the key after "LC_"; a record whose key or value does
            // not parse is left out of the sweep.
            if (info && StrUtil::stoll(S(it->key().ToString().substr(3)), id)) {
                allocated[id] = info->getSlots();
            }
        }
    }
    // The snapshot is released before any slot is freed. The frees work on the values collected
    // above, not on live reads.
    db->ReleaseSnapshot(snapshot);
    for (const auto& [containerId, bits] : allocated) {
        // Worked example: allocated 0b1011 and referenced 0b0011 give orphans 0b1000, so slot 3 is
        // freed. A container no entry points to has referenced 0, so all of its used slots are
        // freed.
        uint64_t orphans = bits & ~referenced[containerId];
        if (orphans == 0) {
            continue;
        }
        // A container whose lock is busy is skipped. The sweep does not run again in this process,
        // so its orphans stay until the next start.
        auto lock = acquireContainerLock(containerId);
        if (!lock) {
            continue;
        }
        std::vector<int32_t> slots;
        for (int32_t slot = 0; slot < 64; ++slot) {
            if ((orphans >> slot) & 1) {
                slots.push_back(slot);
            }
        }
        KLOG(WARNING) << logPrefix << "Free " << slots.size()
                      << " slots without index entry in container " << containerId;
        deallocateContainerSlots(containerId, slots);
    }
}
