// The scripted cache connector and its plug-in.

#include "testing/fake_cache_connector/fake_cache_connector.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "backend/handle_ctx.h"
#include "client/blocklet_cache_io.h"
#include "client/namespace_connector.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "testing/fake_cache_connector/fake_on_write_writer.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

// Turns an op into the index used for both the scripts array and the standing array.
size_t slot(FakeCacheOp op) { return static_cast<size_t>(op); }

// Reads a null string as empty, so recorded calls never hold a null.
std::string textOr(const StringPtr& s) { return s ? *s : std::string(); }

// A null header leaves headerUser and headerNs at their defaults.
void headerNames(const pt::RequestHeaderProtoPtr& header, FakeCacheCall& call) {
    if (!header) return;
    call.headerUser = textOr(header->getUser());
    call.headerNs = textOr(header->getNsName());
}

// Wraps a scripted outcome's code and message as the handle context the connector methods return.
std::shared_ptr<HandleCtx> result(const FakeCacheOutcome& outcome) {
    return std::make_shared<HandleCtx>(outcome.code, outcome.message.c_str());
}

// Bytes per blocklet. The blocklet count is the file size divided by this, rounded up, and a cache
// read of blocklet i at offset o reads content at i × 8388608 + o.
constexpr int64_t kFakeBlockletBytes = 8388608;

// Locations of the blocklets from `start` to the end of the file, placed as scripted. Each
// blocklet has one location object, handed out again on every call.
class FakeLocationFetcher : public BlockletLocationFetcher {
  public:
    FakeLocationFetcher(std::vector<FakeBlockletPlace> places, int64_t blocklets)
        : places(std::move(places)), blocklets(blocklets) {}

    // An index outside places reads as NotCached, and a Null place returns no location. Any other
    // index gets one location, built on first request and stored in made, so later calls return
    // the same object. CachedRemote locations carry a single remote address.
    BlockletLocationInfoPtr getBlockletLocation(int64_t index, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        const auto place = index >= 0 && index < static_cast<int64_t>(places.size())
                               ? places[static_cast<size_t>(index)]
                               : FakeBlockletPlace::NotCached;
        if (place == FakeBlockletPlace::Null) return nullptr;
        auto& location = made[index];
        if (!location) {
            location = std::make_shared<BlockletLocationInfo>();
            location->shortCircuit = place == FakeBlockletPlace::ShortCircuit;
            location->cachedRemote = place == FakeBlockletPlace::CachedRemote;
            if (location->cachedRemote) {
                location->locations = std::make_shared<StringPtrList>(
                    StringPtrList{std::make_shared<std::string>("127.0.0.1:1#0")});
            }
        }
        return location;
    }
    // Covers indices from start, clamped to 0, up to the blocklet count. For example, start -3
    // with 3 blocklets gives indices 0, 1, 2, and a start at or past the count gives an empty
    // list. Entries for Null places are null.
    BlockletLocationListPtr getPreReadBlockletLocations(int64_t start, bool flag) override {
        auto list = std::make_shared<BlockletLocationList>();
        for (int64_t i = std::max<int64_t>(start, 0); i < blocklets; ++i) {
            list->push_back(getBlockletLocation(i, flag));
        }
        return list;
    }
    void release() override {}

  private:
    std::mutex mutex;
    std::vector<FakeBlockletPlace> places;
    int64_t blocklets;
    // Lazily built locations keyed by blocklet index; guarded by mutex.
    std::map<int64_t, BlockletLocationInfoPtr> made;
};

}  // namespace

// Reads of cached blocklets: recorded, answered from the script, filled from the content.
class FakeBlockletCacheReader : public BlockletCacheReader {
  public:
    explicit FakeBlockletCacheReader(std::shared_ptr<FakeCacheConnector> owner)
        : owner(std::move(owner)) {}

    // Records the call, takes the next scripted outcome and runs its action. A blocklet listed by
    // failCacheReadsOf then zeroes the buffer and returns -1, whatever the scripted code is.
    // Otherwise a nonzero code is returned as is, and a zero code copies from content: index 1 at
    // offset 10 reads from byte 8388618.
    int read(int32_t index, const StringPtr& blockletId, int64_t offset, int64_t length,
             char* buffer) override {
        FakeCacheCall call;
        call.op = FakeCacheOp::CacheRead;
        call.index = index;
        call.blockletId = textOr(blockletId);
        call.offset = offset;
        call.length = length;
        owner->record(std::move(call));
        auto outcome = owner->next(FakeCacheOp::CacheRead);
        if (outcome.action) outcome.action();
        if (owner->failsRead(index)) {
            if (length > 0) std::memset(buffer, 0, static_cast<size_t>(length));
            return -1;
        }
        if (outcome.code != 0) return outcome.code;
        return owner->copyContent(index * kFakeBlockletBytes + offset, length, buffer);
    }
    // Ignores the location and goes through read, so the call is journaled as CacheRead.
    int randomRead(int32_t index, const StringPtr& blockletId, const BlockletLocationInfoPtr&,
                   int64_t offset, int64_t length, char* buffer) override {
        return read(index, blockletId, offset, length, buffer);
    }
    void updateLocationInfo(const BlockletLocationListPtr&, int64_t) override {}
    int close() override { return 0; }

  private:
    std::shared_ptr<FakeCacheConnector> owner;
};

// Blocklets handed to the cache on read: recorded and answered from the script.
class FakeOnReadCacheWriter : public OnReadCacheWriter {
  public:
    explicit FakeOnReadCacheWriter(std::shared_ptr<FakeCacheConnector> owner)
        : owner(std::move(owner)) {}

    // A null request is still recorded, with an empty id and default offset and length.
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override {
        FakeCacheCall call;
        call.op = FakeCacheOp::OnReadWrite;
        if (request) {
            call.blockletId = textOr(request->blockletId);
            call.offset = request->offset;
            call.length = request->length;
        }
        owner->record(std::move(call));
        auto outcome = owner->next(FakeCacheOp::OnReadWrite);
        if (outcome.action) outcome.action();
        return outcome.code;
    }
    int32_t dynamicCache(int32_t) override { return 0; }
    int close() override { return 0; }
    void cleanUp() override {}

  private:
    std::shared_ptr<FakeCacheConnector> owner;
};

// Refuses a negative offset or length and any range that ends past the content. Writing it as
// length > size - offset avoids overflowing offset + length. With 10 bytes of content, offset 8
// and length 5 give -1, while offset 10 and length 0 give 0 and copy nothing.
int FakeCacheConnector::copyContent(int64_t offset, int64_t length, char* buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto size = static_cast<int64_t>(content.size());
    if (offset < 0 || length < 0 || offset > size || length > size - offset) return -1;
    if (length > 0) std::memcpy(buffer, content.data() + offset, static_cast<size_t>(length));
    return 0;
}

// A read side, when set, supplies the fetcher; otherwise there is no fetcher until blocklets have
// been placed. The count rounds up: size 8388609 gives 2 blocklets, and size 0 or a missing inode
// gives 0.
std::shared_ptr<BlockletLocationFetcher> FakeCacheConnector::createBlockletLocationFetcher(
    std::shared_ptr<ReadCacheContext> context) {
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t size = context && context->inode ? context->inode->size : 0;
    if (readSide) return readSide->fetcher(size);
    if (!offersLocations) return nullptr;
    const int64_t blocklets = size <= 0 ? 0 : (size + kFakeBlockletBytes - 1) / kFakeBlockletBytes;
    return std::make_shared<FakeLocationFetcher>(places, blocklets);
}

// The checks run under the lock, but the reader is built after it is released. shared_from_this
// needs the connector to be owned by a shared_ptr.
std::shared_ptr<BlockletCacheReader> FakeCacheConnector::createBlockletCacheReader(
    std::shared_ptr<ReadCacheContext>) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (readSide) return readSide->reader();
        if (!offersLocations) return nullptr;
    }
    return std::make_shared<FakeBlockletCacheReader>(shared_from_this());
}

// A read side takes priority over the offerOnReadWriter setting.
std::shared_ptr<OnReadCacheWriter> FakeCacheConnector::createOnReadCacheWriter(
    std::shared_ptr<WriteCacheContext>) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (readSide) return readSide->writer();
        if (!offersWriter) return nullptr;
    }
    return std::make_shared<FakeOnReadCacheWriter>(shared_from_this());
}

// A read side plays no part here; offerOnWriteWriter alone decides, and the writer keeps the
// context.
std::shared_ptr<OnWriteCacheWriter> FakeCacheConnector::createOnWriteCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!offersOnWriteWriter) return nullptr;
    }
    return std::make_shared<FakeOnWriteCacheWriter>(shared_from_this(), std::move(context));
}

// A nonzero scripted code is returned before any data is copied. Otherwise the read side serves
// the range, or else content does, at the plain offset with no blocklet stride.
int FakeCacheConnector::sliceletRead(std::shared_ptr<InodeInfo> inode, int64_t offset,
                                     int64_t length, char* buffer) {
    FakeCacheCall call;
    call.op = FakeCacheOp::SliceletRead;
    call.path = inode ? textOr(inode->fileName) : std::string();
    call.offset = offset;
    call.length = length;
    record(std::move(call));
    auto outcome = next(FakeCacheOp::SliceletRead);
    if (outcome.action) outcome.action();
    if (outcome.code != 0) return outcome.code;
    // The read side is copied out under the lock, so the read runs without the lock and a
    // concurrent setReadSide does not affect this call.
    std::shared_ptr<FakeReadSide> side;
    {
        std::lock_guard<std::mutex> lock(mutex);
        side = readSide;
    }
    if (side) return side->sliceletRead(offset, length, buffer);
    return copyContent(offset, length, buffer);
}

// true places a blocklet as ShortCircuit and false as NotCached; through placeBlocklets this also
// turns on offering locations.
void FakeCacheConnector::cachedBlocklets(std::vector<bool> flags) {
    std::vector<FakeBlockletPlace> placed;
    for (bool cached : flags) {
        placed.push_back(cached ? FakeBlockletPlace::ShortCircuit : FakeBlockletPlace::NotCached);
    }
    placeBlocklets(std::move(placed));
}

// Also sets offersLocations, which the fetcher and reader factories check.
void FakeCacheConnector::placeBlocklets(std::vector<FakeBlockletPlace> blocklets) {
    std::lock_guard<std::mutex> lock(mutex);
    offersLocations = true;
    places = std::move(blocklets);
}

// Replaces the list of failing blocklet indices rather than adding to it.
void FakeCacheConnector::failCacheReadsOf(std::vector<int32_t> blocklets) {
    std::lock_guard<std::mutex> lock(mutex);
    failingReads = std::move(blocklets);
}

bool FakeCacheConnector::failsRead(int32_t blocklet) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(failingReads.begin(), failingReads.end(), blocklet) != failingReads.end();
}

void FakeCacheConnector::assignFileId(std::string id) {
    std::lock_guard<std::mutex> lock(mutex);
    fileIdToAssign = std::move(id);
}

void FakeCacheConnector::offerOnReadWriter(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    offersWriter = on;
}

void FakeCacheConnector::offerOnWriteWriter(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    offersOnWriteWriter = on;
}

void FakeCacheConnector::setContent(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    content = std::move(bytes);
}

// Keeps the options for options() and always returns 0.
int FakeCacheConnector::init(std::shared_ptr<CacheConnectorOptions> options) {
    std::lock_guard<std::mutex> lock(mutex);
    initOptions = std::move(options);
    return 0;
}

// Scripted outcomes are used once each, first in first out. When the op's queue is empty, each
// call gets a copy of the standing outcome set by always.
FakeCacheOutcome FakeCacheConnector::next(FakeCacheOp op) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& queue = scripts[slot(op)];
    if (queue.empty()) return standing[slot(op)];
    FakeCacheOutcome outcome = std::move(queue.front());
    queue.pop_front();
    return outcome;
}

void FakeCacheConnector::record(FakeCacheCall call) {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back(std::move(call));
}

// Builds the call but does not record it. It always holds the entry count; names are added only
// when recordNames is on, with <invalid> for null entries or entries without an inode.
FakeCacheCall FakeCacheConnector::listCall(FakeCacheOp op, const CacheFileListPtr& files,
                                           const pt::RequestHeaderProtoPtr& header) const {
    FakeCacheCall call;
    call.op = op;
    call.entries = files ? files->size() : 0;
    headerNames(header, call);
    // keepNames is read under the lock, and the names are then gathered without it.
    bool names;
    {
        std::lock_guard<std::mutex> lock(mutex);
        names = keepNames;
    }
    if (names && files) {
        for (const auto& entry : *files) {
            auto inode = entry ? entry->getInode() : nullptr;
            call.names.push_back(inode ? textOr(inode->getFileName()) : std::string("<invalid>"));
        }
    }
    return call;
}

// The id from assignFileId is set on the inode only when the code is 0, the inode is non-null and
// the id is non-empty; otherwise the inode is left untouched.
std::shared_ptr<HandleCtx> FakeCacheConnector::getFileId(std::shared_ptr<InodeInfo> inode,
                                                         pt::RequestHeaderProtoPtr header) {
    FakeCacheCall call;
    call.op = FakeCacheOp::GetFileId;
    call.path = inode ? textOr(inode->fileName) : std::string();
    headerNames(header, call);
    record(std::move(call));
    auto outcome = next(FakeCacheOp::GetFileId);
    if (outcome.action) outcome.action();
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = fileIdToAssign;
    }
    if (outcome.code == 0 && inode && !id.empty())
        inode->fileId = std::make_shared<std::string>(id);
    return result(outcome);
}

std::shared_ptr<HandleCtx> FakeCacheConnector::metaSync(StringPtr path, bool recursive,
                                                        pt::RequestHeaderProtoPtr header) {
    FakeCacheCall call;
    call.op = FakeCacheOp::MetaSync;
    call.path = textOr(path);
    call.flag = recursive;
    headerNames(header, call);
    record(std::move(call));
    auto outcome = next(FakeCacheOp::MetaSync);
    if (outcome.action) outcome.action();
    return result(outcome);
}

std::shared_ptr<HandleCtx> FakeCacheConnector::atomicCache(
    pt::CltAtomicCacheRequestProtoPtr request) {
    FakeCacheCall call;
    call.op = FakeCacheOp::AtomicCache;
    // A null request is still recorded, with only the op set.
    if (request) {
        call.path = textOr(request->getPath());
        call.flag = request->getRecursive();
        call.replica = request->getReplica();
        headerNames(request->getRequestHeader(), call);
    }
    record(std::move(call));
    auto outcome = next(FakeCacheOp::AtomicCache);
    if (outcome.action) outcome.action();
    return result(outcome);
}

int32_t FakeCacheConnector::sliceletCache(CacheFileListPtr files,
                                          pt::RequestHeaderProtoPtr header) {
    record(listCall(FakeCacheOp::SliceletCache, files, header));
    auto outcome = next(FakeCacheOp::SliceletCache);
    if (outcome.action) outcome.action();
    return outcome.code;
}

// flag carries loadMemory and replica carries the replica count, in addition to the fields from
// listCall.
int32_t FakeCacheConnector::cache(CacheFileListPtr files, pt::RequestHeaderProtoPtr header,
                                  bool loadMemory, int32_t replica) {
    auto call = listCall(FakeCacheOp::Cache, files, header);
    call.flag = loadMemory;
    call.replica = replica;
    record(std::move(call));
    auto outcome = next(FakeCacheOp::Cache);
    if (outcome.action) outcome.action();
    return outcome.code;
}

// Appends behind any outcomes already queued for the op instead of replacing them.
void FakeCacheConnector::script(FakeCacheOp op, std::vector<FakeCacheOutcome> outcomes) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& outcome : outcomes) scripts[slot(op)].push_back(std::move(outcome));
}

// Replaces the fallback used once the op's queue is empty.
void FakeCacheConnector::always(FakeCacheOp op, FakeCacheOutcome outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    standing[slot(op)] = std::move(outcome);
}

void FakeCacheConnector::recordNames(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    keepNames = on;
}

// Returns a copy, so callers can inspect it while calls continue.
std::vector<FakeCacheCall> FakeCacheConnector::received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
}

std::vector<FakeCacheCall> FakeCacheConnector::received(FakeCacheOp op) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<FakeCacheCall> out;
    for (const auto& call : journal) {
        if (call.op == op) out.push_back(call);
    }
    return out;
}

// Copies the filtered journal only to take its size.
size_t FakeCacheConnector::count(FakeCacheOp op) const { return received(op).size(); }

// Clears only the journal; scripts, standing outcomes and settings stay.
void FakeCacheConnector::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    journal.clear();
}

void FakeCacheConnector::setReadSide(std::shared_ptr<FakeReadSide> side) {
    std::lock_guard<std::mutex> lock(mutex);
    readSide = std::move(side);
}

std::shared_ptr<CacheConnectorOptions> FakeCacheConnector::options() const {
    std::lock_guard<std::mutex> lock(mutex);
    return initOptions;
}

// Yields null when the namespace's cache connector is not a FakeCacheConnector.
std::shared_ptr<FakeCacheConnector> FakeCacheConnector::of(const NamespaceConnector& connector) {
    return std::dynamic_pointer_cast<FakeCacheConnector>(connector.getCacheConnector());
}

// The name argument is ignored, and init as written always returns 0, so a connector is always
// returned.
std::shared_ptr<CacheConnector> FakeCacheConnectorPlugin::factory(
    StringPtr, std::shared_ptr<CacheConnectorOptions> options) {
    auto connector = std::make_shared<FakeCacheConnector>();
    if (connector->init(std::move(options)) != 0) return nullptr;
    return connector;
}

// Adds a new plugin instance to the global registry under the given type name.
void FakeCacheConnectorPlugin::install(const std::string& type) {
    CacheConnectorPluginRegistry::instance().add(type.c_str(),
                                                 std::make_shared<FakeCacheConnectorPlugin>());
}

}  // namespace kestrun::testing
