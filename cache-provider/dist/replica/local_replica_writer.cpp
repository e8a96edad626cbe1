/*
 * Writes blocklet pieces into a local container file and falls back to a temporary directory when
 * no container writer can be opened. It tracks the blocklet being written as a
 * LocalBlockletReplica. Full containers are closed during write(), but their register calls are
 * only queued in _registerCalls. close() finishes the open container, executes every queued call
 * in order, then reports through blockletReportToNss. write() and close() share _offset,
 * _containerWriter, _containerPath and _registerCall with the base class.
 */
#include "cache-provider/dist/replica/local_replica_writer.h"

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_cache_io.h"
#include "client/blocklet_writer.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

LocalReplicaWriter::LocalReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                                       std::shared_ptr<WriteCacheContext> context,
                                       StringPtr nodeAddress, ReplicaWriterWaits waits)
    : AbstractLocalReplicaWriter(std::move(connector), std::move(context), std::move(nodeAddress),
                                 waits) {}

int LocalReplicaWriter::init() {
    _closed = false;
    KLOG(INFO) << "Local replica writer initialized for " << fileText();
    return 0;
}

// Opens a container in one of _tempDirs, records its path in _created and resets the offset, so
// the new file is written from its start.
int LocalReplicaWriter::initTempWriter() {
    if (openInTempDirs(_tempDirs, _blockletId, _containerWriter, _containerPath) != 0) {
        KLOG(WARNING) << "Failed to open any temp file for " << fileText();
        return -1;
    }
    _created.push_back(*_containerPath);
    // Failing to share the file with the storage service is only logged; the write goes on.
    if (!shareContainerWithStorageService(*_containerPath)) {
        KLOG(WARNING) << "Failed to set the mode of local container file " << *_containerPath;
    }
    KVLOG(99) << "Start to write local temp file " << *_containerPath;
    _offset = 0;
    return 0;
}

// Moves the pending _registerCall, if any, into the queue that close executes. Resetting it keeps
// one container from being queued twice.
void LocalReplicaWriter::queueContainer() {
    KVLOG(99) << "Start to register container";
    if (!_registerCall) return;
    _registerCalls->push_back(_registerCall);
    _registerCall.reset();
}

int LocalReplicaWriter::write(std::shared_ptr<CacheWriteRequest> request) {
    if (_closed || _failed || closeDone_ || !request) {
        KLOG(WARNING) << "Writer has been closed or failed";
        return -1;
    }
    if (!pieceFitsSlot(request)) return -1;
    _blockletId = request->blockletId;
    const int64_t n = request->length;
    KVLOG(99) << "Start write local replica " << dist_replica::orNull(_blockletId)
              << ", current offset in container " << _offset;
    // The temp writer is tried only when initContainerWriter fails. If both fail, any partly set
    // writer is cleared and the writer fails.
    if (!_containerWriter && initContainerWriter() != 0 && initTempWriter() != 0) {
        _containerWriter.reset();
        _failed = true;
        return -1;
    }
    // A piece that would run past the container end fails the writer; pieces are never split
    // across containers.
    if (_offset + n > kContainerSize) {
        KLOG(ERROR) << "Buffer exceeds container size";
        _failed = true;
        return -1;
    }
    // A new LocalBlockletReplica starts at each slot boundary and records where this blocklet
    // begins in the container.
    if (_offset % kSlotSize == 0) {
        currentReplica_ = std::make_shared<LocalBlockletReplica>();
        currentReplica_->path = _containerPath;
        currentReplica_->offset = _offset;
        currentReplica_->blockletId = _blockletId;
    }
    if (writeContainer(request) != 0) return -1;
    _offset += n;
    const int64_t inSlot = _offset % kSlotSize;
    // length is the number of bytes written in the current slot. A slot that has just filled
    // exactly reports kSlotSize rather than 0.
    currentReplica_->length = inSlot == 0 ? kSlotSize : inSlot;
    // Register info is prepared only when the offset reaches a slot boundary.
    if (inSlot == 0) {
        // A full container's writer is closed before its register info is prepared; a close
        // failure blacklists the path and returns -1.
        if (_offset == kContainerSize) {
            KVLOG(99) << "Close " << *_containerPath;
            if (_containerWriter->close() != 0) {
                addBlacklistPath();
                KLOG(WARNING) << "Failed to close local part file";
                return -1;
            }
        }
        prepareRegisterInfo();
        _blockletId.reset();
        // Once its info is prepared, the full container is queued, its writer released and the
        // offset reset, so the next piece opens a new container.
        if (_offset == kContainerSize) {
            queueContainer();
            _containerWriter.reset();
            _offset = 0;
        }
    }
    KVLOG(99) << "Local replica writer writes " << n << " bytes to "
              << dist_replica::orNull(_containerPath) << " for blocklet "
              << dist_replica::orNull(request->blockletId);
    return 0;
}

int LocalReplicaWriter::close() {
    // closeDone_ makes a second call return 0 without registering or reporting again.
    if (_closed || closeDone_) return 0;
    closeDone_ = true;
    // A failed writer neither registers its containers nor reports.
    if (_failed) {
        KLOG(WARNING) << "Writer has already failed";
        return -1;
    }
    KVLOG(99) << "Start close local replica writer for " << fileText();
    if (_containerWriter) {
        if (_containerWriter->close() != 0) {
            addBlacklistPath();
            KLOG(WARNING) << "Failed to close local path " << dist_replica::orNull(_containerPath);
            return -1;
        }
        _containerWriter.reset();
        prepareRegisterInfo();
        queueContainer();
    }
    // Queued registrations run only here, one after another, and all of them run before the
    // report.
    for (const auto& call : *_registerCalls) call->execute();
    auto call = blockletReportToNss(false);
    // A null call counts as success; only a non-zero _errorCode fails close.
    if (call && call->_errorCode != 0) {
        KLOG(WARNING) << "Failed to report to blocklet location for "
                      << dist_replica::orNull(_inodeInfo ? _inodeInfo->fileId : nullptr);
        return -1;
    }
    return 0;
}

// Delegates to fetchReplica with the replica started at the last slot boundary and
// lastFetchedReplica_.
std::shared_ptr<LocalBlockletReplica> LocalReplicaWriter::getLocalBlockletReplica() {
    return fetchReplica(currentReplica_, lastFetchedReplica_);
}
