#pragma once

// The block-cache side of a namespace connector, as the rest of the client sees it.
//
// CacheConnector is what a cache plug-in makes for one namespace connector: it is initialised
// with the connector's CacheConnectorOptions by its plug-in, started by the namespace connector,
// told the current storage-node list by the connector's timer, and asked by readers for a
// blocklet-location fetcher. BlockletLocationFetcher tells a reader where each blocklet of one
// file is cached; a location whose two cache flags are clear sends the reader to the backend.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class BlockletCacheReader;
class HandleCtx;
class ClientMetricsService;
class InodeInfo;
class OnReadCacheWriter;
class WriteCacheContext;
class MemoryBufferManager;
class ReadCacheContext;

using Int64ListPtr = std::shared_ptr<std::vector<int64_t>>;
using CacheFileListPtr =
    std::shared_ptr<std::vector<kestrun::protocol::type::FileletStatusProtoPtr>>;

// Where one blocklet is cached. Empty (both flags clear, no node) means "not cached".
struct BlockletLocationInfo {
    int64_t blockletIndex = 0;
    bool localCached = false;   // a replica in this host's cache
    bool remoteCached = false;  // a replica on another storage node
    StringPtr nodeAddress;
    StringPtr blockletId;
    // How the blocklet is stored in the backend: 0 NONE, 1 ZSTD (the CompressionType values).
    // A fetcher that knows nothing of the blocklet leaves NONE.
    int32_t compression = 0;

    bool hasCache() const { return localCached || remoteCached; }
};

using BlockletLocationInfoPtr = std::shared_ptr<BlockletLocationInfo>;
using BlockletLocationList = std::vector<BlockletLocationInfoPtr>;
using BlockletLocationListPtr = std::shared_ptr<BlockletLocationList>;

class BlockletLocationFetcher {
  public:
    virtual ~BlockletLocationFetcher() = default;
    // The location of one blocklet; never null.
    virtual BlockletLocationInfoPtr getBlockletLocation(int64_t blockletIndex, bool flag) = 0;
    // The locations from `startBlocklet` on, one per blocklet, in order; never null.
    virtual BlockletLocationListPtr getPreReadBlockletLocations(int64_t startBlocklet,
                                                                bool flag) = 0;
    // Ends whatever the fetcher holds (slots, read locks); may be called any number of times.
    virtual void release() = 0;
};

// The settings of one namespace's cache connector, filled by the namespace connector at its
// first start. The lists are the options' own shared lists.
class CacheConnectorOptions {
  public:
    bool isLocalCache = false;
    bool dataCacheEnabled = false;
    StringPtrListPtr dataDirs = std::make_shared<StringPtrList>();
    Int64ListPtr dataDirCapacities = std::make_shared<std::vector<int64_t>>();
    double lowWatermarkRatio = 0.6;
    double highWatermarkRatio = 0.8;
    StringPtr nsRpcAddress = std::make_shared<std::string>();
    StringPtr stsRpcAddress = std::make_shared<std::string>();
    int32_t rpcTimeoutMs = 30;
    std::shared_ptr<MemoryBufferManager> bufferManager;
    std::shared_ptr<ClientMetricsService> metricsService;
};

class CacheConnector {
  public:
    virtual ~CacheConnector() = default;
    // 0 when the connector can serve with these options.
    virtual int init(std::shared_ptr<CacheConnectorOptions> options) = 0;
    virtual void start() {}
    virtual void stop() {}
    // The storage nodes the services announced last (never null when called by the timer).
    virtual void updateNodes(StringPtrListPtr nodes) = 0;
    // A fetcher for one file's read; null when the connector cannot make one.
    virtual std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext> context) = 0;
    // The readers' cache side (client/blocklet_cache_io.h); a connector without one gives null,
    // and its slicelet reads fail, so the reader goes to the backend.
    virtual std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        std::shared_ptr<ReadCacheContext>) {
        return nullptr;
    }
    virtual std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        std::shared_ptr<WriteCacheContext>) {
        return nullptr;
    }
    // 0 when `buffer` received `length` bytes of the file at `offset` from the slicelet cache.
    virtual int sliceletRead(std::shared_ptr<InodeInfo>, int64_t, int64_t, char*) { return -1; }

    // The cache-management operations. Each blocks until its work has ended. The defaults refuse
    // at once, without side effects: -1, or a result with code -1 and a message naming the
    // operation, as a connector without cache nodes answers.
    //
    // Gives `inode` the id under which the cache knows the file (written into its `fileId`).
    virtual std::shared_ptr<HandleCtx> getFileId(
        std::shared_ptr<InodeInfo> inode, kestrun::protocol::type::RequestHeaderProtoPtr header);
    // Synchronises the cache's metadata of `path` (below it when `recursive`) with the backend.
    virtual std::shared_ptr<HandleCtx> metaSync(
        StringPtr path, bool recursive, kestrun::protocol::type::RequestHeaderProtoPtr header);
    // Caches the path the request names, all or nothing.
    virtual std::shared_ptr<HandleCtx> atomicCache(
        kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request);
    // Caches a list of small files whole; 0 on success.
    virtual int32_t sliceletCache(CacheFileListPtr files,
                                  kestrun::protocol::type::RequestHeaderProtoPtr header);
    // Caches a list of large files blocklet by blocklet with `replica` copies, into memory when
    // `loadMemory`; 0 on success.
    virtual int32_t cache(CacheFileListPtr files,
                          kestrun::protocol::type::RequestHeaderProtoPtr header, bool loadMemory,
                          int32_t replica);
};
