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
};

// The file of a cache-on-read writer.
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

// One blocklet (or blocklet prefix) handed to the cache.
struct CacheWriteRequest {
    StringPtr blockletId;
    int64_t length = 0;
    std::shared_ptr<BlockletBuffer> buffer;
    int64_t offset = 0;
    bool lastPiece = true;
};

class BlockletCacheReader {
  public:
    virtual ~BlockletCacheReader() = default;
    // 0 when `buffer` received `length` bytes of the cached blocklet at `offset`.
    virtual int read(int32_t index, const StringPtr& blockletId, int64_t offset, int64_t length,
                     char* buffer) = 0;
    virtual int randomRead(int32_t index, const StringPtr& blockletId,
                           const BlockletLocationInfoPtr& location, int64_t offset, int64_t length,
                           char* buffer) = 0;
    virtual void updateLocationInfo(const BlockletLocationListPtr& locations,
                                    int64_t startBlocklet) = 0;
    virtual void close() = 0;
};

class OnReadCacheWriter {
  public:
    virtual ~OnReadCacheWriter() = default;
    // 0 when the blocklet data went into the cache.
    virtual int32_t write(const std::shared_ptr<CacheWriteRequest>& request) = 0;
    // Asks the cache to load blocklet `index` of the file in the background.
    virtual void dynamicCache(int64_t index) = 0;
    virtual void close() = 0;
    virtual void cleanUp() = 0;
};
