/*
 * Serves single positional reads of a blocklet range, first from the local container named by the
 * location's slot and then from remote replica hosts. read() tries readContainer when the location
 * allows a short circuit and clears shortCircuit when that fails. It then walks the location's
 * hosts through a TransferTry, with one ClientRandomDownloadCall per host until one fills the
 * buffer. When no host succeeds, cachedRemote is cleared. These flags are written back into the
 * caller's location, so later reads through it skip paths that already failed; the reader itself
 * keeps no state between calls.
 */
#include "cache-provider/dist/replica/random_replica_reader.h"

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/replica/local_replica_reader.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_cache_io.h"
#include "client/blocklet_container.h"
#include "client/reading_slot.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/transfer_try.h"


RandomReplicaReader::RandomReplicaReader(std::shared_ptr<DistCacheConnector> connector,
                                         std::shared_ptr<ReadCacheContext> context,
                                         TransferWaits waits)
    : connector_(std::move(connector)),
      context_(std::move(context)),
      dataVerify_(context_ && context_->dataVerify),
      waits_(waits) {}

int RandomReplicaReader::readContainer(const StringPtr& blockletId, int64_t offset,
                                       int64_t length, char* buffer,
                                       const BlockletLocationInfoPtr& location) {
    // Without a slot there is no local container to read.
    if (!location->slot) return -1;
    const auto& slot = *location->slot;
    const StringPtr& path = slot.getPath();
    KestrunTime watch;
    // The container is opened and closed within this call, so no file stays open between reads.
    BlockletContainer container(path);
    if (!dist_replica::isReadableContainer(path) || container.open(false) != 0) {
        KLOG(WARNING) << "Failed to short-circuit random read blocklet " << dist_replica::orNull(blockletId)
                      << " because of fail to open file " << dist_replica::orNull(path);
        return -1;
    }
    // With verification on, the thumbnail is checked on every short-circuit read, since no
    // container is held from one read to the next.
    if (dataVerify_ && location->thumbnail && !location->thumbnail->empty()) {
        KVLOG(99) << "Check thumbnail for blocklet " << dist_replica::orNull(blockletId);
        if (container.checkThumbnail(location->thumbnail, slot.getOffset()) != 0) {
            KLOG(ERROR) << "Failed to short-circuit random read blocklet " << dist_replica::orNull(blockletId)
                        << " from file " << dist_replica::orNull(path) << " as data corrupted";
            container.close();
            return -1;
        }
    }
    // A range outside the slot would read another blocklet's bytes.
    const bool inside = offset >= 0 && length >= 0 && length <= INT32_MAX &&
                        offset <= slot.getSize() && length <= slot.getSize() - offset;
    const int rc = inside ? container.readBlocklet(buffer, slot.getOffset() + offset,
                                                   static_cast<int32_t>(length))
                          : -1;
    if (rc != 0) {
        KLOG(WARNING) << "Failed to short-circuit random read blocklet " << dist_replica::orNull(blockletId)
                      << " offset " << offset << " from container " << dist_replica::orNull(path)
                      << ", duration = " << watch.elapsed2();
    } else {
        // Counted as a local read; the time includes the open and any thumbnail check.
        countDistRead(connector_, true, length, watch.elapsedMicro());
        KVLOG(99) << "Successfully random read blocklet " << dist_replica::orNull(blockletId) << " offset "
                  << offset << " from container " << dist_replica::orNull(path) << ", length = " << length
                  << ", duration = " << watch.elapsed2();
    }
    // Closed whether the read succeeded or failed.
    container.close();
    return rc == 0 ? 0 : -1;
}

int RandomReplicaReader::read(int32_t, const StringPtr& blockletId,
                              const BlockletLocationInfoPtr& location, int64_t offset,
                              int64_t length, char* buffer) {
    if (!location) return -1;
    if (location->shortCircuit) {
        if (readContainer(blockletId, offset, length, buffer, location) == 0) return 0;
        // Clearing shortCircuit sends later reads through this location straight to remote hosts.
        location->shortCircuit = false;
    }
    // Without cachedRemote there is no remote copy to try, so the read fails.
    if (!location->cachedRemote) return -1;
    // A missing host list becomes an empty one, which the check below treats as no replicas.
    TransferTry rotation(location->locations ? location->locations
                                             : std::make_shared<StringPtrList>());
    if (rotation.getReplica() == 0) {
        KLOG(WARNING) << "Failed to find any replica for random read";
        location->cachedRemote = false;
        return -1;
    }
    const char* verify = dataVerify_ ? "true" : "false";
    // Each host the rotation yields gets a fresh call for exactly this offset and length, until a
    // call fills the buffer or the hosts run out.
    while (auto host = rotation.nextAddress()) {
        KestrunTime watch;
        auto call = std::make_shared<ClientRandomDownloadCall>(
            connector_, context_, blockletId, offset, length, host, dataVerify_, waits_);
        if (call->getBuffer(buffer) == 0) {
            // Counted as a remote read and timed over this host's attempt only.
            countDistRead(connector_, false, length, watch.elapsedMicro());
            KVLOG(99) << "Successfully random read blocklet " << dist_replica::orNull(blockletId) << " offset "
                      << offset << " from remote host " << *host << ", data verify " << verify
                      << ", duration = " << watch.elapsed2();
            return 0;
        }
        KLOG(WARNING) << "Failed to random read blocklet " << dist_replica::orNull(blockletId) << " offset "
                      << offset << " from remote host " << *host << ", data verify " << verify
                      << ", duration = " << watch.elapsed2();
    }
    // Every host failed, so later reads through this location skip the remote path.
    location->cachedRemote = false;
    return -1;
}
