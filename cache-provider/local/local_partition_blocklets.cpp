// Storage partition: registration of written containers, lookups with read locks, state
// changes, and the release of container slots.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <set>

#include "cache-provider/local/local_partition_impl.h"
#include "client/blocklet_container.h"
#include "client/reading_slot.h"
#include "common/generated/blocklet_container_info_proto.h"
#include "common/generated/blocklet_index_info_list_proto.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

using namespace kestrun::protocol::type;

namespace {

// A blocklet id names index keys and filelet rows: it must be "<filelet>-<index>" with no path
// separator, no ".." and no NUL.
bool validBlockletId(const StringPtr& id) {
    // Rejects an empty or null id, and any id containing '/', a NUL or "..", so an id cannot reach
    // outside its own index key or filelet row.
    if (!id || id->empty() || id->find('/') != std::string::npos ||
        id->find('\0') != std::string::npos || id->find("..") != std::string::npos) {
        return false;
    }
    // The last '-' must exist and not be the first character: "abc-3" passes, while "-3" and "abc"
    // fail. The text after the dash is not checked to be a number.
    size_t dash = id->rfind('-');
    return dash != std::string::npos && dash > 0;
}

// Moves `from` to `to` only when `to` does not exist.
int renameNoReplace(const std::string& from, const std::string& to) {
    // With RENAME_NOREPLACE, an existing file at `to` is never replaced; the rename fails instead.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    KLOG(WARNING) << "Failed to rename " << from << " to " << to << ", errno " << errno;
    return -1;
}

}  // namespace

// Moves a written temp file to a new container path and records one index entry per blocklet, plus
// a container record, in one batch. Returns 0 on success and -1 otherwise. Once the path and
// file-type checks pass, every failure removes the file.
int32_t LocalStoragePartitionManager::Impl::registerBlocklets(
    const StringPtr& nsName, const BlockletRegisterInfosProtoPtr& request) {
    if (!request) {
        return -1;
    }
    StringPtr tmpFile = request->getPath();
    auto infos = request->getInfos();
    const int64_t n = infos ? static_cast<int64_t>(infos->size()) : 0;
    const LocalReplicaPolicy policy = request->getReplicaPolicy();
    const std::string path = tmpFile ? *tmpFile : "<null>";
    KVLOG(99) << "Start to register container for path " << path << ", blocklet number " << n
              << ", replica policy " << EnumNameLocalReplicaPolicy(policy);

    // Only a regular file directly in this partition's tmp directory is taken.
    const std::string name =
        path.size() > tmpDir->size() + 1 ? path.substr(tmpDir->size() + 1) : "";
    struct stat st;
    if (!tmpFile || path.compare(0, tmpDir->size() + 1, *tmpDir + "/") != 0 || name.empty() ||
        name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        KLOG(WARNING) << logPrefix << "Refusing to register " << path << ": not in " << *tmpDir;
        return -1;
    }
    // lstat does not follow symlinks, so a link in tmpDir is refused even when it points at a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        KLOG(WARNING) << logPrefix << "Refusing to register " << path << ": not a regular file";
        return -1;
    }
    auto fail = [&path]() {
        ::unlink(path.c_str());
        return -1;
    };
    if (n == 0) {
        KLOG(WARNING) << "Blocklet register number is zero for path " << path;
        return fail();
    }
    if (n > kMaxBlockletsPerContainer) {
        KLOG(WARNING) << logPrefix << "Blocklet register number " << n << " exceeds "
                      << kMaxBlockletsPerContainer << " for path " << path;
        return fail();
    }
    // ids catches a duplicate id in one request, which would give one index key two slots of the
    // same container. filelets collects the distinct filelet names whose locks are taken below.
    std::set<std::string> ids;
    std::set<std::string> filelets;
    for (const auto& info : *infos) {
        StringPtr id = info ? info->getBlockletId() : nullptr;
        if (!validBlockletId(id) || !ids.insert(*id).second) {
            KLOG(WARNING) << logPrefix << "Refusing blocklet id " << (id ? *id : "<null>")
                          << " for path " << path;
            return fail();
        }
        filelets.insert(*KestrunUtil::blockletId2BlobId(id));
    }

    // Several blocklets always give type 0. A single blocklet of 5000000 bytes gives 0, one of
    // 3000000 gives 1, and one of 1000000 gives 2.
    int type = 2;
    if (n > 1) {
        type = 0;
    } else {
        int64_t length = (*infos)[0]->getSize();
        type = length > 4194304 ? 0 : (length > 2097152 ? 1 : 2);
    }
    const int64_t slotSize = slotSizeOf(type);
    {
        // The capacity check and the reservation share one lock, so two registrations cannot both
        // pass when there is room for only one. Every later failure gives the n reserved slots
        // back.
        std::lock_guard<std::mutex> guard(slotStatistics->mutex);
        if (slotStatistics->usedBytesLocked() + n * slotSize > slotStatistics->highWatermark) {
            KLOG(WARNING) << logPrefix << "Storage partition is full, failed to add new blocklets";
            return fail();
        }
        slotStatistics->usedSlots[type] += n;
    }
    const int64_t containerId = newContainerId();
    if (containerId < 0) {
        slotStatistics->add(type, -n);
        return fail();
    }
    StringPtr containerPath = getFullPath(containerId);
    // A failed rename leaves the temp file in place until fail() removes it, after the reserved
    // slots are returned.
    if (renameNoReplace(path, *containerPath) != 0) {
        slotStatistics->add(type, -n);
        return fail();
    }

    // Registration holds the filelet locks (in name order), so that no rewrite of an index entry
    // under the same locks can overwrite the merge.
    std::vector<std::unique_ptr<GuardLock>> held;
    // std::set iterates in sorted order, so the filelet locks are taken in name order, the same
    // order updateCompactResult uses.
    for (const auto& filelet : filelets) {
        held.push_back(std::make_unique<GuardLock>(fileletLock(S(filelet))));
    }
    auto merges = std::make_shared<StringPtrMap>();
    // Blocklet i gets slot i in the order of infos, which matches the low n bits set in the slot
    // bitmap below.
    for (int64_t i = 0; i < n; ++i) {
        const auto& info = (*infos)[i];
        BlockletIndexInfoProto entry;
        entry.setContainerId(containerId);
        entry.setSlot(static_cast<uint8_t>(i));
        entry.setLength(static_cast<int32_t>(info->getSize()));
        entry.setState(policy == LocalReplicaPolicy::LOCAL_PERSISTENT
                           ? BlockletState::NoAccessEntry
                           : BlockletState::HasAccessEntry);
        entry.setNsName(nsName);
        entry.setThumbnail(info->getThumbnail());
        entry.setContainerType(static_cast<ContainerType>(type));
        (*merges)[getBlockletIdKey(info->getBlockletId())] = S(*entry.encode());
    }
    // Example: n 3 gives (1<<3)-1 = 0b111. Shifting by 64 is undefined, so n 64 and above are set
    // to all bits directly.
    const uint64_t slots = n >= 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1);
    BlockletContainerInfoProto container;
    container.setContainerType(static_cast<ContainerType>(type));
    container.setSlots(slots);
    auto puts = std::make_shared<StringPtrMap>();
    (*puts)[getContainerIdKey(containerId)] = S(*container.encode());
    // Index entries and the container record go in one batch. If the batch fails, the container
    // file is removed and the slots are returned, leaving neither a record nor a file.
    if (!indexDb->writeBatch(nullptr, puts, merges)) {
        KLOG(WARNING) << logPrefix << "Failed to update info for registering container "
                      << containerId;
        ::unlink(containerPath->c_str());
        slotStatistics->add(type, -n);
        return -1;
    }
    // The filelet locks are released right after the batch, before the compaction and access
    // bookkeeping below.
    held.clear();

    const StringPtr& firstId = (*infos)[0]->getBlockletId();
    // Only single-blocklet containers become compaction candidates, keyed by blocklet id and
    // mapped to the new container.
    if (compactionEnable && n == 1) {
        CandidateMap& candidates = singleBlockletContainers[type];
        std::lock_guard<std::mutex> guard(candidates.mutex);
        candidates.map[S(*firstId)] = static_cast<uint64_t>(containerId);
    }
    KLOG(INFO) << "Successfully registered container " << containerId << " to " << *containerPath
               << ", type " << typeNameOf(type) << ", slots " << slots;
    // Persistent blocklets are stored as NoAccessEntry, so only other policies create an access
    // filelet, sized n slots.
    if (policy != LocalReplicaPolicy::LOCAL_PERSISTENT) {
        accessManager->createFilelet(nsName, KestrunUtil::blockletId2BlobId(firstId), n * slotSize);
    }
    return 0;
}

// Decodes an index value into its entries. If the value does not decode, is empty, or holds any
// entry of an unknown container type, the whole key is removed and null is returned.
LocalStoragePartitionManager::Impl::BlockletIndexListPtr
LocalStoragePartitionManager::Impl::parseBlockletIndex(const StringPtr& key,
                                                       const StringPtr& value) {
    auto list = value ? BlockletIndexInfoListProto::fromData(value) : nullptr;
    if (!list) {
        KLOG(ERROR) << logPrefix << "Failed to parse value for " << *key << ", remove this entry";
        indexDb->rmkey(key);
        return nullptr;
    }
    auto entries = list->getBlockletIndexInfos();
    if (!entries || entries->empty()) {
        KLOG(ERROR) << logPrefix << "Blocklet index empty for " << *key << ", remove this entry";
        indexDb->rmkey(key);
        return nullptr;
    }
    // Copies that no longer share the list's wrapper, each with a valid container type.
    auto result = std::make_shared<BlockletIndexList>();
    for (const auto& entry : *entries) {
        if (typeIndexOf(entry->getContainerType()) < 0) {
            KLOG(ERROR) << logPrefix << "Failed to parse value for " << *key
                        << ", remove this entry";
            indexDb->rmkey(key);
            return nullptr;
        }
        result->push_back(entry);
    }
    return result;
}

LocalStoragePartitionManager::Impl::BlockletIndexListPtr
LocalStoragePartitionManager::Impl::readBlockletIndex(const StringPtr& key) {
    StringPtr value;
    // A missing key or failed read returns null without touching the db; only a present but bad
    // value is removed, inside parseBlockletIndex.
    if (indexDb->get(key, value) != 0 || !value) {
        return nullptr;
    }
    return parseBlockletIndex(key, value);
}

void LocalStoragePartitionManager::Impl::listFileletKeys(const StringPtr& fileletId,
                                                         StringPtrList& keys,
                                                         StringPtrList& values) {
    // Keys of one filelet share the prefix "LB_<filelet>-". A further '-' after the prefix marks
    // another filelet whose name begins the same way: for filelet "a", "LB_a-3" is kept and
    // "LB_a-b-3" is skipped.
    const std::string prefix = "LB_" + *fileletId + "-";
    StringPtrList allKeys, allValues;
    indexDb->list(S(prefix), allKeys, allValues, RocksDb::kNoLimit);
    for (size_t i = 0; i < allKeys.size(); ++i) {
        if (allKeys[i]->find('-', prefix.size()) == std::string::npos) {
            keys.push_back(allKeys[i]);
            values.push_back(allValues[i]);
        }
    }
}

// Walks every key with the prefix in pages of kPageSize until the db returns no next start key.
// The callback runs at least once, even for an empty first page.
void LocalStoragePartitionManager::Impl::forEachIndexPage(
    const char* prefix,
    const std::function<void(const StringPtrList&, const StringPtrList&)>& page) {
    StringPtr start;
    StringPtr prefixText = S(prefix);
    do {
        StringPtrList keys, values;
        StringPtr next;
        indexDb->list(prefixText, keys, values, kPageSize, start, next);
        page(keys, values);
        start = next;
    } while (start);
}

// Returns a read-locked slot for the blocklet's first index entry, the one compaction puts in
// front, and optionally its thumbnail. Returns null when the id has no filelet or no valid entry.
std::shared_ptr<ReadingSlot> LocalStoragePartitionManager::Impl::getBlockletIndexing(
    const StringPtr& blockletId, StringPtr* thumbnail) {
    StringPtr fileletId = KestrunUtil::blockletId2BlobId(blockletId);
    if (!fileletId) {
        return nullptr;
    }
    // Holding the filelet lock until the read lock is taken keeps compaction, which checks read
    // locks under the same filelet locks, from dropping the entry in between.
    GuardLock guard(fileletLock(fileletId));
    auto entries = readBlockletIndex(getBlockletIdKey(blockletId));
    if (!entries) {
        return nullptr;
    }
    const auto& entry = entries->front();
    const int type = typeIndexOf(entry->getContainerType());
    // The offset is the slot number times the slot size of the entry's container type.
    const int64_t offset = static_cast<int64_t>(entry->getSlot()) * slotSizeOf(type);
    auto slot =
        readLockManager.acquireLock(entry->getContainerId(), getFullPath(entry->getContainerId()),
                                    partitionId, offset, entry->getLength());
    if (thumbnail != nullptr) {
        *thumbnail = entry->getThumbnail();
    }
    accessManager->updateAccess(fileletId);
    return slot;
}

// Only the key's presence is checked; the value is not parsed, so a corrupt entry still counts as
// existing.
bool LocalStoragePartitionManager::Impl::existBlocklet(const StringPtr& blockletId) {
    StringPtr fileletId = KestrunUtil::blockletId2BlobId(blockletId);
    if (!fileletId) {
        return false;
    }
    GuardLock guard(fileletLock(fileletId));
    return indexDb->exist(getBlockletIdKey(blockletId));
}

// Sets the blocklet's index entries to `state`, then creates or deletes its access record outside
// the filelet lock. It returns without writing as soon as an entry already has that state, or when
// the put fails.
void LocalStoragePartitionManager::Impl::updateBlockletState(const StringPtr& blockletId,
                                                             BlockletState state) {
    StringPtr fileletId = KestrunUtil::blockletId2BlobId(blockletId);
    if (!fileletId) {
        return;
    }
    StringPtr nsName;
    int type = 0;
    {
        GuardLock guard(fileletLock(fileletId));
        StringPtr key = getBlockletIdKey(blockletId);
        auto entries = readBlockletIndex(key);
        if (!entries) {
            return;
        }
        for (const auto& entry : *entries) {
            if (entry->getState() == state) {
                return;
            }
            entry->setState(state);
            // nsName and type come from the last entry visited and size the new access filelet.
            nsName = entry->getNsName();
            type = typeIndexOf(entry->getContainerType());
        }
        BlockletIndexInfoListProto list;
        list.setBlockletIndexInfos(entries);
        if (!indexDb->put(key, S(*list.encode()))) {
            return;
        }
    }
    // NoAccessEntry deletes the access filelet; any other state creates one the size of one slot.
    if (state != BlockletState::NoAccessEntry) {
        accessManager->createFilelet(nsName, fileletId, slotSizeOf(type));
    } else {
        accessManager->deleteFilelet(fileletId);
    }
}

// Tries the container lock without waiting. Null means another holder has it; the lock lasts as
// long as the returned guard is kept.
std::shared_ptr<GuardTryLock> LocalStoragePartitionManager::Impl::acquireContainerLock(
    int64_t containerId) {
    auto guard =
        std::make_shared<GuardTryLock>(containerLocks.getLock(getContainerIdKey(containerId)));
    return guard->isLocked() ? guard : nullptr;
}

int32_t LocalStoragePartitionManager::Impl::deallocateContainerSlot(int64_t containerId,
                                                                    int32_t slot) {
    return deallocateContainerSlots(containerId, {slot});
}

// Frees slots of a container whose lock the caller holds. A slot whose bit is not set changes
// nothing; a slot whose hole cannot be punched stays allocated. The record is rewritten (or, with
// no slot left, removed before the file) and only then are the counters lowered, so a failure
// leaves the counters equal to the record.
int32_t LocalStoragePartitionManager::Impl::deallocateContainerSlots(
    int64_t containerId, const std::vector<int32_t>& slots) {
    StringPtr key = getContainerIdKey(containerId);
    StringPtr value;
    // A missing or unparsable record returns 0, so the slots are treated as already gone.
    if (indexDb->get(key, value) != 0 || !value) {
        KLOG(ERROR) << logPrefix << "Failed to find entry for container " << containerId;
        return 0;
    }
    auto info = BlockletContainerInfoProto::fromData(value);
    const int type = info ? typeIndexOf(info->getContainerType()) : -1;
    if (type < 0) {
        KLOG(ERROR) << logPrefix << "Failed to parse entry for container " << containerId;
        return 0;
    }
    const int64_t slotSize = slotSizeOf(type);
    uint64_t bits = info->getSlots();
    StringPtr path = getFullPath(containerId);
    struct stat st;
    // A container record can outlive its file. Then no holes are punched and only the bits are
    // cleared.
    const bool fileExists = ::lstat(path->c_str(), &st) == 0;
    BlockletContainer container(path, slotSize);
    if (fileExists && container.open(true) != 0) {
        KLOG(ERROR) << logPrefix << "Failed to open container " << containerId;
        return -1;
    }
    int64_t freed = 0;
    for (int32_t slot : slots) {
        // Slots index the 64-bit bitmap modulo 64; slot 5 gives bit 0b100000.
        const uint64_t bit = uint64_t{1} << (static_cast<uint32_t>(slot) % 64);
        if ((bits & bit) == 0) {
            continue;
        }
        // A failed hole punch leaves the bit set, so the record keeps counting that slot's space.
        if (fileExists && container.deallocate(static_cast<int64_t>(slot) * slotSize,
                                               static_cast<int32_t>(slotSize)) != 0) {
            continue;
        }
        bits &= ~bit;
        ++freed;
    }
    if (fileExists) {
        container.close();
    }
    if (freed == 0) {
        return 0;
    }
    // Example: bits 0b101 with slot 0 freed leave 0b100, and the record is rewritten. Freeing slot
    // 2 next leaves 0, and the record is removed before the file.
    if (bits != 0) {
        info->setSlots(bits);
        if (!indexDb->put(key, S(*info->encode()))) {
            return -1;
        }
    } else {
        if (!indexDb->rmkey(key)) {
            return -1;
        }
        ::unlink(path->c_str());
    }
    slotStatistics->add(type, -freed);
    return 0;
}
