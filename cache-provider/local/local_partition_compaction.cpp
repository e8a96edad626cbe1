// Storage partition: compaction of sparse containers. Blocklets with a single copy in a sparse
// container are copied into full new containers; their index entries are switched under their
// filelet locks, the old slots freed, and a read-locked old copy is kept as a redundant replica
// until its reader is done.

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <set>
#include <unordered_set>

#include "cache-provider/local/local_blocklet_compactor.h"
#include "cache-provider/local/local_partition_impl.h"
#include "common/generated/blocklet_container_info_proto.h"
#include "common/generated/blocklet_index_info_list_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"

using namespace kestrun::protocol::type;

// Runs one compaction pass. It rescans the index on the first call and on every tenth call after
// that. It then compacts each of the three types that has enough candidates.
void LocalStoragePartitionManager::Impl::compaction() {
    KLOG(INFO) << logPrefix << "Start compaction tasks";
    if (runsSinceScan < 0 || ++runsSinceScan > 9) {
        scanForCompaction();
        runsSinceScan = 0;
    }
    for (int type = 0; type < 3; ++type) {
        std::vector<std::pair<StringPtr, uint64_t>> pairs;
        size_t size = 0;
        {
            CandidateMap& candidates = singleBlockletContainers[type];
            std::lock_guard<std::mutex> guard(candidates.mutex);
            size = candidates.map.size();
            // A type is compacted only when its candidates reach both compactionThreshold and one
            // full container's worth. The map is emptied under its lock, so registrations can keep
            // adding while compaction works on the copy.
            if (size >= static_cast<size_t>(compactionThreshold) &&
                size >= static_cast<size_t>(kBlockletNumPerContainer[type])) {
                pairs.assign(candidates.map.begin(), candidates.map.end());
                candidates.map.clear();
            }
        }
        if (pairs.empty()) {
            KLOG(INFO) << "No need to compact for " << typeNameOf(type)
                       << ", current small blocklet count " << size;
            continue;
        }
        compactForType(type, pairs);
    }
    KLOG(INFO) << logPrefix << "Finish compaction tasks";
}

// Rebuilds the candidate maps from the index. It first collects containers whose used slot count
// is at most kSparseSlots for their type, then adds each blocklet that has exactly one copy in one
// of those containers.
void LocalStoragePartitionManager::Impl::scanForCompaction() {
    std::unordered_set<int64_t> sparse;
    forEachIndexPage("LC_", [&](const StringPtrList& keys, const StringPtrList& values) {
        for (size_t i = 0; i < keys.size(); ++i) {
            auto info = BlockletContainerInfoProto::fromData(values[i]);
            const int type = info ? typeIndexOf(info->getContainerType()) : -1;
            if (type < 0) {
                KLOG(WARNING) << logPrefix << "Failed to parse blocklet container info for "
                              << *keys[i];
                continue;
            }
            if (std::popcount(info->getSlots()) > kSparseSlots[type]) {
                continue;
            }
            int64_t id = -1;
            // Container keys are "LC_<id>"; substr(3) drops the prefix, so "LC_42" gives 42.
            if (!StrUtil::stoll(S(keys[i]->substr(3)), id)) {
                KLOG(ERROR) << logPrefix << "Failed to parse containerId " << keys[i]->substr(3);
                continue;
            }
            sparse.insert(id);
        }
    });
    if (sparse.empty()) {
        return;
    }
    KLOG(INFO) << logPrefix << "Found totally " << sparse.size()
               << " small containers for compaction";
    uint64_t total = 0;
    uint64_t found = 0;
    int page = 0;
    forEachIndexPage("LB_", [&](const StringPtrList& keys, const StringPtrList& values) {
        KVLOG(99) << "Scan blocklet round " << ++page;
        total += keys.size();
        for (size_t i = 0; i < keys.size(); ++i) {
            // parseBlockletIndex also removes any bad index entry met during this scan. Blocklets
            // with more than one copy are skipped.
            auto entries = parseBlockletIndex(keys[i], values[i]);
            if (!entries || entries->size() != 1) {
                continue;
            }
            const auto& entry = entries->front();
            if (sparse.count(entry->getContainerId()) == 0) {
                continue;
            }
            auto blockletId = S(keys[i]->substr(3));
            KVLOG(99) << "Found blocklet " << *blockletId << " in small container "
                      << entry->getContainerId();
            ++found;
            CandidateMap& candidates =
                singleBlockletContainers[typeIndexOf(entry->getContainerType())];
            std::lock_guard<std::mutex> guard(candidates.mutex);
            candidates.map[blockletId] = static_cast<uint64_t>(entry->getContainerId());
        }
    });
    KLOG(INFO) << logPrefix << "Found " << found
               << " blocklets in small containers, total blocklets " << total;
}

// Builds new full containers while at least one container's worth of pairs is left. Pairs that
// singleCompact pops and skips are dropped from the candidates. The rest, fewer than one
// container's worth, go back to the map for a later pass.
void LocalStoragePartitionManager::Impl::compactForType(
    int type, std::vector<std::pair<StringPtr, uint64_t>>& pairs) {
    KLOG(INFO) << logPrefix << "Start to compact " << typeNameOf(type) << ", total blocklet number "
               << pairs.size();
    KestrunTime watch;
    int64_t compacted = 0;
    while (static_cast<int64_t>(pairs.size()) >= kBlockletNumPerContainer[type]) {
        // locks is fresh for each new container, so source container locks are released once that
        // container's result is recorded.
        ContainerLockMap locks;
        auto compactor = singleCompact(type, pairs, locks);
        if (compactor) {
            updateCompactResult(compactor);
            compacted += compactor->blockletCount;
        }
    }
    {
        CandidateMap& candidates = singleBlockletContainers[type];
        std::lock_guard<std::mutex> guard(candidates.mutex);
        for (auto& [id, container] : pairs) {
            candidates.map[id] = container;
        }
    }
    pairs.clear();
    KLOG(INFO) << logPrefix << "Successfully compact " << compacted << " blocklets for "
               << typeNameOf(type) << ", dur " << watch.elapsed2();
}

// Fills one new container from the back of pairs, runs the copy and commits it to the new
// container path. A pair is skipped when its blocklet now has other than one copy, has moved to
// another container or type, or its container lock is held elsewhere.
std::shared_ptr<LocalBlockletCompactor> LocalStoragePartitionManager::Impl::singleCompact(
    int type, std::vector<std::pair<StringPtr, uint64_t>>& pairs, ContainerLockMap& locks) {
    const int64_t newId = newContainerId();
    if (newId < 0) {
        pairs.clear();
        return nullptr;
    }
    auto compactor =
        std::make_shared<LocalBlockletCompactor>(tmpDir, type, static_cast<uint64_t>(newId));
    // On a failed run or commit, every source added so far goes back to the candidates under its
    // current container.
    auto putBack = [this, type, &compactor]() {
        CandidateMap& candidates = singleBlockletContainers[type];
        std::lock_guard<std::mutex> guard(candidates.mutex);
        for (const auto& source : compactor->sources) {
            candidates.map[source->blockletId] = static_cast<uint64_t>(source->containerId);
        }
    };
    while (!compactor->isReady()) {
        if (pairs.empty()) {
            return nullptr;
        }
        auto [blockletId, oldId] = pairs.back();
        pairs.pop_back();
        StringPtr fileletId = KestrunUtil::blockletId2BlobId(blockletId);
        if (!fileletId) {
            continue;
        }
        // The entry is checked under its filelet lock, but the lock is released before copying, so
        // updateCompactResult checks again that the entry still names the same container and slot.
        GuardLock guard(fileletLock(fileletId));
        auto entries = readBlockletIndex(getBlockletIdKey(blockletId));
        if (!entries || entries->size() != 1) {
            continue;
        }
        const auto& entry = entries->front();
        const int64_t containerId = entry->getContainerId();
        if (containerId != static_cast<int64_t>(oldId)) {
            KLOG(WARNING) << "Current container id " << containerId
                          << " does not equal to origin container id " << oldId
                          << ", ignore this blocklet " << *blockletId << " for compaction";
            continue;
        }
        const int entryType = typeIndexOf(entry->getContainerType());
        if (entryType != type) {
            KLOG(WARNING) << "Current container type " << typeNameOf(entryType)
                          << " does not equal to origin container type " << typeNameOf(type)
                          << ", ignore this blocklet " << *blockletId << " for compaction";
            continue;
        }
        // Each source container's lock is taken once and held in locks for the rest of this step,
        // including the slot release in updateCompactResult.
        if (locks.count(containerId) == 0) {
            auto lock = acquireContainerLock(containerId);
            if (!lock) {
                continue;
            }
            locks[containerId] = lock;
        }
        compactor->addSourceFile(blockletId, containerId, getFullPath(containerId),
                                 entry->getSlot(), entry->getLength());
    }
    if (!compactor->run()) {
        putBack();
        return nullptr;
    }
    if (compactor->commit(getFullPath(newId)) != 0) {
        putBack();
        return nullptr;
    }
    return compactor;
}

// Points each source blocklet's index at its copy in the new container. This happens under all the
// sources' filelet locks and in one batch; old slots are freed after the locks are released.
void LocalStoragePartitionManager::Impl::updateCompactResult(
    const std::shared_ptr<LocalBlockletCompactor>& compactor) {
    const int type = compactor->containerType;
    const int64_t slotSize = slotSizeOf(type);
    const int64_t newId = static_cast<int64_t>(compactor->containerId);
    // Every filelet lock of the sources, taken in name order (as registration takes its own), so
    // that two holders of several filelet locks never wait for each other.
    std::set<std::string> filelets;
    for (const auto& source : compactor->sources) {
        filelets.insert(*KestrunUtil::blockletId2BlobId(source->blockletId));
    }
    std::vector<std::unique_ptr<GuardLock>> held;
    for (const auto& filelet : filelets) {
        held.push_back(std::make_unique<GuardLock>(fileletLock(S(filelet))));
    }
    auto puts = std::make_shared<StringPtrMap>();
    std::vector<std::pair<int64_t, int32_t>> oldSlots;
    std::vector<StringPtr> keptOld;
    for (const auto& source : compactor->sources) {
        StringPtr key = getBlockletIdKey(source->blockletId);
        StringPtr value;
        BlockletIndexListPtr entries;
        if (indexDb->get(key, value) != 0 || !value) {
            KLOG(WARNING) << logPrefix << "Blocklet index not found after compaction succeeded for "
                          << *source->blockletId;
        } else if (!(entries = parseBlockletIndex(key, value))) {
            KLOG(WARNING) << logPrefix
                          << "Blocklet index contaminated after compaction succeeded for "
                          << *source->blockletId;
        }
        auto match = entries ? std::find_if(entries->begin(), entries->end(),
                                            [&](const BlockletIndexInfoProtoPtr& e) {
                                                return e->getContainerId() == source->containerId &&
                                                       e->getSlot() == source->slotIndex;
                                            })
                             : BlockletIndexList::iterator();
        // A source whose entry vanished, failed to parse or no longer names its old container and
        // slot gets no new entry, and its new slot is given back through compactor->deallocate.
        if (!entries || match == entries->end()) {
            if (entries) {
                KLOG(WARNING)
                    << logPrefix
                    << "No corresponding blocklet index found after compaction succeeded for "
                    << *source->blockletId;
            }
            compactor->deallocate(source->newSlotIndex);
            continue;
        }
        auto fresh = std::make_shared<BlockletIndexInfoProto>();
        fresh->setContainerId(newId);
        fresh->setSlot(static_cast<uint8_t>(source->newSlotIndex));
        fresh->setLength(source->blockletLength);
        fresh->setContainerType(static_cast<ContainerType>(type));
        fresh->setState((*match)->getState());
        fresh->setNsName((*match)->getNsName());
        fresh->setThumbnail((*match)->getThumbnail());
        // If a reader holds the old slot, the old entry stays behind the new one and the blocklet
        // is queued as a redundant replica. Otherwise the old entry is dropped, and its slot is
        // freed after the batch.
        if (readLockManager.contains(source->containerId, source->slotIndex * slotSize)) {
            KLOG(INFO) << logPrefix << "Original blocklet index for " << *source->blockletId
                       << " is read locked after compaction suceeded";
            keptOld.push_back(source->blockletId);
        } else {
            entries->erase(match);
            oldSlots.emplace_back(source->containerId, source->slotIndex);
        }
        // The new entry goes first, so lookups that take the front entry read from the new
        // container.
        entries->insert(entries->begin(), fresh);
        BlockletIndexInfoListProto list;
        list.setBlockletIndexInfos(entries);
        (*puts)[key] = S(*list.encode());
    }
    BlockletContainerInfoProto container;
    container.setContainerType(static_cast<ContainerType>(type));
    container.setSlots(compactor->slots);
    (*puts)[getContainerIdKey(newId)] = S(*container.encode());
    // With every source given back, compactor->slots is 0 and the file is removed without writing
    // anything. A failed batch also removes the file. blockletCount 0 keeps the pass's total
    // accurate in both cases.
    if (compactor->slots == 0 || !indexDb->writeBatch(nullptr, puts, nullptr)) {
        if (compactor->slots != 0) {
            KLOG(ERROR) << logPrefix << "Failed to update info for registering container " << newId;
        }
        ::unlink(compactor->destPath->c_str());
        compactor->blockletCount = 0;
        return;
    }
    held.clear();
    for (const auto& id : keptOld) {
        queueRedundantReplica(id);
    }
    // The source container locks from singleCompact are still held here, as
    // deallocateContainerSlots expects.
    for (const auto& [containerId, slot] : oldSlots) {
        deallocateContainerSlot(containerId, slot);
    }
    // No slots were reserved for the new container beforehand, so its used slots are added only
    // now. The old slots were lowered one at a time by deallocateContainerSlot.
    slotStatistics->add(type, std::popcount(compactor->slots));
}
