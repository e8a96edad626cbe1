#pragma once

// What a reader asks of a namespace's block cache while it reads one file: the read cache context
// that names the file to the cache, a reader of cached blocklets, and a cache-on-read writer that
// takes blocklets read from the backend. The cache connector makes them (CacheConnector); a
// connector that offers none returns null and the reader reads everything from the backend.

#include <cstdint>
#include <memory>
#include <vector>

#include "client/cache_connector.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class BlockletBuffer;
class InodeInfo;
class KestrunClient;
class LocalBlockletReplica;

// The file of a read as the cache sees it.
class ReadCacheContext {
  public:
    ReadCacheContext(std::shared_ptr<InodeInfo> inode, int nsMode,
                     kestrun::protocol::type::RequestHeaderProtoPtr header, bool flag,
                     int32_t bufferSize, std::shared_ptr<KestrunClient> client)
        : inode(std::move(inode)),
          nsMode(nsMode),
          requestHeader(std::move(header)),
          flag(flag),
          bufferSize(bufferSize),
          client(std::move(client)) {}

    std::shared_ptr<InodeInfo> inode;
    int nsMode = 0;
    kestrun::protocol::type::RequestHeaderProtoPtr requestHeader;
    bool flag = false;
    int32_t bufferSize = 0;
    std::shared_ptr<KestrunClient> client;
    // Compare each cached blocklet's first bytes with its stored thumbnail before reading it.
    bool dataVerify = false;
};

// The file of a cache writer (on read or on write).
class WriteCacheContext {
  public:
    std::shared_ptr<InodeInfo> inode;
    int nsMode = 0;
    kestrun::protocol::type::RequestHeaderProtoPtr requestHeader;
    std::shared_ptr<KestrunClient> client;
    int32_t kind = 1;
    bool memoryCache = false;
    StringPtrListPtr tempDataDirs;
    StringPtr backendPath;
};

// One blocklet (or a piece of one) handed to a cache writer.
struct CacheWriteRequest {
    StringPtr blockletId;  // the file id, "-" and the blocklet index
    int64_t length = 0;    // bytes in `buffer`
    std::shared_ptr<BlockletBuffer> buffer;
    int64_t offset = 0;     // where the piece starts within its blocklet
    bool lastPiece = true;  // the piece ends its blocklet
    // Set by the distributed on-read writer only: the blocklet was read from the backend and is
    // flushed into the cache (the transmit stream's read-flush byte).
    bool flushedOnRead = false;
};

// Reads the cached blocklets of one file. Results: 0 when `buffer` received `length` bytes of the
// blocklet at `offset`; -1 when the blocklet cannot be read from the cache, and the caller reads
// the backend.
class BlockletCacheReader {
  public:
    virtual ~BlockletCacheReader() = default;
    virtual int read(int32_t index, const StringPtr& blockletId, int64_t offset, int64_t length,
                     char* buffer) = 0;
    // The same for a positional read with a location the caller already holds.
    virtual int randomRead(int32_t index, const StringPtr& blockletId,
                           const BlockletLocationInfoPtr& location, int64_t offset, int64_t length,
                           char* buffer) = 0;
    // Closes the reader's streams and local files; 0 on success.
    virtual int close() = 0;
    // The locations of a run of blocklets from `startBlocklet` on, fetched ahead.
    virtual void updateLocationInfo(const BlockletLocationListPtr& locations,
                                    int64_t startBlocklet) = 0;
};

// Caches blocklets a reader fetched from the backend (cache on read).
class OnReadCacheWriter {
  public:
    // 0 when the blocklet data went into the cache.
    virtual int32_t write(const std::shared_ptr<CacheWriteRequest>& request) = 0;
    // Asks the cache to load the rest of the file, from blocklet `index` on, by itself.
    virtual int32_t dynamicCache(int32_t index) = 0;
    virtual int32_t close() = 0;
    // Discards what was written but not registered.
    virtual void cleanUp() = 0;
    virtual ~OnReadCacheWriter() = default;
};

// Caches the blocklets of a file while it is written (cache on write). The owner calls init once,
// write for the file's pieces in order, then close (or cleanUp to drop the cached copy); it never
// calls two operations at the same time.
class OnWriteCacheWriter {
  public:
    virtual ~OnWriteCacheWriter() = default;
    // Prepares the replica writers; 0 on success.
    virtual int32_t init() = 0;
    virtual int32_t write(const std::shared_ptr<CacheWriteRequest>& request) = 0;
    virtual int32_t close() = 0;
    virtual void cleanUp() = 0;
    // The blocklet replica written on this machine; null when there is none or when it has not
    // changed since the previous call.
    virtual std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() = 0;
};
