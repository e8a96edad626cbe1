#pragma once

// HalvexReaderImpl: the common base of the mode readers. It binds a reader to one file's read
// context, finds the namespace's cache connector and the blocklet-location fetcher (a dummy one
// without a cache), prepares the cache locations of a run of blocklets, and serves a random read
// blocklet by blocklet from the cache where a blocklet is cached and from the backend otherwise
// (one backend request for the whole range when nothing of it is cached).
//
// A reader serves one file handle: one thread at a time; the base takes no lock of its own.

#include <cstdint>
#include <memory>

#include "backend/handle_ctx.h"
#include "client/blocklet_cache_io.h"
#include "client/cache_connector.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class BlockletReaderReadCall;
class InodeInfo;
class LibclientMain;
class LibclientReadContext;

// Counts one backend read of `bytes` in `us` microseconds in the runtime's metrics service and in
// the process-wide read metrics.
void recordBackendRead(const std::shared_ptr<LibclientMain>& main, int64_t bytes, int64_t us);

class HalvexReaderImpl {
  public:
    explicit HalvexReaderImpl(std::shared_ptr<LibclientMain> main);
    virtual ~HalvexReaderImpl();

    // 0 when bound; else the read context's own init result, the handle marked failed.
    virtual int init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle);
    virtual void close();
    // Serve one read call of the file and complete it; a mode reader overrides both. The base
    // serves none: it completes the call with 23000.
    virtual void randomRead(const std::shared_ptr<BlockletReaderReadCall>& call);
    virtual void read(const std::shared_ptr<BlockletReaderReadCall>& call);
    // Whether the reader fills a call's shared buffer itself (BlockletReaderReadCall::shared);
    // the others are handed memory that buffer owns.
    virtual bool sharesBlocks() const { return false; }
    // Hands the read-ahead tasks of a fresh location window to the mode reader; nothing here.
    virtual void submitQorTasks(int64_t startBlocklet, uint64_t offset, bool flag);

    // Code -1 and `message` into the handle (when there is one).
    static void setHandleCtx(const HandleCtxPtr& handle, const StringPtr& message);
    void prepareRead(int64_t startBlocklet, uint64_t offset, bool flag);
    BlockletLocationInfoPtr getBlockletLocation(int64_t index) const;
    bool hasCache(const BlockletLocationListPtr& locations) const;
    // 0 when the range was read into `buffer`; -1 with the failure's code and message copied into
    // the handle.
    int readRandom(const BlockletLocationListPtr& locations, int64_t offset, int64_t length,
                   char* buffer, const HandleCtxPtr& handle);
    HandleCtxPtr randomReadSingleBlocklet(char* buffer, int64_t index, int64_t offset,
                                          int64_t length, const BlockletLocationInfoPtr& location);
    HandleCtxPtr randomReadMultiBlocklets(char* buffer, int64_t offset, int64_t length,
                                          const BlockletLocationListPtr& locations);
    void releaseSlots();

    std::shared_ptr<LibclientMain> libclientMain;
    std::shared_ptr<InodeInfo> inode;
    StringPtr blobId;
    StringPtr fileName;
    int64_t blockletCount = 0;
    int64_t fileLength = 0;
    StringPtr namespaceName;
    std::shared_ptr<ReadCacheContext> readCacheContext;
    std::shared_ptr<BlockletCacheReader> cacheReader;
    std::shared_ptr<BlockletLocationFetcher> locationFetcher;
    std::shared_ptr<LibclientReadContext> readContext;
    BlockletLocationListPtr preparedLocations;
    int64_t firstPreparedBlocklet = -1;
    int32_t prefetchCount = 1;
    bool readFlag = true;
    kestrun::protocol::type::RequestHeaderProtoPtr requestHeader;
    // Kept for the mode readers.
    bool dataVerify = false;
    int64_t smallFileLength = 0;
    bool smallFile = false;
    StringPtr smallFileContent;
    bool flushLocal = false;
    std::shared_ptr<WriteCacheContext> writeCacheContext;
    std::shared_ptr<OnReadCacheWriter> onReadCacheWriter;
};
