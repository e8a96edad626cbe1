/*
 * Stores the pieces of blocklets a reader fetched. The first write opens a container. Each piece
 * is checked against the container's end and the slot layout, where a repeated slot-starting piece
 * is allowed; it is then written at the offset, and the offset is advanced. A full slot or a
 * blocklet's last piece records its register info. At 128 MiB the container is closed and
 * registered and the offset is reset to 0, so the next write opens a new container; close
 * registers a partly filled one.
 */
#include "cache-provider/local/cache_writer_on_read.h"

#include "client/blocklet_writer.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

namespace {
const char* onReadText(const StringPtr& text) { return text ? text->c_str() : "<null>"; }
}  // namespace

CacheWriterOnRead::CacheWriterOnRead(std::shared_ptr<LocalStorageManager> storageManager,
                                     std::shared_ptr<WriteCacheContext> context)
    : AbstractLocalCacheWriter(std::move(storageManager), std::move(context)) {
    inodeInfo_ = context_ ? context_->inode : nullptr;
}

int CacheWriterOnRead::init() {
    closed_ = false;
    return 0;
}

int CacheWriterOnRead::write(std::shared_ptr<CacheWriteRequest> request) {
    if (closed_ || failed_ || !request) {
        return -1;
    }
    blockletId_ = request->blockletId;
    const int64_t n = request->length;
    KVLOG(99) << "Start write local replica " << onReadText(blockletId_)
              << ", current offset in container " << offset_;
    if (!containerWriter_ && initContainerWriter() != 0) {
        KLOG(WARNING) << "Failed to get local path for write " << onReadText(containerPath_);
        failWriter();
        return -1;
    }
    if (offset_ + n > kContainerSize) {
        KLOG(WARNING) << "Buffer exceeds container size";
        failWriter();
        return -1;
    }
    if (!pieceFits(*request, true)) {
        failWriter();
        return -1;
    }
    if (writeContainer(request) != 0) {
        return -1;
    }
    offset_ += n;
    if (offset_ % kSlotSize == 0 || request->lastPiece) {
        prepareRegisterInfo();
        // A last piece that ends mid-slot leaves the rest of the slot empty: a 3 MiB blocklet
        // starting at 8 MiB ends at 11 MiB, and the offset moves to 16 MiB, where the next
        // blocklet must start.
        if (request->lastPiece && offset_ % kSlotSize != 0) {
            offset_ = (offset_ / kSlotSize + 1) * kSlotSize;
        }
    }
    if (offset_ == kContainerSize) {
        if (containerWriter_->close() != 0) {
            addBlacklistPath();
            KLOG(WARNING) << "Failed to close local part file " << onReadText(containerPath_);
            failWriter();
            return -1;
        }
        registerContainer();
        containerWriter_.reset();
        offset_ = 0;
    }
    KLOG(INFO) << "Local only replica writer writes " << n << " bytes to "
               << onReadText(containerPath_) << " for blocklet " << onReadText(request->blockletId);
    return 0;
}

int CacheWriterOnRead::close() {
    // There is nothing to register when no container is open, and a failed writer's container was
    // already deleted by failWriter.
    if (closed_ || !containerWriter_ || failed_) {
        return 0;
    }
    if (containerWriter_->close() != 0) {
        addBlacklistPath();
        failWriter();
        return 0;
    }
    containerWriter_.reset();
    prepareRegisterInfo();
    registerContainer();
    return 0;
}
