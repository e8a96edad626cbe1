/*
 * Serves positional reads of blocklets from local container files. read() turns away locations
 * that are not served locally. readContainer() checks the range against the slot, opens the
 * container and, when verification is on, checks the thumbnail on the first read of each index; it
 * then copies the bytes and closes the file. A failure clears the location's shortCircuit flag, so
 * later read() calls for it return -1 without touching disk. The checked set is an array of atomic
 * words, built once in the constructor and only ever set with fetch_or.
 */
#include "cache-provider/local/local_random_replica_reader.h"

#include "client/blocklet_cache_io.h"
#include "client/blocklet_container.h"
#include "client/reading_slot.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

namespace {
// Lets log lines print a null id or path instead of dereferencing it.
const char* orNullText(const StringPtr& text) { return text ? text->c_str() : "<null>"; }
}  // namespace

bool rangeInsideSlot(const ReadingSlot& slot, int64_t offset, int64_t length) {
    // Compares length with the room left after offset instead of adding the two, so large values
    // cannot overflow. The INT32_MAX cap matches the int32_t length that readBlocklet takes. With
    // a 100-byte slot, offset 90 and length 10 pass, and length 11 fails.
    return offset >= 0 && length >= 0 && length <= INT32_MAX && offset <= slot.getSize() &&
           length <= slot.getSize() - offset;
}

LocalRandomReplicaReader::LocalRandomReplicaReader(std::shared_ptr<LocalStorageManager>,
                                                   std::shared_ptr<ReadCacheContext> context)
    : context_(std::move(context)) {
    dataVerify_ = context_ && context_->dataVerify;
    if (dataVerify_) {
        const int64_t size = context_->inode ? context_->inode->size : 0;
        // One bit per 2^23-byte piece of the file, rounded up: a size of 20,000,000 gives 2 full
        // pieces plus a remainder, so 3 bits in one 64-bit word.
        const int64_t n = size <= 0 ? 0 : (size >> 23) + ((size & 0x7fffff) != 0 ? 1 : 0);
        bitCount_ = static_cast<size_t>(n);
        const size_t words = (bitCount_ + 63) / 64;
        thumbnailChecked_ = std::make_unique<std::atomic<uint64_t>[]>(words);
        // Every word starts at zero, so no index counts as checked yet.
        for (size_t i = 0; i < words; ++i) {
            thumbnailChecked_[i].store(0);
        }
    }
}

bool LocalRandomReplicaReader::checked(int32_t index) const {
    // An index outside the file is checked every time and never recorded.
    if (index < 0 || static_cast<size_t>(index) >= bitCount_) {
        return false;
    }
    // Bit i lives in word i / 64 at position i % 64; index 70 is bit 6 of word 1.
    const auto i = static_cast<size_t>(index);
    return (thumbnailChecked_[i / 64].load() >> (i % 64)) & 1U;
}

void LocalRandomReplicaReader::markChecked(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= bitCount_) {
        return;
    }
    const auto i = static_cast<size_t>(index);
    thumbnailChecked_[i / 64].fetch_or(uint64_t{1} << (i % 64));
}

int LocalRandomReplicaReader::read(int32_t index, const StringPtr& blockletId,
                                   const BlockletLocationInfoPtr& location, int64_t offset,
                                   int64_t length, char* buffer) {
    if (!location || !location->shortCircuit || !location->slot) {
        return -1;
    }
    if (readContainer(index, blockletId, offset, length, buffer, location) != 0) {
        // Marks the location as unusable here, so the next read() for it fails at the first test.
        location->shortCircuit = false;
        return -1;
    }
    return 0;
}

int LocalRandomReplicaReader::readContainer(int32_t index, const StringPtr& blockletId,
                                            int64_t offset, int64_t length, char* buffer,
                                            const BlockletLocationInfoPtr& location) {
    KestrunTime watch;
    const auto& slot = *location->slot;
    const StringPtr& path = slot.getPath();
    if (!rangeInsideSlot(slot, offset, length)) {
        KLOG(WARNING) << "Failed to random read blocklet " << orNullText(blockletId) << " offset "
                      << offset << " length " << length << " outside its " << slot.getSize()
                      << " bytes";
        return -1;
    }
    BlockletContainer container(path);
    if (container.open(false) != 0) {
        KLOG(WARNING) << "Failed to random read blocklet " << orNullText(blockletId)
                      << " because of fail to open container " << orNullText(path);
        return -1;
    }
    if (dataVerify_ && !checked(index)) {
        // A blocklet without a thumbnail is still marked below, so this reader skips the check for
        // that index from then on.
        if (location->thumbnail && !location->thumbnail->empty()) {
            KVLOG(99) << "Check thumbnail for blocklet " << orNullText(blockletId);
            ++checks_;
            // The check gets the slot's start offset within the container, the same base the read
            // below adds to offset.
            if (container.checkThumbnail(location->thumbnail, slot.getOffset()) != 0) {
                KLOG(ERROR) << "Thumbnail check failed for blocklet " << orNullText(blockletId);
                container.close();
                return -1;
            }
        }
        markChecked(index);
    }
    const int rc =
        container.readBlocklet(buffer, slot.getOffset() + offset, static_cast<int32_t>(length));
    if (rc != 0) {
        KLOG(WARNING) << "Failed to random read blocklet " << orNullText(blockletId) << " offset "
                      << offset << " from container " << orNullText(path)
                      << ", duration = " << watch.elapsed2();
    } else {
        KLOG(INFO) << "Successfully random read blocklet " << orNullText(blockletId) << " offset "
                   << offset << " from container " << orNullText(path) << ", length = " << length
                   << ", duration = " << watch.elapsed2();
    }
    container.close();
    // Any non-zero status from readBlocklet becomes -1, matching the other failure returns.
    return rc == 0 ? 0 : -1;
}
