/*
 * Writes blocklet pieces into local temporary files, one file per blocklet, and hands out the
 * replica record of the file being written. init must come before write, because closed_ starts
 * true. write opens a file through openInTempDirs on a blocklet's first piece, writes each piece
 * at offset_, and closes the file once it reaches kBlockletSize. Any refused or failed write sets
 * failed_; after that, write and close return -1. Every path opened is kept in tempFiles_ until
 * cleanUp deletes them all.
 */
#include "cache-provider/dist/replica/temp_replica_writer.h"

#include "cache-provider/dist/replica/abstract_local_replica_writer.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "client/blocklet_writer.h"
#include "common/file_util.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

TempReplicaWriter::TempReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                                     std::shared_ptr<WriteCacheContext> context)
    : connector_(std::move(connector)), context_(std::move(context)) {
    if (context_) {
        inode_ = context_->inode;
        tempDirs_ = context_->tempDataDirs;
    }
}

// cleanUp runs at most once, so this does nothing if cleanUp was already called.
TempReplicaWriter::~TempReplicaWriter() { cleanUp(); }

std::string TempReplicaWriter::fileText() const {
    if (!inode_) return "<null>";
    return "file " + std::string(dist_replica::orNull(inode_->fileName)) + " id " +
           dist_replica::orNull(inode_->fileId);
}

int TempReplicaWriter::init() {
    closed_ = false;
    KLOG(INFO) << "Temp replica writer initialized for " << fileText();
    return 0;
}

int TempReplicaWriter::write(std::shared_ptr<CacheWriteRequest> request) {
    if (closed_ || failed_ || cleaned_ || !request) {
        KLOG(WARNING) << "Writer has been closed or failed";
        return -1;
    }
    // A piece of another blocklet while one is unfinished would share its file: refused.
    if (file_ && blockletId_ && request->blockletId && *blockletId_ != *request->blockletId) {
        KLOG(WARNING) << "Refused piece of blocklet " << *request->blockletId
                      << " while blocklet " << *blockletId_ << " is unfinished";
        failed_ = true;
        return -1;
    }
    blockletId_ = request->blockletId;
    const int64_t n = request->length;
    KVLOG(99) << "Start write temp replica " << dist_replica::orNull(blockletId_)
              << ", current offset in container " << offset_;
    // A blocklet's first piece opens a new file. Its path goes into tempFiles_ at once, so cleanUp
    // removes the file even if this same piece then fails the size check.
    if (!file_) {
        if (openInTempDirs(tempDirs_, blockletId_, file_, path_) != 0) {
            KLOG(WARNING) << "Failed to open any temp file for " << fileText();
            failed_ = true;
            return -1;
        }
        KVLOG(99) << "Start to write local temp file " << *path_;
        offset_ = 0;
        tempFiles_.push_back(*path_);
        currentReplica_ = std::make_shared<LocalBlockletReplica>();
        currentReplica_->path = path_;
        currentReplica_->blockletId = blockletId_;
    }
    // A piece may not run past the blocklet end: with offset_ at 8388000, a piece of 1000 bytes
    // exceeds 8388608 and fails the writer.
    if (n < 0 || offset_ + n > kBlockletSize) {
        KLOG(ERROR) << "Buffer exceeds blocklet size";
        failed_ = true;
        return -1;
    }
    const auto* data = request->buffer ? request->buffer->data : nullptr;
    // A null buffer is accepted only for an empty piece.
    if ((!data && n > 0) || file_->write(data, offset_, static_cast<uint64_t>(n)) != 0) {
        KLOG(WARNING) << "Failed to write local path " << *path_;
        failed_ = true;
        return -1;
    }
    offset_ += n;
    currentReplica_->length = offset_;
    // A full blocklet closes its file and clears the id, so the next piece, of any blocklet, opens
    // a new file.
    if (offset_ == kBlockletSize) {
        KVLOG(99) << "Close " << *path_;
        if (file_->close() != 0) {
            KLOG(WARNING) << "Failed to close local part file";
            return -1;
        }
        file_.reset();
        offset_ = 0;
        blockletId_.reset();
        currentReplica_->writing = false;
    }
    KVLOG(99) << "Temp replica writer writes " << n << " bytes to " << *path_ << " for blocklet "
              << dist_replica::orNull(request->blockletId);
    return 0;
}

int TempReplicaWriter::close() {
    if (closed_) return 0;
    if (failed_) {
        KLOG(WARNING) << "Writer has already failed";
        return -1;
    }
    KVLOG(99) << "Start close temp replica writer for " << fileText();
    // An unfinished blocklet's file is closed but kept on disk, and close does not change the
    // replica record.
    if (!file_) return 0;
    if (file_->close() != 0) {
        KLOG(WARNING) << "Failed to close local path " << dist_replica::orNull(path_);
        return -1;
    }
    file_.reset();
    return 0;
}

void TempReplicaWriter::cleanUp() {
    if (cleaned_) return;
    // An open file is closed with deletion first; the loop then deletes every recorded path,
    // including files closed earlier.
    if (file_) {
        file_->closeDelete();
        file_.reset();
    }
    KVLOG(99) << "Clean up tmp replica files " << tempFiles_.size();
    for (const auto& f : tempFiles_) FileUtil::deleteFile(f.c_str());
    cleaned_ = true;
}

std::shared_ptr<LocalBlockletReplica> TempReplicaWriter::getLocalBlockletReplica() {
    return fetchReplica(currentReplica_, lastFetchedReplica_);
}
