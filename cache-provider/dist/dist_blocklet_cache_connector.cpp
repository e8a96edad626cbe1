/*
 * Implements the blocklet-mode connector by forwarding. Each factory builds a new reader, location
 * fetcher or writer around the shared DistCacheConnector and the caller's context. `cache` builds
 * a SyncBlockletCacheExecutor in its own stack frame and runs it to the end on the calling thread.
 * The three fields are set once by the constructor and only read afterwards, so no method takes a
 * lock.
 */
#include "cache-provider/dist/dist_blocklet_cache_connector.h"

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/distributed_blocklet_location_fetcher.h"
#include "cache-provider/dist/replica/distributed_blocklet_cache_reader.h"
#include "cache-provider/dist/replica/distributed_on_read_cache_writer.h"
#include "cache-provider/dist/replica/distributed_on_write_cache_writer.h"
#include "cache-provider/dist/sync_blocklet_cache_executor.h"

// All three arguments are moved in. The connector pointer stored here is the one every factory and
// every executor receives.
DistBlockletCacheConnector::DistBlockletCacheConnector(
    std::shared_ptr<DistCacheConnector> connector, std::shared_ptr<CacheConnectorOptions> options,
    CacheExecutorSettings settings)
    : connector(std::move(connector)), options(std::move(options)), settings(std::move(settings)) {}

std::shared_ptr<BlockletCacheReader> DistBlockletCacheConnector::createBlockletCacheReader(
    std::shared_ptr<ReadCacheContext> context) {
    return std::make_shared<DistributedBlockletCacheReader>(connector, std::move(context));
}

std::shared_ptr<BlockletLocationFetcher> DistBlockletCacheConnector::createBlockletLocationFetcher(
    std::shared_ptr<ReadCacheContext> context) {
    // Without a read context there is no file to fetch for; the reader then uses its dummy.
    if (!context) return nullptr;
    return std::make_shared<DistributedBlockletLocationFetcher>(connector, std::move(context));
}

std::shared_ptr<OnReadCacheWriter> DistBlockletCacheConnector::createOnReadCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    return std::make_shared<DistributedOnReadCacheWriter>(connector, std::move(context));
}

std::shared_ptr<OnWriteCacheWriter> DistBlockletCacheConnector::createOnWriteCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    return std::make_shared<DistributedOnWriteCacheWriter>(connector, std::move(context));
}

int32_t DistBlockletCacheConnector::cache(CacheFileListPtr files,
                                          kestrun::protocol::type::RequestHeaderProtoPtr header,
                                          bool loadMemory, int32_t replica) {
    // The files and header are moved into the executor, which is destroyed when this method
    // returns. The stored settings give the run its waits and clocks, and the result of execute is
    // returned unchanged.
    SyncBlockletCacheExecutor executor(connector, std::move(files), std::move(header), loadMemory,
                                       replica, nullptr, settings);
    return executor.execute();
}
