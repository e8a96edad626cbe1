#pragma once

// FakeCacheConnector: a block-cache connector for tests. It records the arguments of its
// management operations (getFileId, metaSync, atomicCache, sliceletCache, cache) and answers each
// from a script: per operation, a queue of outcomes consumed one per call, then a standing outcome
// (code 0 unless set otherwise). Every method may be called from any thread; the journal is read
// under the same lock.
//
// For readers it offers, once asked to (`placeBlocklets`, `offerOnReadWriter`): a location
// fetcher whose blocklets sit where the test placed them (one location object per blocklet,
// shared with the reader as a cache's fetcher does), a blocklet cache reader (CacheRead) and a
// cache-on-read writer (OnReadWrite), both scripted and recorded like the operations above, and
// slicelet reads (SliceletRead) served from the bytes given to `setContent`. For writers
// (`offerOnWriteWriter`) a cache-on-write writer whose local replicas are real files (see
// FakeOnWriteCacheWriter), scripted and recorded as OnWriteInit, OnWrite, OnWriteClose and
// OnWriteCleanUp. getFileId writes the id given to `assignFileId` into the file's record when its
// outcome is a success.
//
// FakeCacheConnectorPlugin makes one for each namespace connector that asks the registry for the
// type it is installed under; a test finds its connector through
// NamespaceConnector::getCacheConnector (see `of`).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/blocklet_cache_io.h"
#include "client/cache_connector.h"
#include "client/cache_connector_plugin.h"
#include "testing/fake_cache_connector/fake_read_side.h"

class NamespaceConnector;

namespace kestrun::testing {

enum class FakeCacheOp {
    GetFileId,
    MetaSync,
    AtomicCache,
    SliceletCache,
    Cache,
    SliceletRead,
    CacheRead,
    OnReadWrite,
    OnWriteInit,  // the cache-on-write writer's init (path, replica = policy, flag = ram cache)
    OnWrite,      // one piece written through it
    OnWriteClose,
    OnWriteCleanUp,
};
inline constexpr size_t kFakeCacheOpCount = 12;

// Where the fake's location fetcher says a blocklet is.
enum class FakeBlockletPlace {
    NotCached,     // a location with both flags clear
    ShortCircuit,  // readable from this host's disk
    CachedRemote,  // held by another cache node
    Null,          // no location at all
};

struct FakeCacheOutcome {
    int32_t code = 0;
    std::string message{};
    // Run before the answer (for example to block or to count); may be empty.
    std::function<void()> action{};
};

// One recorded call. Lists are kept as handed over, unless recording of entries is off.
struct FakeCacheCall {
    FakeCacheOp op = FakeCacheOp::Cache;
    std::string path;     // metaSync's path, atomicCache's request path, getFileId's file
    bool flag = false;    // metaSync's recursive, cache's loadMemory
    int32_t replica = 0;  // cache's replica count
    size_t entries = 0;   // list length of cache and sliceletCache
    std::vector<std::string> names;  // the listed entries' file names (when recorded)
    std::string headerUser;          // the user and namespace of the header handed over
    std::string headerNs;
    int32_t index = 0;       // the blocklet of a cache read
    std::string blockletId;  // the blocklet of a cache read or an on-read or on-write write
    int64_t offset = 0;      // the range of a slicelet read, cache read or write
    int64_t length = 0;
};

class FakeCacheConnector : public CacheConnector,
                           public std::enable_shared_from_this<FakeCacheConnector> {
  public:
    int init(std::shared_ptr<CacheConnectorOptions> options) override;
    // Null (the reader's dummy fetcher) until `cachedBlocklets` was called.
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext>) override;
    // Offered together with the location fetcher.
    std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        std::shared_ptr<ReadCacheContext>) override;
    // Null until `offerOnReadWriter(true)`.
    std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        std::shared_ptr<WriteCacheContext>) override;
    // Null until `offerOnWriteWriter(true)`; see FakeOnWriteCacheWriter.
    std::shared_ptr<OnWriteCacheWriter> createOnWriteCacheWriter(
        std::shared_ptr<WriteCacheContext> context) override;
    int sliceletRead(std::shared_ptr<InodeInfo> inode, int64_t offset, int64_t length,
                     char* buffer) override;
    // A read side of its own (see fake_read_side.h) answers the four above instead, when set.
    void setReadSide(std::shared_ptr<FakeReadSide> side);

    std::shared_ptr<HandleCtx> getFileId(
        std::shared_ptr<InodeInfo> inode,
        kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    std::shared_ptr<HandleCtx> metaSync(
        StringPtr path, bool recursive,
        kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    std::shared_ptr<HandleCtx> atomicCache(
        kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request) override;
    int32_t sliceletCache(CacheFileListPtr files,
                          kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    int32_t cache(CacheFileListPtr files, kestrun::protocol::type::RequestHeaderProtoPtr header,
                  bool loadMemory, int32_t replica) override;

    // Outcomes for the next calls of `op`, in order.
    void script(FakeCacheOp op, std::vector<FakeCacheOutcome> outcomes);
    // The outcome of every later call of `op` once its script is used up.
    void always(FakeCacheOp op, FakeCacheOutcome outcome);
    // Whether names of listed entries are recorded (on by default; off for large lists).
    void recordNames(bool on);
    // Readers get a location fetcher and a cache reader; blocklet i is cached (on this host)
    // when flags[i] is set, and not cached when it is clear or beyond the list.
    void cachedBlocklets(std::vector<bool> flags);
    // The same with a place per blocklet; blocklets beyond the list are not cached.
    void placeBlocklets(std::vector<FakeBlockletPlace> places);
    // Cache reads of these blocklets fail (-1) after scribbling over the caller's buffer, as a
    // read that broke off half-way may.
    void failCacheReadsOf(std::vector<int32_t> blocklets);
    // The id getFileId gives the files it succeeds for; none (the record is left alone) when
    // empty.
    void assignFileId(std::string id);
    // Whether readers get a cache-on-read writer.
    void offerOnReadWriter(bool on);
    // Whether writers get a cache-on-write writer.
    void offerOnWriteWriter(bool on);
    // The file's bytes, served by slicelet reads and successful cache reads.
    void setContent(std::string bytes);

    std::vector<FakeCacheCall> received() const;
    std::vector<FakeCacheCall> received(FakeCacheOp op) const;
    size_t count(FakeCacheOp op) const;
    void clear();

    std::shared_ptr<CacheConnectorOptions> options() const;

    // The fake of a namespace connector, or null when it has another (or no) cache connector.
    static std::shared_ptr<FakeCacheConnector> of(const NamespaceConnector& connector);

  private:
    FakeCacheOutcome next(FakeCacheOp op);
    bool failsRead(int32_t blocklet) const;
    // Copies `length` bytes of the content from `offset`; -1 when the range lies outside it.
    int copyContent(int64_t offset, int64_t length, char* buffer);
    FakeCacheCall listCall(FakeCacheOp op, const CacheFileListPtr& files,
                           const kestrun::protocol::type::RequestHeaderProtoPtr& header) const;
    void record(FakeCacheCall call);

    mutable std::mutex mutex;
    std::shared_ptr<CacheConnectorOptions> initOptions;
    std::deque<FakeCacheOutcome> scripts[kFakeCacheOpCount];
    FakeCacheOutcome standing[kFakeCacheOpCount];
    bool keepNames = true;
    bool offersLocations = false;
    std::vector<FakeBlockletPlace> places;
    std::vector<int32_t> failingReads;
    std::string fileIdToAssign;
    bool offersWriter = false;
    bool offersOnWriteWriter = false;
    std::string content;

    friend class FakeBlockletCacheReader;
    friend class FakeOnReadCacheWriter;
    friend class FakeOnWriteCacheWriter;
    std::vector<FakeCacheCall> journal;
    std::shared_ptr<FakeReadSide> readSide;
};

class FakeCacheConnectorPlugin : public CacheConnectorPlugin {
  public:
    std::shared_ptr<CacheConnector> factory(
        StringPtr typeName, std::shared_ptr<CacheConnectorOptions> options) override;

    // Registers the plug-in under `type` in the process's registry (once per name; a name
    // already taken keeps its plug-in).
    static void install(const std::string& type = "fake");
};

}  // namespace kestrun::testing
