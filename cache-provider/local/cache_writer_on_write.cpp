/*
 * Writes a file's pieces in order into 8 MiB slots of 128 MiB containers. The first write opens a
 * container and does not blacklist on failure. Each slot start begins a fresh LocalBlockletReplica
 * that later pieces lengthen, and a full slot records its register info. At 128 MiB the container
 * is closed and registered and the offset is reset, so the next piece opens a new container; close
 * registers the last, possibly partial, one. getLocalBlockletReplica hands out the replica being
 * written only when it has changed.
 */
#include "cache-provider/local/cache_writer_on_write.h"

#include "client/blocklet_writer.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

namespace {
const char* onWriteText(const StringPtr& text) { return text ? text->c_str() : "<null>"; }

// Two null pointers count as equal; a null and a non-null pointer never do.
bool sameOrBothNull(const StringPtr& a, const StringPtr& b) {
    return (!a && !b) || (a && b && *a == *b);
}
}  // namespace

CacheWriterOnWrite::CacheWriterOnWrite(std::shared_ptr<LocalStorageManager> storageManager,
                                       std::shared_ptr<WriteCacheContext> context)
    : AbstractLocalCacheWriter(std::move(storageManager), std::move(context)) {
    inodeInfo_ = context_ ? context_->inode : nullptr;
}

int CacheWriterOnWrite::init() {
    closed_ = false;
    KLOG(INFO) << "Local replica writer initialized for " << printInode(inodeInfo_);
    return 0;
}

int CacheWriterOnWrite::write(std::shared_ptr<CacheWriteRequest> request) {
    if (closed_ || failed_ || !request) {
        KLOG(WARNING) << "Writer has been closed or failed";
        return -1;
    }
    blockletId_ = request->blockletId;
    const int64_t n = request->length;
    KVLOG(99) << "Start write local replica " << onWriteText(blockletId_)
              << ", current offset in container " << offset_;
    if (!containerWriter_) {
        // False skips the blacklisting, and since no container file exists to delete, only the
        // failed flag is set.
        if (initContainerWriter(false) != 0) {
            KLOG(WARNING) << "Failed to open any temp file for " << printInode(inodeInfo_);
            failed_ = true;
            return -1;
        }
        KVLOG(99) << "Start to write local temp file " << onWriteText(containerPath_);
    }
    if (offset_ + n > kContainerSize) {
        KLOG(ERROR) << "Buffer exceeds container size";
        failWriter();
        return -1;
    }
    if (!pieceFits(*request, false)) {
        failWriter();
        return -1;
    }
    if (offset_ % kSlotSize == 0) {
        auto replica = std::make_shared<LocalBlockletReplica>();
        replica->path = containerPath_;
        replica->offset = offset_;
        replica->length = 0;
        replica->blockletId = request->blockletId;
        replica->writing = true;
        currentReplica_ = replica;
    }
    if (writeContainer(request) != 0) {
        return -1;
    }
    offset_ += n;
    const int64_t within = offset_ % kSlotSize;
    // The replica's length is how far its slot is filled. With 4 MiB pieces it is 4 MiB after the
    // first; when the second fills the slot, within is 0 and the length is the whole 8 MiB.
    currentReplica_->length = within == 0 ? kSlotSize : within;
    if (within == 0) {
        if (offset_ == kContainerSize) {
            KVLOG(99) << "Close " << onWriteText(containerPath_);
            // The container is closed before the last slot's register info is taken and before
            // registration, so a close failure records nothing and failWriter deletes the file.
            if (containerWriter_->close() != 0) {
                addBlacklistPath();
                KLOG(WARNING) << "Failed to close local part file";
                failWriter();
                return -1;
            }
        }
        prepareRegisterInfo();
        if (offset_ == kContainerSize) {
            registerContainer();
            containerWriter_.reset();
            offset_ = 0;
        }
    }
    KLOG(INFO) << "Local replica writer writes " << n << " bytes to " << onWriteText(containerPath_)
               << " for blocklet " << onWriteText(request->blockletId);
    return 0;
}

int CacheWriterOnWrite::close() {
    if (closed_) {
        return 0;
    }
    if (failed_) {
        KLOG(WARNING) << "Writer has already failed";
        return -1;
    }
    KVLOG(99) << "Start close local replica writer for " << printInode(inodeInfo_);
    if (!containerWriter_) {
        return 0;
    }
    if (containerWriter_->close() != 0) {
        addBlacklistPath();
        KLOG(WARNING) << "Failed to close local path " << onWriteText(containerPath_);
        failWriter();
        return -1;
    }
    containerWriter_.reset();
    prepareRegisterInfo();
    registerContainer();
    return 0;
}

std::shared_ptr<LocalBlockletReplica> CacheWriterOnWrite::getLocalBlockletReplica() {
    if (!currentReplica_) {
        return nullptr;
    }
    if (lastFetchedReplica_ && lastFetchedReplica_->length == currentReplica_->length &&
        sameOrBothNull(lastFetchedReplica_->blockletId, currentReplica_->blockletId) &&
        sameOrBothNull(lastFetchedReplica_->path, currentReplica_->path) &&
        lastFetchedReplica_->offset == currentReplica_->offset) {
        KLOG(INFO) << "Local blocklet replica has not changed since last fetch";
        return nullptr;
    }
    // A copy is kept rather than the shared pointer, because later writes change currentReplica_'s
    // length in place; comparing against the pointer itself would always find it unchanged. The
    // caller receives the live object, which keeps growing.
    lastFetchedReplica_ = std::make_shared<LocalBlockletReplica>(*currentReplica_);
    return currentReplica_;
}
