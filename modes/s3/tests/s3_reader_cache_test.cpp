// The S3 cache-mode blocklet reader with the data cache on (the fake cache connector's read side)
// over moto_server: which reads the slicelet cache serves, read-ahead planned after a cached
// blocklet failed to read, and the bounded queue of blocklets copied into the local cache.

#include <atomic>
#include <condition_variable>
#include <thread>

#include "client/blocklet_stream_calls.h"
#include "client/concurrency_manager.h"
#include "client/namespace_connector.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/s3/halvex_reader_s3_impl.h"
#include "modes/s3/tests/s3_stream_rig.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"
#include "testing/fake_cache_connector/fake_read_side.h"

namespace kestrun::s3_stream_test {
namespace {

using kestrun::modes::s3::HalvexReaderS3Impl;
using kestrun::testing::digestOf;
using kestrun::testing::FakeCacheConnector;
using kestrun::testing::FakeReadSide;
using kestrun::testing::patternBytes;

constexpr int64_t kMi = 1048576;

class CacheReadCall : public BlockletReaderReadCall {
  public:
    explicit CacheReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("ns1"), StringPtr()) {}
    void processReply(StringPtr) override { code = 0; }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
    }
    int32_t code = -99;
    std::string message;
};

// A rig whose namespace has the data cache (and, when asked, its slicelet cache) on, and whose
// fake connector answers from `side`.
struct CacheRig {
    explicit CacheRig(bool sliceCache, int32_t maxPendingFlush = 5)
        : rig({.withService = true,
               .dataCache = true,
               .sliceCache = sliceCache,
               .cacheType = "fake"}) {
        auto options = rig.calls.main->getLibclientOptions();
        options->set(&LibclientSettings::storageRpcPort, 7000);
        options->set(&LibclientSettings::readMaxPendingFlushBlocklets, maxPendingFlush);
        permits = std::make_shared<ConcurrencyManager>(100, S("FlushLocal"));
        permits->start();
        rig.calls.main->setFlushLocalConcurrencyManager(permits);
        auto connector = rig.calls.manager->getNamespaceConnector(S("ns1"), StringPtr());
        fake = connector ? FakeCacheConnector::of(*connector) : nullptr;
        EXPECT_TRUE(fake);
        if (fake) fake->setReadSide(side);
    }

    std::shared_ptr<HalvexReaderS3Impl> open(const std::string& key, int64_t size) {
        auto reader = std::make_shared<HalvexReaderS3Impl>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(reader->init(rig.readContext(key, size), handle), 0)
            << (handle->message ? *handle->message : "");
        return reader;
    }

    std::shared_ptr<CacheReadCall> run(HalvexReaderS3Impl& reader, int64_t offset, int64_t length,
                                       char* buffer, bool random) {
        auto c = std::make_shared<CacheReadCall>(rig.calls.main);
        c->offset = offset;
        c->length = length;
        c->destination = buffer;
        random ? reader.randomRead(c) : reader.read(c);
        return c;
    }

    S3StreamRig rig;
    std::shared_ptr<ConcurrencyManager> permits;
    std::shared_ptr<FakeReadSide> side = std::make_shared<FakeReadSide>();
    std::shared_ptr<FakeCacheConnector> fake;
};

TEST(S3ReaderMotoCacheTest, TheSliceletCacheServesSmallFilesHeadsTailsAndIndexBlocks) {
    if (!moto().ready()) GTEST_SKIP() << "moto_server is not available";
    const int64_t size = 20 * kMi;
    const std::string body = patternBytes(static_cast<size_t>(size), 31);
    struct Case {
        std::string key;
        int64_t size;
        int64_t offset;
        int64_t length;
        bool slicelet;
    };
    const std::vector<Case> cases = {
        {"t.parquet", size, 0, kMi, true},             // ends in the first MiB
        {"t.parquet", size, 0, kMi + 1, false},        // ends past it
        {"t.parquet", size, size - kMi, kMi, true},    // starts in the last MiB
        {"t.parquet", size, size - kMi - 1, 2, true},  // an index block
        {"t.orc", size, 5 * kMi, 32767, true},         // the largest index block
        {"t.orc", size, 5 * kMi, 32768, false},        // one byte more
        {"warehouse/t", size, 5 * kMi, 100, true},     // a path holding "warehouse"
        {"t.bin", size, 5 * kMi, 100, false},          // any other file
        {"t.bin", size, 0, 100, false},
        {"small", kMi, 100, 1000, true},          // 1 MiB is small
        {"notsmall", kMi + 1, 100, 1000, false},  // one byte more is not
    };
    for (bool sliceCache : {true, false}) {
        CacheRig c(sliceCache);
        c.side->setContent(body);
        for (const auto& k : {"t.parquet", "t.orc", "warehouse/t", "t.bin"}) c.rig.put(k, body);
        c.rig.put("small", body.substr(0, kMi));
        c.rig.put("notsmall", body.substr(0, kMi + 1));
        for (const auto& k : cases) {
            SCOPED_TRACE(k.key + " " + std::to_string(k.offset) + "~" + std::to_string(k.length) +
                         (sliceCache ? " slicelet cache on" : " slicelet cache off"));
            auto reader = c.open(k.key, k.size);
            const size_t before = c.side->sliceletReads().size();
            std::string out(static_cast<size_t>(k.length), '\0');
            auto call = c.run(*reader, k.offset, k.length, out.data(), true);
            ASSERT_EQ(call->code, 0) << call->message;
            EXPECT_EQ(digestOf(out), digestOf(body.substr(k.offset, k.length)));
            EXPECT_EQ(c.side->sliceletReads().size() - before, k.slicelet && sliceCache ? 1u : 0u);
            reader->close();
        }
        // A sequential read of a small file comes from its slicelet too; a failed one fails.
        auto small = c.open("small", kMi);
        std::string piece(kMi, '\0');
        auto whole = c.run(*small, 0, kMi, piece.data(), false);
        ASSERT_EQ(whole->code, 0) << whole->message;
        EXPECT_EQ(piece, body.substr(0, kMi));
        if (sliceCache) {
            c.side->setSliceletCode(-5);
            auto failed = c.run(*small, 0, kMi, piece.data(), false);
            EXPECT_EQ(failed->code, -1);
            EXPECT_EQ(failed->message, "failed to get slicelet!");
            c.side->setSliceletCode(0);
        }
        small->close();
    }
}

TEST(S3ReaderMotoCacheTest, AFailedCachedReadPlansReadAheadAndIsServedFromS3) {
    if (!moto().ready()) GTEST_SKIP() << "moto_server is not available";
    CacheRig c(false);
    const int64_t size = 3 * kBlockletSize + 5;
    const std::string body = patternBytes(static_cast<size_t>(size), 32);
    c.rig.put("obj", body);
    c.side->setContent(body);
    c.side->setCached({0, 1});
    c.side->setCachedReadCode(-3);
    auto reader = c.open("obj", size);
    auto* impl = reader->implementation();
    // Nothing is downloaded ahead while the cache answers (or is asked).
    EXPECT_EQ(impl->qorReader->submittedCount(), 0u);
    const std::string all = [&] {
        std::string out(static_cast<size_t>(size), '\0');
        const int64_t piece = impl->bufferSize;
        for (int64_t off = 0; off < size; off += piece) {
            auto call = c.run(*reader, off, std::min(piece, size - off), out.data() + off, false);
            if (call->code != 0) ADD_FAILURE() << off << ": " << call->message;
            if (off == 0) {
                // Blocklet 0 failed in the cache: it counts as not cached from now on, and the
                // read-ahead holds it (from the failed offset) and the later blocklets that are
                // not cached; blocklet 1 stays with the cache.
                auto location = impl->getBlockletLocation(0);
                EXPECT_TRUE(location && !location->hasCache());
                EXPECT_GT(impl->qorReader->submittedCount(), 0u);
            }
        }
        return out;
    }();
    EXPECT_EQ(digestOf(all), digestOf(body));
    // Blocklets 0 and 1 were asked of the cache once each before S3 served them.
    EXPECT_EQ(c.side->cachedReads().size(), 2u);
    reader->close();
}

TEST(S3ReaderMotoCacheTest, BlockletsCopiedToTheLocalCacheQueueUpToTheLimit) {
    if (!moto().ready()) GTEST_SKIP() << "moto_server is not available";
    CacheRig c(false, 1);
    const int64_t size = 4 * kBlockletSize;
    const std::string body = patternBytes(static_cast<size_t>(size), 33);
    c.rig.put("obj", body);
    c.side->setContent(body);
    c.side->setCached({0, 1, 2, 3});
    c.side->setCachedReadCode(-3);
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};
    c.side->setWriteHook([&] {
        entered = true;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    });
    auto reader = c.open("obj", size);
    std::string out(static_cast<size_t>(size), '\0');
    const int64_t piece = reader->implementation()->bufferSize;
    for (int64_t off = 0; off < size; off += piece) {
        if (off == kBlockletSize) {
            // Blocklet 0 is in the flush thread's hands before blocklet 1 is offered.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!entered && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(entered);
        }
        auto call = c.run(*reader, off, piece, out.data() + off, false);
        ASSERT_EQ(call->code, 0) << off << ": " << call->message;
    }
    EXPECT_EQ(digestOf(out), digestOf(body));
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    cv.notify_all();
    // Blocklet 0 was being copied, 1 and 2 waited (one over the limit of 1 may wait: the test
    // is "more than the limit"), 3 was refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.side->writes().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(reader->implementation()->qorReader->holdsFlushPermit());
    reader->close();
    EXPECT_FALSE(reader->implementation()->qorReader->holdsFlushPermit());
    const auto writes = c.side->writes();
    ASSERT_EQ(writes.size(), 3u);
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].length, kBlockletSize);
        EXPECT_EQ(writes[i].offset, 0);
    }
}

}  // namespace
}  // namespace kestrun::s3_stream_test
