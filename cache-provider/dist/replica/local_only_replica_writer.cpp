/*
 * Writes a file's blocklets as the only replica on this node by appending each piece to a
 * container file at a running offset. A slot is finished at a slot boundary or at a blocklet's
 * last piece, and a container is closed and registered once its offset reaches kContainerSize.
 * write() keeps _offset, _blockletId and _containerWriter across calls. close() finishes and
 * registers the open container, then reports through blockletReportToNss. Calls go init, then
 * writes in order, then close; after a failure or a close, write returns -1.
 */
#include "cache-provider/dist/replica/local_only_replica_writer.h"

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_cache_io.h"
#include "client/blocklet_writer.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

LocalOnlyReplicaWriter::LocalOnlyReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                                               std::shared_ptr<WriteCacheContext> context,
                                               StringPtr nodeAddress, ReplicaWriterWaits waits)
    : AbstractLocalReplicaWriter(std::move(connector), std::move(context), std::move(nodeAddress),
                                 waits) {}

int LocalOnlyReplicaWriter::init() {
    _closed = false;
    return 0;
}

int LocalOnlyReplicaWriter::write(std::shared_ptr<CacheWriteRequest> request) {
    // Once the writer has failed or closed, every later write fails, so a container is never
    // extended after that.
    if (_closed || _failed || closeDone_ || !request) return -1;
    if (!pieceFitsSlot(request)) return -1;
    _blockletId = request->blockletId;
    KVLOG(99) << "Start write local replica " << dist_replica::orNull(_blockletId)
              << ", current offset in container " << _offset;
    // The container is opened lazily: on the first piece, and again after a full container was
    // closed and _containerWriter reset.
    if (!_containerWriter && initContainerWriter() != 0) {
        KLOG(WARNING) << "Failed to get local path for write "
                      << dist_replica::orNull(_containerPath);
        _failed = true;
        return -1;
    }
    const int64_t n = request->length;
    // A piece that would run past the container end fails the writer instead of being split across
    // two containers.
    if (_offset + n > kContainerSize) {
        KLOG(WARNING) << "Buffer exceeds container size";
        _failed = true;
        return -1;
    }
    if (writeContainer(request) != 0) return -1;
    _offset += n;
    // A slot ends when the offset hits a slot boundary or at the blocklet's last piece. Either way
    // its register info is prepared and _blockletId cleared, so the next piece starts a new
    // blocklet.
    if (_offset % kSlotSize == 0 || request->lastPiece) {
        prepareRegisterInfo();
        // A short last piece pads the offset up to the next slot boundary, so every blocklet
        // starts on a slot; an offset of 1.5 slots becomes 2 slots. The padding can bring the
        // offset to kContainerSize, which closes the container below.
        if (request->lastPiece && _offset % kSlotSize != 0) {
            _offset += kSlotSize - _offset % kSlotSize;
        }
        _blockletId.reset();
    }
    const StringPtr path = _containerPath;
    // A full container is closed and registered at once and the offset goes back to 0, so the next
    // piece opens a new container. A close failure blacklists the path and fails the writer.
    if (_offset == kContainerSize) {
        if (_containerWriter->close() != 0) {
            KLOG(WARNING) << "Failed to close local part file " << *_containerPath;
            addBlacklistPath();
            _failed = true;
            return -1;
        }
        registerContainer();
        _containerWriter.reset();
        _offset = 0;
    }
    KLOG(INFO) << "Local only replica writer writes " << n << " bytes to "
               << dist_replica::orNull(path) << " for blocklet "
               << dist_replica::orNull(request->blockletId);
    return 0;
}

int LocalOnlyReplicaWriter::close() {
    // closeDone_ makes a second call return 0 without registering or reporting again.
    if (_closed || closeDone_) return 0;
    closeDone_ = true;
    // After a failure the open container is neither closed nor registered, but the report below
    // still runs.
    if (_containerWriter && !_failed) {
        if (_containerWriter->close() != 0) {
            KLOG(WARNING) << "Failed to close local part file "
                          << dist_replica::orNull(_containerPath);
            addBlacklistPath();
            _failed = true;
            return -1;
        }
        _containerWriter.reset();
        prepareRegisterInfo();
        registerContainer();
    }
    // A null call counts as success; only a call with a non-zero _errorCode fails close.
    auto call = blockletReportToNss(false);
    if (call && call->_errorCode != 0) {
        KLOG(WARNING) << "Failed to report to blocklet location for "
                      << dist_replica::orNull(_inodeInfo ? _inodeInfo->fileId : nullptr);
        return -1;
    }
    return 0;
}
