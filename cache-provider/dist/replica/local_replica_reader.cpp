/*
 * Reads byte ranges of cached blocklets straight from container files on this node and counts each
 * success in the read metrics. read() compares the requested slot with the held slot_ and calls
 * switchSlot when they differ. switchSlot reopens the container only when the path changes and
 * checks the thumbnail when verification is on. read() then bounds-checks the range against the
 * slot and reads at the slot offset plus the range offset. Every failure path calls drop(), so the
 * next read starts with no slot and no container.
 */
#include "cache-provider/dist/replica/local_replica_reader.h"

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_cache_io.h"
#include "client/blocklet_container.h"
#include "client/client_metrics_service.h"
#include "client/client_metrics_system.h"
#include "client/reading_slot.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"


// Adds bytes and microseconds to both the connector's metrics service and the process-wide metrics
// system, on the local or remote counters as `local` selects. A sink that is absent is skipped.
void countDistRead(const std::shared_ptr<DistCacheConnector>& connector, bool local,
                   int64_t bytes, int64_t micros) {
    auto service = connector ? connector->getMetricsService() : nullptr;
    auto system = ClientMetricsSystem::getInstance();
    if (local) {
        if (service) service->addLocalRead(bytes, micros);
        if (system) system->addLocalRead(bytes, micros);
    } else {
        if (service) service->addRemoteRead(bytes, micros);
        if (system) system->addRemoteRead(bytes, micros);
    }
}

LocalReplicaReader::LocalReplicaReader(std::shared_ptr<DistCacheConnector> connector,
                                       const std::shared_ptr<ReadCacheContext>& context)
    : connector_(std::move(connector)), dataVerify_(context && context->dataVerify) {}

// Clears the slot, then closes and releases the container; it does nothing harmful when neither is
// held.
void LocalReplicaReader::drop() {
    slot_.reset();
    if (container_) {
        container_->close();
        container_.reset();
    }
}

void LocalReplicaReader::close() { drop(); }

int LocalReplicaReader::switchSlot(const StringPtr& blockletId,
                                   const BlockletLocationInfoPtr& location) {
    // slot_ is set before the open can fail; the caller drops both on failure, so a half-switched
    // state does not outlive the call.
    slot_ = location->slot;
    const StringPtr& path = slot_->getPath();
    // Slots in the same container share one open file. The container is reopened only when the
    // path differs, and that reopen is what opens() counts.
    if (!container_ || !container_->equals(path)) {
        if (container_) container_->close();
        container_ = std::make_shared<BlockletContainer>(path);
        KVLOG(99) << "Open container " << dist_replica::orNull(path) << " for read";
        // The path check runs before open touches the file; either one failing fails the switch.
        if (!dist_replica::isReadableContainer(path) || container_->open(false) != 0) {
            KLOG(WARNING) << "Failed to short-circuit read blocklet " << dist_replica::orNull(blockletId)
                          << " from file " << dist_replica::orNull(path) << " as failed to open file";
            return -1;
        }
        ++opens_;
    }
    // The thumbnail is checked once per slot switch, not on every read of the same slot. It is
    // skipped when the location has no thumbnail or an empty one.
    if (dataVerify_ && location->thumbnail && !location->thumbnail->empty()) {
        KVLOG(99) << "Check thumbnail for blocklet " << dist_replica::orNull(blockletId);
        if (container_->checkThumbnail(location->thumbnail, slot_->getOffset()) != 0) {
            KLOG(ERROR) << "Failed to short-circuit read blocklet " << dist_replica::orNull(blockletId)
                        << " from file " << dist_replica::orNull(path) << " as data corrupted";
            return -1;
        }
    }
    return 0;
}

int LocalReplicaReader::read(const StringPtr& blockletId, const BlockletLocationInfoPtr& location,
                             int64_t offset, int64_t length, char* buffer) {
    KestrunTime watch;
    // Without a location or a slot nothing can be read, and any held slot is dropped.
    if (!location || !location->slot) {
        drop();
        return -1;
    }
    // Further reads of the same slot reuse slot_ and container_ without reopening or checking
    // again.
    if (!slot_ || !slot_->equals(*location->slot)) {
        if (switchSlot(blockletId, location) != 0) {
            drop();
            return -1;
        }
    }
    // The range must lie inside the slot: a read past it would return another blocklet's bytes.
    const int64_t size = slot_->getSize();
    // The order keeps the subtraction safe from overflow: size - offset is formed only after
    // offset <= size holds. For size 100, offset 90 and length 20 the read fails because 20 > 10.
    // length is also held to INT32_MAX because readBlocklet takes an int32_t.
    if (offset < 0 || length < 0 || length > INT32_MAX || offset > size || length > size - offset) {
        KLOG(WARNING) << "Failed to short-circuit read blocklet " << dist_replica::orNull(blockletId)
                      << " from file " << dist_replica::orNull(slot_->getPath())
                      << " as failed to read offset in blocklet " << offset << ", length "
                      << length;
        drop();
        return -1;
    }
    // The position in the container file is the slot's start plus the offset inside the blocklet.
    const int rc = container_->readBlocklet(buffer, slot_->getOffset() + offset,
                                            static_cast<int32_t>(length));
    if (rc != 0) {
        KLOG(WARNING) << "Failed to short-circuit read blocklet " << dist_replica::orNull(blockletId)
                      << " from file " << dist_replica::orNull(slot_->getPath())
                      << " as failed to read offset in blocklet " << offset << ", length "
                      << length;
        drop();
        return -1;
    }
    // Only successful reads are counted, as local, and the time includes any slot switch since
    // read() began.
    countDistRead(connector_, true, length, watch.elapsedMicro());
    KVLOG(99) << "Successfully short-circuit read, duration " << watch.elapsed2() << ", path "
              << dist_replica::orNull(slot_->getPath()) << ", offset " << slot_->getOffset() << ", blockletId "
              << dist_replica::orNull(blockletId) << ", offset in blocklet " << offset << ", length " << length;
    return 0;
}
