/*
 * Keeps a table for one file with one location per 8 MiB blocklet, filled a 16-blocklet group at a
 * time under that group's lock the first time an index in it is requested. A location with a slot
 * came from the storage manager with a read lock and is marked short-circuit; a location without a
 * slot sends the reader to the backend. replace swaps entries atomically and releases the lock of
 * whatever it displaced, so re-preparation and release both free locks through one path. After
 * release sets released_, every getter returns backend locations or an empty list.
 */
#include "cache-provider/local/local_blocklet_location_fetcher.h"

#include "cache-provider/local/local_storage_manager.h"
#include "client/blocklet_cache_io.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

// The flag is cleared before the lock is released, so no holder of this shared location sees it as
// short-circuit once its slot may be evicted; a null location, or one without a slot, holds no
// lock and is skipped.
void releaseLocalLocation(LocalStorageManager& manager, const BlockletLocationInfoPtr& location) {
    if (!location || !location->slot) {
        return;
    }
    location->shortCircuit = false;
    manager.releaseReadLock(location->slot);
}

LocalBlockletLocationFetcher::LocalBlockletLocationFetcher(
    std::shared_ptr<LocalStorageManager> storageManager, std::shared_ptr<ReadCacheContext> context)
    : storageManager_(std::move(storageManager)), readContext_(std::move(context)) {
    inodeInfo_ = readContext_ ? readContext_->inode : nullptr;
    blobId_ = inodeInfo_ ? inodeInfo_->fileId : nullptr;
    fileSize_ = inodeInfo_ ? inodeInfo_->size : 0;
    dataVerify_ = readContext_ && readContext_->dataVerify;
    KVLOG(99) << "Initialize blocklet cache:  _blobId " << (blobId_ ? *blobId_ : "<null>")
              << " _nsName _default_local_ns _fileSize " << fileSize_;
    // Rounds up: a 20971520-byte file gives (20971520 + 8388607) / 8388608 = 3 blocklets, while an
    // empty or negative size gives none, so every index falls outside the file.
    blockletCount_ = fileSize_ <= 0 ? 0 : (fileSize_ + kBlockletSize - 1) / kBlockletSize;
    locations_.resize(static_cast<size_t>(blockletCount_));
}

LocalBlockletLocationFetcher::~LocalBlockletLocationFetcher() { release(); }

BlockletLocationInfoPtr LocalBlockletLocationFetcher::entry(int64_t index) const {
    // Atomic shared_ptr access lets getters read entries that another group's mock preparation or
    // the release may be replacing at the same time.
    return std::atomic_load(&locations_[static_cast<size_t>(index)]);
}

void LocalBlockletLocationFetcher::replace(int64_t index, BlockletLocationInfoPtr location) {
    auto old = std::atomic_exchange(&locations_[static_cast<size_t>(index)], std::move(location));
    if (old && storageManager_) {
        releaseLocalLocation(*storageManager_, old);
    }
}

std::shared_ptr<ExclusiveLock> LocalBlockletLocationFetcher::groupLock(int64_t group) {
    // The lock is looked up by the group number in decimal, so all calls for one group share one
    // lock.
    return lockManager_.getLock(std::make_shared<std::string>(std::to_string(group)));
}

void LocalBlockletLocationFetcher::updatePreReadBlocklets(int64_t group, bool readFromBackend) {
    const int64_t first = group * kGroupSize;
    const int64_t end = std::min(first + kGroupSize, blockletCount_);
    const bool uncompressed = inodeInfo_ && inodeInfo_->compressionType == 0;
    // With a non-zero nsMode, an uncompressed file and a backend read, every entry from the
    // group's first blocklet to the end of the file (not only this group) becomes a slotless
    // location, which releases any cached ones there. Otherwise only this group is looked up, e.g.
    // group 2 of a 40-blocklet file covers blocklets 32 to 39.
    if (readContext_ && readContext_->nsMode != 0 && uncompressed && readFromBackend) {
        mockQorLocations(first, blockletCount_);
    } else {
        prepareBlocklets(first, end);
    }
}

void LocalBlockletLocationFetcher::prepareBlocklets(int64_t first, int64_t end) {
    for (int64_t i = first; i < end; ++i) {
        auto id = KestrunUtil::getBlockletId(blobId_, static_cast<int32_t>(i));
        std::shared_ptr<ReadingSlot> slot;
        StringPtr thumbnail;
        if (storageManager_) {
            // With data verification the manager also fills in the thumbnail, which the location
            // carries for the reader's check.
            slot = dataVerify_ ? storageManager_->getBlockletIndexing(id, -1, thumbnail)
                               : storageManager_->getBlockletIndexing(id, -1);
        }
        auto location = std::make_shared<BlockletLocationInfo>();
        if (slot) {
            location->shortCircuit = true;
            location->slot = slot;
            location->thumbnail = dataVerify_ ? thumbnail : nullptr;
        }
        // Every index in the range gets a non-null location, cached or not, so the group is not
        // prepared again until release.
        replace(i, std::move(location));
    }
}

void LocalBlockletLocationFetcher::mockQorLocations(int64_t first, int64_t end) {
    KVLOG(99) << "Mock qor location " << first << " ~ " << end;
    for (int64_t i = first; i < end; ++i) {
        replace(i, std::make_shared<BlockletLocationInfo>());
    }
}

BlockletLocationInfoPtr LocalBlockletLocationFetcher::getBlockletLocation(int64_t index,
                                                                          bool readFromBackend) {
    if (index < 0 || index >= blockletCount_) {
        return std::make_shared<BlockletLocationInfo>();
    }
    const int64_t group = index / kGroupSize;
    // The group lock is taken before released_ is checked, so a release that starts later waits
    // for this preparation to finish and then clears what it made.
    GuardLock guard(groupLock(group));
    {
        std::lock_guard<std::mutex> lock(releaseMutex_);
        if (released_) {
            return std::make_shared<BlockletLocationInfo>();
        }
    }
    auto location = entry(index);
    if (!location) {
        updatePreReadBlocklets(group, readFromBackend);
        location = entry(index);
    }
    // The fallback keeps the result non-null should the entry still be empty.
    return location ? location : std::make_shared<BlockletLocationInfo>();
}

BlockletLocationListPtr LocalBlockletLocationFetcher::getPreReadBlockletLocations(
    int64_t index, bool readFromBackend) {
    auto result = std::make_shared<BlockletLocationList>();
    if (index < 0 || index >= blockletCount_) {
        return result;
    }
    const int64_t group = index / kGroupSize;
    GuardLock guard(groupLock(group));
    {
        std::lock_guard<std::mutex> lock(releaseMutex_);
        if (released_) {
            return result;
        }
    }
    KLOG(INFO) << "Get pre-read block location from blocklet " << index << "/ blocklet group "
               << group;
    // The list runs from index up to the first entry not yet prepared: with index 20 and only
    // group 1 prepared, it holds blocklets 20 to 31. On the mock path it reaches the end of the
    // file.
    if (!entry(index)) {
        updatePreReadBlocklets(group, readFromBackend);
    }
    for (int64_t i = index; i < blockletCount_; ++i) {
        auto location = entry(i);
        if (!location) {
            break;
        }
        // The list shares its location objects with the table, so a later replace or release also
        // clears their short-circuit flag in the caller's list.
        result->push_back(location);
        KVLOG(99) << "Fetch blocklet " << i << ", location ok";
    }
    KVLOG(99) << "Successfully fetch " << result->size() << " blocklets for pre-read from "
              << index;
    return result;
}

void LocalBlockletLocationFetcher::release() {
    {
        std::lock_guard<std::mutex> lock(releaseMutex_);
        // A second call, including the one from the destructor, returns here.
        if (released_) {
            return;
        }
        released_ = true;
    }
    // Each group's lock keeps a preparation of that group from racing the release.
    for (int64_t group = 0; group * kGroupSize < blockletCount_; ++group) {
        GuardLock guard(groupLock(group));
        const int64_t end = std::min((group + 1) * kGroupSize, blockletCount_);
        for (int64_t i = group * kGroupSize; i < end; ++i) {
            // Replacing with null releases each cached location's read lock and leaves the entry
            // empty.
            replace(i, nullptr);
        }
    }
}
