/*
 * Serves reads of blocklets held in local containers. LocalBlockletCacheReader maps a read's
 * blocklet index into the location list set by updateLocationInfo. It pins each location with a
 * ReadLockGuard, which releases it through releaseLocalLocation when dropped, and hands the read
 * to CacheReaderOnRead. CacheReaderOnRead keeps one container open across reads; it reopens the
 * container, and checks the thumbnail when verification is on, only when the blocklet id changes.
 * Random reads go to LocalRandomReplicaReader instead, and a failed one releases its location at
 * once.
 */
#include "cache-provider/local/local_blocklet_cache_reader.h"

#include "cache-provider/local/local_blocklet_location_fetcher.h"
#include "cache-provider/local/local_random_replica_reader.h"
#include "cache-provider/local/local_storage_manager.h"
#include "client/blocklet_container.h"
#include "client/reading_slot.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

namespace {
const char* idText(const StringPtr& text) { return text ? text->c_str() : "<null>"; }

// Two null ids match and a null never matches a non-null id; otherwise the strings are compared.
bool sameId(const StringPtr& a, const StringPtr& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return *a == *b;
}
}  // namespace

// CacheReaderOnRead.

CacheReaderOnRead::CacheReaderOnRead(const std::shared_ptr<ReadCacheContext>& context)
    : dataVerify_(context && context->dataVerify) {}

// Forgets the last id and closes the container, so the next read reopens it and, with verification
// on, repeats the thumbnail check.
int CacheReaderOnRead::fail() {
    lastBlockletId_.reset();
    if (container_) {
        container_->close();
        container_.reset();
    }
    return -1;
}

int CacheReaderOnRead::read(const StringPtr& blockletId, const BlockletLocationInfoPtr& location,
                            int64_t offset, int64_t length, char* buffer) {
    KestrunTime watch;
    if (!location || !location->slot) {
        return fail();
    }
    const auto& slot = *location->slot;
    // The slot bounds the read, and a range outside it is refused before any file is touched.
    if (!rangeInsideSlot(slot, offset, length)) {
        KLOG(WARNING) << "Read of blocklet " << idText(blockletId) << " at " << offset << " length "
                      << length << " lies outside its " << slot.getSize() << " bytes";
        return fail();
    }
    // Container lookup and the thumbnail check run only when the id differs from the previous
    // read's; consecutive reads of one blocklet reuse both.
    if (!lastBlockletId_ || !sameId(blockletId, lastBlockletId_)) {
        // A null id is remembered as an empty string, so a following null id does not match it and
        // repeats the lookup.
        lastBlockletId_ = blockletId ? blockletId : std::make_shared<std::string>();
        const StringPtr& path = slot.getPath();
        // Blocklets in the same container share the open file; only a different path closes and
        // reopens it.
        if (!container_ || !container_->equals(path)) {
            if (container_) {
                container_->close();
            }
            container_ = std::make_shared<BlockletContainer>(path);
            KVLOG(99) << "Open container " << idText(path) << " for read";
            ++opens_;
            // A failed open leaves container_ null, which the check below turns into a failed
            // read.
            if (container_->open(false) != 0) {
                container_.reset();
            }
        }
        if (container_ && dataVerify_ && location->thumbnail && !location->thumbnail->empty()) {
            KVLOG(99) << "Check thumbnail for blocklet " << idText(blockletId);
            ++thumbnailChecks_;
            // The thumbnail is compared at the slot's start offset in the container.
            if (container_->checkThumbnail(location->thumbnail, slot.getOffset()) != 0) {
                KLOG(ERROR) << "Thumbnail check failed for blocklet " << idText(blockletId);
                return fail();
            }
        }
    }
    if (!container_) {
        KLOG(ERROR) << "Container is null for reading blocklet " << idText(blockletId);
        return fail();
    }
    // The offset within the blocklet is added to the slot's offset to address the container, and
    // the length is narrowed to 32 bits.
    const int rc =
        container_->readBlocklet(buffer, slot.getOffset() + offset, static_cast<int32_t>(length));
    if (rc == 0) {
        KLOG(INFO) << "Halvex blocklet reader read container file duration " << watch.elapsed2()
                   << ", path " << idText(slot.getPath()) << ", offset " << slot.getOffset()
                   << ", blockletId " << idText(blockletId) << ", offset in blocklet " << offset
                   << ", length " << length;
        return 0;
    }
    KLOG(WARNING) << "Halvex blocklet reader failed to read container file duration "
                  << watch.elapsed2() << ", path " << idText(slot.getPath()) << ", offset "
                  << slot.getOffset() << ", blockletId " << idText(blockletId)
                  << ", offset in blocklet " << offset << ", length " << length;
    // On a failed read the container is closed, but the container's own code is returned rather
    // than -1.
    fail();
    return rc;
}

void CacheReaderOnRead::close() {
    lastBlockletId_.reset();
    if (container_) {
        container_->close();
        container_.reset();
    }
}

// ReadLockGuard.

LocalBlockletCacheReader::ReadLockGuard::ReadLockGuard(std::shared_ptr<LocalStorageManager> manager,
                                                       BlockletLocationInfoPtr location)
    : manager_(std::move(manager)), location_(std::move(location)) {}

// Releases the location it pinned; a guard with no manager releases nothing.
LocalBlockletCacheReader::ReadLockGuard::~ReadLockGuard() {
    if (manager_) {
        releaseLocalLocation(*manager_, location_);
    }
}

// LocalBlockletCacheReader.

LocalBlockletCacheReader::LocalBlockletCacheReader(
    std::shared_ptr<LocalStorageManager> storageManager, std::shared_ptr<ReadCacheContext> context)
    : storageManager_(std::move(storageManager)),
      readContext_(std::move(context)),
      cacheReaderOnRead_(std::make_shared<CacheReaderOnRead>(readContext_)),
      randomReplicaReader_(
          std::make_shared<LocalRandomReplicaReader>(storageManager_, readContext_)) {}

// Closing here releases every location still pinned when the reader goes away.
LocalBlockletCacheReader::~LocalBlockletCacheReader() { close(); }

void LocalBlockletCacheReader::updateLocationInfo(const BlockletLocationListPtr& locations,
                                                  int64_t startBlocklet) {
    preReadLocations_ = locations;
    preReadStartIndex_ = startBlocklet;
}

int LocalBlockletCacheReader::read(int32_t index, const StringPtr& blockletId, int64_t offset,
                                   int64_t length, char* buffer) {
    auto run = preReadLocations_;
    // The index is relative to the start set by updateLocationInfo: start 10 and index 12 pick
    // entry 2. A negative start, an empty list or an out-of-range index finds nothing.
    const int64_t at = index - preReadStartIndex_;
    BlockletLocationInfoPtr location;
    if (run && !run->empty() && preReadStartIndex_ >= 0 && at >= 0 &&
        at < static_cast<int64_t>(run->size())) {
        location = (*run)[static_cast<size_t>(at)];
    }
    if (!location) {
        KLOG(WARNING) << "Failed to find location for " << idText(blockletId);
        return -1;
    }
    if (!location->shortCircuit || !location->slot) {
        // Not cached here, or its lock was released (a failed read, the fetcher's release).
        held_.erase(location.get());
        return -1;
    }
    // Each location is pinned once, keyed by its address, and later reads of it reuse the same
    // guard.
    if (held_.count(location.get()) == 0) {
        held_.emplace(location.get(), std::make_unique<ReadLockGuard>(storageManager_, location));
    }
    if (cacheReaderOnRead_->read(blockletId, location, offset, length, buffer) != 0) {
        // A failed read drops the guard, which releases the location's lock.
        held_.erase(location.get());
        return -1;
    }
    return 0;
}

int LocalBlockletCacheReader::randomRead(int32_t index, const StringPtr& blockletId,
                                         const BlockletLocationInfoPtr& location, int64_t offset,
                                         int64_t length, char* buffer) {
    if (!location || !location->slot) {
        return -1;
    }
    // Random reads take no guard; the location is released here only when the read fails.
    const int rc = randomReplicaReader_->read(index, blockletId, location, offset, length, buffer);
    if (rc != 0 && storageManager_) {
        releaseLocalLocation(*storageManager_, location);
    }
    return rc;
}

int LocalBlockletCacheReader::close() {
    // Clearing held_ releases every pinned location before both readers close.
    held_.clear();
    cacheReaderOnRead_->close();
    randomReplicaReader_->close();
    return 0;
}
