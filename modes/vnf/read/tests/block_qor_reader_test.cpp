// The block-mode prefetch reader under faults of the local Qor store (a download that does not
// answer, a 5xx, a truncated object, a frame without content size, no buffer quota), and the cache
// paths through a test cache connector: cached blocklets come from the cache, a failing cache read
// is served from the store, and blocklets fetched from the store go to the cache-on-read writer.

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <zstd.h>

#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "client/cache_connector_plugin.h"
#include "client/memory_buffer_manager.h"
#include "common/error_msg.h"
#include "common/tests/time_scale.h"
#include "modes/vnf/block_qor_download_task.h"
#include "modes/vnf/block_qor_reader.h"
#include "modes/vnf/read/tests/block_read_fixture.h"
#include "rpc/iobuf.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace {

using std::chrono::milliseconds;

// The block cache of the tests: blocklets by id, a switch that makes every cache read fail, and
// what the cache-on-read writer received.
struct BlockTestCacheState {
    // One mutex guards all of this state, because the fetcher, the cache reader and the writer are
    // called from the reader's threads.
    std::mutex mutex;
    std::map<std::string, std::string> cached;
    bool failReads = false;
    // Counts every cache read attempt, including the failed ones.
    int reads = 0;
    // Blocklet id → the bytes the cache-on-read writer received for it.
    std::map<std::string, std::string> written;
};

// A function-local static, so one state is shared by every test in the process; the cache
// fixture's constructor resets it.
BlockTestCacheState& blockTestCache() {
    static BlockTestCacheState state;
    return state;
}

class BlockTestFetcher : public BlockletLocationFetcher {
  public:
    explicit BlockTestFetcher(std::shared_ptr<ReadCacheContext> context)
        : context(std::move(context)) {}
    // One location object per blocklet, handed out again on every call, as the cache's fetchers
    // do: a reader that clears its flags is seen by every later lookup.
    BlockletLocationInfoPtr getBlockletLocation(int64_t index, bool) override {
        // operator[] inserts an empty entry on the first lookup of an index. The location is built
        // once, and later lookups return the same object.
        auto& location = locations[index];
        if (!location) {
            location = std::make_shared<BlockletLocationInfo>();
            location->compression = context->inode->compressionType;
            std::lock_guard<std::mutex> lock(blockTestCache().mutex);
            // shortCircuit reflects whether the blocklet was in the cache at its first lookup.
            // Later edits to cached do not reach an existing location.
            location->shortCircuit = blockTestCache().cached.count(id(index)) > 0;
        }
        return location;
    }
    BlockletLocationListPtr getPreReadBlockletLocations(int64_t start, bool flag) override {
        auto list = std::make_shared<BlockletLocationList>();
        // Ceiling of size over blocklet size, e.g. 2×8 MiB + 5000 bytes gives 3 blocklets. One
        // location is listed for each blocklet from start to the end.
        const int64_t count = (context->inode->size + kBlockletSize - 1) / kBlockletSize;
        for (int64_t i = start; i < count; ++i) list->push_back(getBlockletLocation(i, flag));
        return list;
    }
    void release() override {}
    // Builds "<fileId>-<index>", e.g. "96-1", the same form the tests use as keys in cached.
    std::string id(int64_t index) const {
        return *context->inode->fileId + "-" + std::to_string(index);
    }
    std::shared_ptr<ReadCacheContext> context;
    std::map<int64_t, BlockletLocationInfoPtr> locations;
};

class BlockTestCacheReader : public BlockletCacheReader {
  public:
    // Returns -1 when reads are switched to fail or the id is absent; otherwise copies length
    // bytes from offset of the cached blocklet.
    int read(int32_t, const StringPtr& id, int64_t offset, int64_t length, char* buffer) override {
        std::lock_guard<std::mutex> lock(blockTestCache().mutex);
        ++blockTestCache().reads;
        auto found = blockTestCache().cached.find(*id);
        if (blockTestCache().failReads || found == blockTestCache().cached.end()) return -1;
        std::memcpy(buffer, found->second.data() + offset, static_cast<size_t>(length));
        return 0;
    }
    // The location is ignored; random reads behave exactly like sequential cache reads.
    int randomRead(int32_t index, const StringPtr& id, const BlockletLocationInfoPtr&,
                   int64_t offset, int64_t length, char* buffer) override {
        return read(index, id, offset, length, buffer);
    }
    void updateLocationInfo(const BlockletLocationListPtr&, int64_t) override {}
    int close() override { return 0; }
};

class BlockTestOnReadWriter : public OnReadCacheWriter {
  public:
    // Copies the request's bytes under its blocklet id; a second write for the same id replaces
    // the first.
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override {
        std::lock_guard<std::mutex> lock(blockTestCache().mutex);
        blockTestCache().written[*request->blockletId] =
            std::string(reinterpret_cast<const char*>(request->buffer->data),
                        static_cast<size_t>(request->length));
        return 0;
    }
    int32_t dynamicCache(int32_t) override { return 0; }
    int close() override { return 0; }
    void cleanUp() override {}
};

class BlockTestCacheConnector : public FakeCacheConnector {
  public:
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext> context) override {
        return std::make_shared<BlockTestFetcher>(context);
    }
    std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        std::shared_ptr<ReadCacheContext>) override {
        return std::make_shared<BlockTestCacheReader>();
    }
    std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        std::shared_ptr<WriteCacheContext>) override {
        return std::make_shared<BlockTestOnReadWriter>();
    }
};

// Builds the test connector and passes it the options it is given.
class BlockTestCachePlugin : public CacheConnectorPlugin {
  public:
    std::shared_ptr<CacheConnector> factory(
        StringPtr, std::shared_ptr<CacheConnectorOptions> options) override {
        auto connector = std::make_shared<BlockTestCacheConnector>();
        connector->init(std::move(options));
        return connector;
    }
};

// Registers the plugin under "blocktest" (again on each call) and returns the config line that
// selects it as the data cache.
std::string blockCacheConfig() {
    CacheConnectorPluginRegistry::instance().add("blocktest",
                                                 std::make_shared<BlockTestCachePlugin>());
    return "client.data-cache.type = blocktest\n";
}

// Allocates tokens until used size reaches capacity, each asking for what is left, clamped to
// [4096, 1 GiB]. It stops early if an allocation returns null. The tokens are returned so the
// quota stays taken as long as the caller holds the vector.
std::vector<std::shared_ptr<BufferTokenRef>> blockQorFillQuota(
    const std::shared_ptr<MemoryBufferManager>& manager) {
    std::vector<std::shared_ptr<BufferTokenRef>> held;
    while (manager->getUsedSize() < manager->getCapacity()) {
        const int64_t left = manager->getCapacity() - manager->getUsedSize();
        auto token = manager->allocateBufferToken(
            static_cast<int32_t>(std::clamp<int64_t>(left, 4096, 1 << 30)), 0);
        if (!token) break;
        held.push_back(token);
    }
    return held;
}

class BlockQorReaderTest : public BlockReadTest {};

// Reader with 1 MiB chunks and one chunk of readahead, per the init arguments used in the window
// test.
TEST_F(BlockQorReaderTest, DownloadThatDoesNotAnswerIsReadDirectly) {
    const std::string source = blockSourceBytes(1048576);
    storeBlocklets("data/", "91", source, kBlockCompressionNone);
    auto info = inode("91", 1048576);
    auto ctx = context(info);
    ASSERT_EQ(ctx->init(), 0);
    BlockQorReader reader(ctx);
    ASSERT_EQ(reader.init(info, false, 1048576, 1, nullptr), 0);
    // A read waits at most 50 ms for its planned download before reading the chunk itself.
    reader.setTaskWaitLimit(milliseconds(50));
    // The download's GET is held; the read starts only once the store has taken it.
    const int delay = scaledMs(3000);
    rig.store->controls().Inject({"GET", "bkt", "data/91-0", "", 0, "", "", delay, 1});
    auto task = std::make_shared<ReadTask>();
    task->blockletId = ctx->getBlockletId(0);
    task->length = 1048576;
    // One task group holding one task for the whole 1 MiB blocklet starts the download that gets
    // held.
    reader.putTaskGroup(std::make_shared<ReadTaskList>(1, task));
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(scaledMs(10000));
    // Polls for up to a scaled 10 s until the store has consumed the fault, i.e. the held GET has
    // arrived.
    while (rig.store->controls().FaultsLeft() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_EQ(rig.store->controls().FaultsLeft(), 0);
    const auto start = std::chrono::steady_clock::now();
    IOBufPtr out;
    auto result = reader.read(0, 0, 1048576, out, kBlockCompressionNone);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(result->code, 0);
    EXPECT_TRUE(out->to_string() == source);
    // Finishing in less than the delay proves the read did not wait for the held download.
    EXPECT_LT(took, milliseconds(delay));
    // The waited-for download stays planned; the next read of its chunk waits for it again.
    EXPECT_EQ(reader.runningCount(), 1u);
    reader.close();
}

// File 92 is intact. Object 93-0 holds only 1000 of its 1 MiB. Object 94-0 is a zstd frame whose
// header omits the content size.
TEST_F(BlockQorReaderTest, StoreFaultsEndTheReadOnce) {
    const std::string source = blockSourceBytes(1048576);
    storeBlocklets("data/", "92", source, kBlockCompressionNone);
    putObject("data/93-0", source.substr(0, 1000));  // truncated
    std::string content(4096, 'c');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size()));
    ZSTD_freeCCtx(cctx);
    putObject("data/94-0", frame);  // a frame without content size

    struct Case {
        const char* name;
        std::string id;
        int64_t size;
        int32_t compression;
        int32_t retries;  // attempts of the store client
        int faults;       // 503 answers injected
        int32_t code;
    };
    // Worked cases. With 2 attempts, one 503 is retried away. With 1 attempt and 2 faults, the
    // sequential and random calls each consume one 503 and both fail with 503. So in every case
    // FaultsLeft ends at 0.
    const std::vector<Case> cases = {
        {"5xx then success", "92", 1048576, 0, 2, 1, 0},
        {"5xx without an attempt left", "92", 1048576, 0, 1, 2, 503},
        {"truncated object", "93", 1048576, 0, 1, 0, ErrorCode::kQorDownloadError},
        {"frame without content size", "94", 4096, 1, 1, 0, ErrorCode::kInternalServerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store client's own retry (one layer only) takes the 5xx.
        rig.main->getLibclientOptions()->set(&LibclientSettings::qorRetry, c.retries);
        // A fresh reader per case, so no state from an earlier case is reused.
        auto reader = openReader(inode(c.id, c.size, c.compression));
        if (c.faults > 0) {
            rig.store->controls().Inject(
                {"GET", "bkt", "data/" + c.id + "-0", "", 503, "SlowDown", "", 0, c.faults});
        }
        std::string out;
        auto o = call(*reader, false, 0, c.size, out);
        EXPECT_EQ(o.outcomes, 1);
        EXPECT_EQ(o.code, c.code) << o.message;
        if (c.code == 0) {
            EXPECT_TRUE(out == source);
        }
        // The random path answers the same.
        o = call(*reader, true, 0, c.size, out);
        EXPECT_EQ(o.outcomes, 1);
        EXPECT_EQ(o.code, c.code) << o.message;
        reader->close();
        // Every injected fault was consumed by the two calls of the case.
        EXPECT_EQ(rig.store->controls().FaultsLeft(), 0);
    }
}

// With no wait for quota and the quota filled, the download's buffer cannot be had. The read fails
// with the allocation message and no GET of the file is sent.
TEST_F(BlockQorReaderTest, DownloadWithoutQuotaFailsTheRead) {
    const std::string source = blockSourceBytes(1048576);
    storeBlocklets("data/", "95", source, kBlockCompressionNone);
    auto reader = std::make_shared<BlockCommonReader>(rig.root);
    reader->setQuotaWaitSeconds(0);
    auto handle = std::make_shared<HandleCtx>();
    ASSERT_EQ(reader->init(context(inode("95", 1048576)), handle), 0);
    // held keeps the tokens, and so the quota, until the end of the test.
    auto held = blockQorFillQuota(rig.main->getBufferManager());
    rig.store->controls().ClearJournal();
    std::string out;
    auto o = call(*reader, false, 0, 1048576, out);
    EXPECT_EQ(o.outcomes, 1);
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.message, "Failed to allocate memory buffer");
    EXPECT_EQ(gets("data/95-"), 0u);
    reader->close();
}

class BlockQorReaderCacheTest : public BlockReadTest {
  protected:
    // Resets the shared cache state, which otherwise carries over from earlier tests in the
    // process.
    BlockQorReaderCacheTest() : BlockReadTest(blockCacheConfig()) {
        auto& state = blockTestCache();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.cached.clear();
        state.written.clear();
        state.failReads = false;
        state.reads = 0;
    }

    // The cache-on-read writes happen off the reading thread, so this polls for up to a scaled 10
    // s. It locks only for each check and sleeps outside the lock.
    bool waitWritten(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(scaledMs(10000));
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(blockTestCache().mutex);
                if (blockTestCache().written.size() >= count) return true;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
};

TEST_F(BlockQorReaderCacheTest, CachedBlockletsComeFromTheCacheOthersAreCachedOnRead) {
    // Three blocklets; only the middle one, "96-1", is seeded in the cache.
    const int64_t size = 2 * kBlockletSize + 5000;
    const std::string source = blockSourceBytes(size);
    storeBlocklets("data/", "96", source, kBlockCompressionNone);
    {
        std::lock_guard<std::mutex> lock(blockTestCache().mutex);
        blockTestCache().cached["96-1"] = source.substr(kBlockletSize, kBlockletSize);
    }
    auto reader = openReader(inode("96", size));
    EXPECT_TRUE(reader->usesCache());
    EXPECT_TRUE(reader->cacheOnRead());
    rig.store->controls().ClearJournal();
    readSequentially(*reader, source, kDefaultReadBufferSize);
    // Blocklet 1 is served only by the cache (eight cache reads, no GET); blocklets 0 and 2 each
    // take one GET.
    EXPECT_EQ(blockTestCache().reads, 8);
    EXPECT_EQ(gets("data/96-1"), 0u);
    EXPECT_EQ(gets("data/96-0"), 1u);
    EXPECT_EQ(gets("data/96-2"), 1u);

    // The blocklets fetched from the store were handed to the cache, whole.
    ASSERT_TRUE(waitWritten(2));
    // The Qor reader holds a flush permit while cache-on-read is in use and gives it up on close.
    EXPECT_TRUE(reader->getQorReader()->holdsFlushPermit());
    reader->close();
    EXPECT_FALSE(reader->getQorReader()->holdsFlushPermit());
    std::lock_guard<std::mutex> lock(blockTestCache().mutex);
    ASSERT_EQ(blockTestCache().written.size(), 2u);
    EXPECT_TRUE(blockTestCache().written["96-0"] == source.substr(0, kBlockletSize));
    // The last blocklet is written as its 5000-byte tail, not padded to a full blocklet.
    EXPECT_TRUE(blockTestCache().written["96-2"] == source.substr(2 * kBlockletSize));
}

// The blocklet is seeded in the cache, but every cache read fails. The first failure marks the
// shared location as uncached, so later sequential and random reads skip the cache.
TEST_F(BlockQorReaderCacheTest, FailingCacheReadsAreServedFromTheStore) {
    const int64_t size = kBlockletSize + 100;
    const std::string source = blockSourceBytes(size);
    storeBlocklets("data/", "97", source, kBlockCompressionNone);
    {
        std::lock_guard<std::mutex> lock(blockTestCache().mutex);
        blockTestCache().cached["97-0"] = source.substr(0, kBlockletSize);
        blockTestCache().failReads = true;
    }
    auto reader = openReader(inode("97", size));
    readSequentially(*reader, source, kDefaultReadBufferSize);
    // One failed cache read; afterwards the blocklet counts as uncached and comes from one
    // download of the store.
    EXPECT_EQ(blockTestCache().reads, 1);
    EXPECT_EQ(gets("data/97-0"), 1u);
    readRandomly(*reader, source);
    EXPECT_EQ(blockTestCache().reads, 1);
    reader->close();
}

}  // namespace
}  // namespace kestrun::testing

namespace kestrun::testing {
namespace {

class BlockQorReaderWindowTest : public BlockReadTest {};

TEST_F(BlockQorReaderWindowTest, WindowMovesOnePerFinishedChunk) {
    const int64_t mib = 1048576;
    const std::string source = blockSourceBytes(6 * mib);
    storeBlocklets("data/", "500", source, kBlockCompressionNone);
    auto info = inode("500", 6 * mib);
    auto ctx = context(info);
    ASSERT_EQ(ctx->init(), 0);
    // Builds a group of one task over blocklet 0, from offset for length bytes.
    auto plan = [&](int64_t offset, int64_t length) {
        auto task = std::make_shared<ReadTask>();
        task->blockletId = ctx->getBlockletId(0);
        task->startOffset = offset;
        task->length = length;
        auto group = std::make_shared<ReadTaskList>();
        group->push_back(task);
        return group;
    };
    struct Case {
        const char* name;
        int32_t prefetch;
        int64_t planOffset;
    };
    // The unaligned plan starts 100 bytes in and still spans six 1 MiB chunks, so its counts match
    // the aligned case.
    for (const Case& c :
         {Case{"two ahead", 2, 0}, Case{"unaligned plan", 2, 100}, Case{"no readahead", 0, 0}}) {
        SCOPED_TRACE(c.name);
        BlockQorReader reader(ctx);
        ASSERT_EQ(reader.init(info, false, static_cast<int32_t>(mib), c.prefetch, nullptr), 0);
        reader.putTaskGroup(plan(c.planOffset, 6 * mib - c.planOffset));
        // With 6 chunks and prefetch 2: 2 downloads run and 4 wait. With prefetch 0: none run and
        // 6 wait.
        EXPECT_EQ(reader.runningCount(), static_cast<size_t>(c.prefetch));
        EXPECT_EQ(reader.pendingCount(), static_cast<size_t>(6 - c.prefetch));
        IOBufPtr out;
        // The end of the first chunk: its download is consumed and one more starts.
        auto result = reader.read(0, 0, mib, out, kBlockCompressionNone);
        ASSERT_EQ(result->code, 0);
        EXPECT_TRUE(out->to_string() == source.substr(0, mib));
        EXPECT_EQ(reader.runningCount(), static_cast<size_t>(c.prefetch));
        // Consuming chunk 0 starts one waiting download: 2 run and 3 wait. With no readahead
        // nothing moves, and all 6 stay pending.
        EXPECT_EQ(reader.pendingCount(), static_cast<size_t>(c.prefetch ? 6 - c.prefetch - 1 : 6));
        // A chunk beyond the window is read directly and moves nothing.
        result = reader.read(0, 5 * mib, mib, out, kBlockCompressionNone);
        ASSERT_EQ(result->code, 0);
        EXPECT_TRUE(out->to_string() == source.substr(5 * mib, mib));
        EXPECT_EQ(reader.runningCount(), static_cast<size_t>(c.prefetch));
        reader.close();
        // Close drops both running and pending downloads.
        EXPECT_EQ(reader.runningCount(), 0u);
        EXPECT_EQ(reader.pendingCount(), 0u);
    }
}

TEST_F(BlockQorReaderWindowTest, DownloadTaskPublishesOnce) {
    auto info = inode("501", 1000);
    putObject("data/501-0", blockSourceBytes(1000));
    auto ctx = context(info);
    ASSERT_EQ(ctx->init(), 0);

    // A null blocklet id and key both print as <null> in the description.
    BlockQorDownloadTask unnamed(ctx, nullptr, 0, 0, 10, kBlockCompressionZstd);
    EXPECT_EQ(unnamed.toString(),
              "Qor Read Task <null> range [0~10], key <null>, compression ZSTD");

    // An empty result is not published: a waiter times out and reads directly.
    BlockQorDownloadTask silent(ctx, ctx->getBlockletId(0), 0, 0, 10, kBlockCompressionNone);
    // The 20 ms wait limit makes the unpublished result end in a timeout rather than a long wait.
    silent.waitLimit = milliseconds(20);
    silent.setResult(nullptr);
    EXPECT_FALSE(silent.waitForResult());

    // A failed read keeps neither bytes nor quota.
    auto manager = rig.main->getBufferManager();
    const int64_t before = manager->getUsedSize();
    // Range 990 + 20 runs past the 1000-byte object, so the read fails. It keeps no data and no
    // buffer token, and used quota is unchanged.
    BlockQorDownloadTask failing(ctx, ctx->getBlockletId(0), 0, 990, 20, kBlockCompressionNone);
    failing.doRun();
    ASSERT_TRUE(failing.getResult());
    EXPECT_NE(failing.getResult()->code, 0);
    EXPECT_FALSE(failing.data);
    EXPECT_FALSE(failing.bufferToken);
    EXPECT_EQ(manager->getUsedSize(), before);

    // The whole 1000-byte object succeeds, and used quota grows by exactly 1000 while the task
    // holds its data.
    BlockQorDownloadTask good(ctx, ctx->getBlockletId(0), 0, 0, 1000, kBlockCompressionNone);
    good.doRun();
    EXPECT_EQ(good.waitForResult()->code, 0);
    EXPECT_EQ(good.data->size(), 1000u);
    EXPECT_EQ(manager->getUsedSize(), before + 1000);
}

}  // namespace
}  // namespace kestrun::testing
