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
#include <mutex>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class BlockletCacheReader;
class HandleCtx;
class ClientMetricsService;
class InodeInfo;
class OnReadCacheWriter;
class OnWriteCacheWriter;
class WriteCacheContext;
class MemoryBufferManager;
class ReadCacheContext;
class ReadingSlot;

using Int64ListPtr = std::shared_ptr<std::vector<int64_t>>;
using CacheFileListPtr =
    std::shared_ptr<std::vector<kestrun::protocol::type::FileletStatusProtoPtr>>;

// Where one blocklet can be read. A location fetcher makes one per blocklet and shares it with the
// reader; the fetcher may renew its slot in place, and a reader whose cache read failed clears
// both flags. A record with both flags clear (every field zero or null, as made) means: not
// cached, read the backend.
struct BlockletLocationInfo {
    // A read lock on a slot of this host's cache is held: the blocklet can be read from disk.
    bool shortCircuit = false;
    std::shared_ptr<ReadingSlot> slot;  // that slot and its lock
    StringPtr thumbnail;                // the blocklet's first bytes, when asked for
    bool cachedRemote = false;          // the blocklet is cached on other cache nodes
    // The number the namespace service reports with the blocklet's locations, handed on as is.
    int64_t nssValue = 0;
    // The other cache nodes holding the blocklet: "host:port", optionally "#" and the replica's
    // partition type.
    StringPtrListPtr locations;
    // How the cached blocklet is stored: 0 NONE, 1 ZSTD (the CompressionType values). A fetcher
    // that knows nothing of the blocklet leaves NONE.
    int32_t compression = 0;

    bool hasCache() const { return shortCircuit || cachedRemote; }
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
    // This host's storage service ("host:port"); empty when there is none. Several storage hosts
    // give a comma list.
    StringPtr stsRpcAddress = std::make_shared<std::string>();
    int32_t rpcTimeoutMs = 30;
    std::shared_ptr<MemoryBufferManager> bufferManager;
    std::shared_ptr<ClientMetricsService> metricsService;

    // The address of this host's storage service as a connector dials it: null when
    // stsRpcAddress is null or empty; of a comma list the first entry, with a warning.
    StringPtr localStorageAddress() const;
};

// The block cache of one namespace. Every operation may run on any thread, several at a time.
//
// The base is the refusing connector: each operation answers at once, without side effects and
// without touching the caller's buffers (-1, a null product, or a result with code -1 and a message
// naming the operation), except the node list, which the base keeps: `getNodes` hands out the list
// last given to `updateNodes` (null before any) and never waits for longer than a pointer copy.
// A connector overrides what it serves; `init` it must always give.
class CacheConnector {
  public:
    virtual ~CacheConnector() = default;
    // 0 when the connector can serve with these options; a plug-in drops a connector whose init
    // fails.
    virtual int init(std::shared_ptr<CacheConnectorOptions> options) = 0;
    virtual void start() {}
    virtual void stop() {}
    // Gives `inode` the id under which the cache knows the file (written into its `fileId`).
    virtual std::shared_ptr<HandleCtx> getFileId(
        std::shared_ptr<InodeInfo> inode, kestrun::protocol::type::RequestHeaderProtoPtr header);
    // The storage nodes the services announced last (never null when called by the timer).
    virtual void updateNodes(StringPtrListPtr nodes);
    // The list last handed to updateNodes; null before any.
    virtual StringPtrListPtr getNodes();
    // Synchronises the cache's metadata of `path` (below it when `recursive`) with the backend.
    // Blocks until the work has ended, as do atomicCache, sliceletCache and cache.
    virtual std::shared_ptr<HandleCtx> metaSync(
        StringPtr path, bool recursive, kestrun::protocol::type::RequestHeaderProtoPtr header);
    // Caches the path the request names, all or nothing.
    virtual std::shared_ptr<HandleCtx> atomicCache(
        kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request);
    // 0 when `buffer` received `length` bytes of the file at `offset` from the slicelet cache;
    // on -1 the caller reads the backend.
    virtual int32_t sliceletRead(std::shared_ptr<InodeInfo> inode, int64_t offset, int64_t length,
                                 char* buffer);
    // Caches a list of small files whole; 0 on success.
    virtual int32_t sliceletCache(CacheFileListPtr files,
                                  kestrun::protocol::type::RequestHeaderProtoPtr header);
    // The readers' cache side (client/blocklet_cache_io.h); null when the connector has none,
    // and the reader goes to the backend.
    virtual std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        std::shared_ptr<ReadCacheContext> context);
    // Caches a list of large files blocklet by blocklet with `replica` copies, into memory when
    // `loadMemory`; 0 on success.
    virtual int32_t cache(CacheFileListPtr files,
                          kestrun::protocol::type::RequestHeaderProtoPtr header, bool loadMemory,
                          int32_t replica);
    // A fetcher for one file's read; null when the connector cannot make one (the reader then
    // uses DummyBlockletLocationFetcher).
    virtual std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext> context);
    // Takes blocklets a reader fetched from the backend; null when the connector has none.
    virtual std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        std::shared_ptr<WriteCacheContext> context);
    // Caches the blocklets of a file while it is written; not yet initialised (the caller runs
    // its init). Null when the connector has none.
    virtual std::shared_ptr<OnWriteCacheWriter> createOnWriteCacheWriter(
        std::shared_ptr<WriteCacheContext> context);

  private:
    std::mutex nodesMutex;
    StringPtrListPtr nodes;
};
