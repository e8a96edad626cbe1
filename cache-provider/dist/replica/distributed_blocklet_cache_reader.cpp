/*
 * Routes each sequential blocklet read first to this node's short circuit, then to the replica
 * nodes, and sends positional reads to a separate reader. The three sub-readers are built once in
 * the constructor and share the connector and context. updateLocationInfo installs the window of
 * locations that read looks up by index, so it must come before reads; close shuts all three.
 */
#include "cache-provider/dist/replica/distributed_blocklet_cache_reader.h"

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/replica/local_replica_reader.h"
#include "cache-provider/dist/replica/random_replica_reader.h"
#include "cache-provider/dist/replica/remote_replica_reader.h"

DistributedBlockletCacheReader::DistributedBlockletCacheReader(
    std::shared_ptr<DistCacheConnector> connector, std::shared_ptr<ReadCacheContext> context,
    TransferWaits waits)
    : connector_(std::move(connector)), context_(std::move(context)) {
    remote_ = std::make_shared<RemoteReplicaReader>(connector_, context_, waits);
    local_ = std::make_shared<LocalReplicaReader>(connector_, context_);
    random_ = std::make_shared<RandomReplicaReader>(connector_, context_, waits);
}

DistributedBlockletCacheReader::~DistributedBlockletCacheReader() = default;

int DistributedBlockletCacheReader::read(int32_t index, const StringPtr& blockletId,
                                         int64_t offset, int64_t length, char* buffer) {
    // A null location (the index lies outside the installed window) ends the read at once with -1.
    auto location = windowLocation(locations_, firstIndex_, index);
    if (!location) return -1;
    // A failed short-circuit read is not final: control falls through to the remote path when the
    // location also names replicas.
    if (location->shortCircuit &&
        local_->read(blockletId, location, offset, length, buffer) == 0) {
        return 0;
    }
    if (location->cachedRemote) {
        // Any nonzero remote result is turned into -1, so callers only ever see 0 or -1 here.
        return remote_->read(index, blockletId, offset, length, buffer) == 0 ? 0 : -1;
    }
    return -1;
}

int DistributedBlockletCacheReader::randomRead(int32_t index, const StringPtr& blockletId,
                                               const BlockletLocationInfoPtr& location,
                                               int64_t offset, int64_t length, char* buffer) {
    return random_->read(index, blockletId, location, offset, length, buffer);
}

int DistributedBlockletCacheReader::close() {
    remote_->close();
    local_->close();
    // Only the random reader's result is returned; the results of the other two closes are
    // dropped.
    return random_->close();
}

void DistributedBlockletCacheReader::updateLocationInfo(const BlockletLocationListPtr& locations,
                                                        int64_t startBlocklet) {
    locations_ = locations;
    firstIndex_ = startBlocklet;
    // Only the remote reader keeps the window; the local reader is handed each location per call
    // instead.
    remote_->updateLocationInfo(locations, startBlocklet);
}
