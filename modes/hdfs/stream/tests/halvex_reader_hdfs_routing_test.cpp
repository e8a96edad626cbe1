// Where the HDFS-mode blocklet reader takes its bytes from, with the data cache on: the slicelet
// cache (small files, the edges and index blocks of columnar files), the blocklet cache, or the
// local WebHDFS server; what it prefetches after a cache read failed; and the read buffer's quota.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/hdfs/stream/halvex_reader_hdfs_impl.h"
#include "modes/qor/cache_qor_reader.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/qor/tests/qor_read_fixture.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace halvex_reader_hdfs_routing_test {

using kestrun::modes::hdfs::HalvexReaderHdfsImpl;

class RoutedCall : public BlockletReaderReadCall {
  public:
    RoutedCall(std::shared_ptr<LibclientMain> main, bool backendOnly)
        : BlockletReaderReadCall(std::move(main), S("ns1"), StringPtr()) {
        readerFlag = backendOnly;
    }
    void processReply(StringPtr) override {
        code = 0;
        done = true;
    }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
        done = true;
    }
    bool done = false;
    int32_t code = -99;
    std::string message;
};

struct CachedRig {
    explicit CachedRig(bool sliceCache = true)
        : h({.withService = true, .dataCache = true, .sliceCache = sliceCache,
             .cacheType = "fake"}) {
        buffers = std::make_shared<MemoryBufferManager>(256LL << 20, 0.9f);
        h.rig.main->setBufferManager(buffers);
        auto options = h.rig.main->getLibclientOptions();
        // A storage service is configured: the block cache takes part in reads.
        options->set(&LibclientSettings::storageRpcPort, 1);
        options->set(&LibclientSettings::readHdfsReadaheadBufferCount, 0);
        fake = FakeCacheConnector::of(*h.rig.manager->getDefaultNamespaceConnector());
        EXPECT_TRUE(fake);
    }

    // Opens `name` (already on the cluster) through the adapter; `body` also backs the fake's
    // slicelet and cache reads.
    struct Open {
        std::shared_ptr<HalvexReaderHdfsImpl> reader;
        HandleCtxPtr handle = std::make_shared<HandleCtx>();
        int rc = -1;
    };
    Open open(const std::string& name, const std::string& body, int32_t waitSeconds = 30) {
        fake->setContent(body);
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = S("vnf://ns1/" + name);
        inode->fileId = S("f1");
        inode->size = static_cast<int64_t>(body.size());
        auto context = std::make_shared<CacheReadContext>(h.rig.main, S("/" + name), inode,
                                                          h.rig.header(), false);
        Open o;
        o.reader = std::make_shared<HalvexReaderHdfsImpl>(h.root);
        o.reader->implementation()->bufferWaitSeconds = waitSeconds;
        o.rc = o.reader->init(context, o.handle);
        return o;
    }

    std::shared_ptr<RoutedCall> run(HalvexReaderHdfsImpl& reader, bool random, int64_t offset,
                                    int64_t length, char* buffer, bool backendOnly = false) {
        auto c = std::make_shared<RoutedCall>(h.rig.main, backendOnly);
        c->offset = offset;
        c->length = length;
        c->destination = buffer;
        if (random) {
            reader.randomRead(c);
        } else {
            reader.read(c);
        }
        EXPECT_TRUE(c->done);
        return c;
    }

    HdfsRig h;
    std::shared_ptr<MemoryBufferManager> buffers;
    std::shared_ptr<FakeCacheConnector> fake;
};

// A file of at most 1 MiB is read from the slicelet cache only; one byte more and it is read
// from HDFS.
TEST(HdfsModeReaderRoutingTest, SmallFileLimit) {
    CachedRig c;
    for (const int64_t size : {int64_t{1048576}, int64_t{1048577}}) {
        SCOPED_TRACE(size);
        const bool small = size == 1048576;
        const std::string name = "small" + std::to_string(size);
        const std::string body = patternBytes(static_cast<size_t>(size), 31);
        c.h.cluster.writeFile(name, body);
        c.fake->clear();
        const size_t opens = c.h.clusterOps("OPEN");
        auto f = c.open(name, body);
        ASSERT_EQ(f.rc, 0) << (f.handle->message ? *f.handle->message : "");
        std::string got(1048576, '\0');
        auto whole = c.run(*f.reader, false, 0, 1048576, got.data());
        ASSERT_EQ(whole->code, 0) << whole->message;
        EXPECT_EQ(digestOf(got), digestOf(body.substr(0, 1048576)));
        // A part of it: the slicelet copy of the whole file serves it.
        std::string part(100, '\0');
        ASSERT_EQ(c.run(*f.reader, true, 1000, 100, part.data())->code, 0);
        EXPECT_EQ(part, body.substr(1000, 100));
        auto slicelets = c.fake->received(FakeCacheOp::SliceletRead);
        if (small) {
            ASSERT_EQ(slicelets.size(), 2u);
            EXPECT_EQ(slicelets[0].length, size);
            EXPECT_EQ(slicelets[1].length, size);
            EXPECT_EQ(slicelets[1].offset, 0);
            EXPECT_EQ(c.h.clusterOps("OPEN"), opens) << "a small file reached the cluster";
        } else {
            EXPECT_TRUE(slicelets.empty());
            EXPECT_GT(c.h.clusterOps("OPEN"), opens);
        }
        f.reader->close();
    }
}

// Random reads of a columnar file: its first and last MiB and short ranges (index blocks) come
// from the slicelet cache, everything else from HDFS.
TEST(HdfsModeReaderRoutingTest, ColumnarEdgesAndIndexBlocks) {
    CachedRig c;
    const int64_t size = 20 << 20;
    const std::string body = patternBytes(static_cast<size_t>(size), 32);
    c.h.cluster.writeFile("t.parquet", body);
    auto f = c.open("t.parquet", body);
    ASSERT_EQ(f.rc, 0);
    const int64_t mib = 1048576;
    struct Case {
        const char* what;
        int64_t offset;
        int64_t length;
        bool slicelet;
    };
    const std::vector<Case> cases = {
        {"header", 0, 100, true},
        {"header up to 1 MiB", mib - 40000, 40000, true},
        {"one byte past the header", mib - 40000, 40001, false},
        {"footer from the last MiB", size - mib, 40000, true},
        {"one byte before the last MiB", size - mib - 1, 40000, false},
        {"index block of 32767", 5 * mib, 32767, true},
        {"range of 32768", 5 * mib, 32768, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c.fake->clear();
        std::string got(static_cast<size_t>(k.length), '\0');
        auto read = c.run(*f.reader, true, k.offset, k.length, got.data());
        ASSERT_EQ(read->code, 0) << read->message;
        EXPECT_EQ(digestOf(got), digestOf(body.substr(k.offset, k.length)));
        auto slicelets = c.fake->received(FakeCacheOp::SliceletRead);
        ASSERT_EQ(slicelets.size(), k.slicelet ? 1u : 0u);
        if (k.slicelet) {
            EXPECT_EQ(slicelets[0].path, "vnf://ns1/t.parquet");
            EXPECT_EQ(slicelets[0].offset, k.offset);
            EXPECT_EQ(slicelets[0].length, k.length);
        }
    }
    // A failing slicelet read is the read's failure, not a silent fall-back.
    c.fake->script(FakeCacheOp::SliceletRead, {{.code = -1}});
    std::string got(100, '\0');
    auto failed = c.run(*f.reader, true, 0, 100, got.data());
    EXPECT_EQ(failed->code, -1);
    EXPECT_EQ(failed->message, "failed to get slicelet!");
    f.reader->close();
}

// After a cache read failed, the rest of the prepared blocklets that the cache cannot serve is
// announced to the HDFS reader, from the failed offset on. With prefetching off every announced
// part stays pending, so the count of pending parts (1 MiB each) shows the announced ranges.
TEST(HdfsModeReaderRoutingTest, TasksAfterACacheReadFailed) {
    const int64_t mib = 1048576;
    // Blocklets 0 to 2 whole (8 parts each), blocklet 3 of 1000 bytes (1 part).
    const int64_t size = 3 * kBlockletSize + 1000;
    struct Case {
        const char* what;
        std::vector<bool> cached;
        int32_t blocklet;
        int64_t within;
        bool backendOnly;
        size_t parts;
    };
    const std::vector<Case> cases = {
        {"only the failed blocklet, from the failed offset", {true, true, true, true}, 1, 2 * mib,
         false, 6},
        {"failed blocklet and the uncached ones", {true, false, true, false}, 0, 0, false, 17},
        {"backend-only takes every blocklet from the failed one", {false, false, true, true}, 2,
         mib, true, 8},
    };
    CachedRig c(false);
    // Without cache-on-read the parts are the read buffer's size, not whole blocklets.
    c.h.rig.main->getLibclientOptions()->set(&LibclientSettings::readCacheOnReadEnable, false);
    const std::string body = patternBytes(static_cast<size_t>(size), 33);
    c.h.cluster.writeFile("big", body);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c.fake->clear();
        c.fake->cachedBlocklets(k.cached);
        c.fake->script(FakeCacheOp::CacheRead, {{.code = -1, .message = "node gone"}});
        auto f = c.open("big", body);
        ASSERT_EQ(f.rc, 0) << (f.handle->message ? *f.handle->message : "");
        auto impl = f.reader->implementation();
        ASSERT_EQ(impl->bufferSize, mib);
        const int64_t offset = k.blocklet * kBlockletSize + k.within;
        std::string got(static_cast<size_t>(mib), '\0');
        auto read = c.run(*f.reader, false, offset, mib, got.data(), k.backendOnly);
        ASSERT_EQ(read->code, 0) << read->message;
        EXPECT_EQ(digestOf(got), digestOf(body.substr(offset, mib)));
        auto cacheReads = c.fake->received(FakeCacheOp::CacheRead);
        ASSERT_EQ(cacheReads.size(), 1u);
        EXPECT_EQ(cacheReads[0].index, k.blocklet);
        EXPECT_EQ(cacheReads[0].offset, k.within);
        ASSERT_TRUE(impl->qorReader);
        EXPECT_EQ(impl->qorReader->pendingCount(), k.parts);
        // The failed blocklet now counts as not cached: its next piece goes to HDFS at once.
        auto next = c.run(*f.reader, false, offset + mib, mib, got.data(), k.backendOnly);
        ASSERT_EQ(next->code, 0) << next->message;
        EXPECT_EQ(digestOf(got), digestOf(body.substr(offset + mib, mib)));
        EXPECT_EQ(c.fake->count(FakeCacheOp::CacheRead), 1u);
        f.reader->close();
    }
}

// The read buffer's quota: none at all refuses the open; a smaller grant (memory above the
// watermark) reads in smaller pieces with prefetching and flush-local off.
TEST(HdfsModeReaderQuotaTest, AdapterBufferQuota) {
    CachedRig c(false);
    c.fake->offerOnReadWriter(true);
    const std::string body = patternBytes(3 << 20, 34);
    c.h.cluster.writeFile("q", body);
    auto options = c.h.rig.main->getLibclientOptions();
    options->set(&LibclientSettings::readHdfsReadaheadBufferCount, 4);
    {
        auto f = c.open("q", body);
        ASSERT_EQ(f.rc, 0);
        EXPECT_EQ(f.reader->implementation()->bufferSize, 1048576);
        EXPECT_TRUE(f.reader->implementation()->flushLocal);
        EXPECT_EQ(f.reader->implementation()->qorReader->getPrefetchCount(), 2);
        f.reader->close();
    }
    // Memory use above the watermark: the grant shrinks.
    const int32_t taken = static_cast<int32_t>(c.buffers->getCapacity() * 95 / 100);
    ASSERT_TRUE(c.buffers->getAllocationToken(taken, 1));
    {
        auto f = c.open("q", body);
        ASSERT_EQ(f.rc, 0);
        auto impl = f.reader->implementation();
        ASSERT_GT(impl->bufferSize, 0);
        ASSERT_LT(impl->bufferSize, 1048576);
        EXPECT_FALSE(impl->flushLocal);
        EXPECT_EQ(impl->qorReader->getPrefetchCount(), 0);
        EXPECT_EQ(impl->qorReader->getBufferSize(), static_cast<uint64_t>(impl->bufferSize));
        std::string got(body.size(), '\0');
        for (int64_t off = 0; off < static_cast<int64_t>(body.size()); off += impl->bufferSize) {
            const int64_t n = std::min<int64_t>(impl->bufferSize, body.size() - off);
            auto read = c.run(*f.reader, false, off, n, got.data() + off);
            ASSERT_EQ(read->code, 0) << off << ": " << read->message;
        }
        EXPECT_EQ(digestOf(got), digestOf(body));
        f.reader->close();
    }
    // Nothing left: the open fails with its message after the (shortened) wait.
    const int32_t rest = static_cast<int32_t>(c.buffers->getCapacity()) - taken;
    ASSERT_TRUE(c.buffers->getAllocationToken(rest, 1));
    auto f = c.open("q", body, 1);
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.handle->code, -1);
    ASSERT_TRUE(f.handle->message);
    EXPECT_NE(f.handle->message->find("Failed to allocate buffer for read because memory "
                                      "exhausted"),
              std::string::npos);
    f.reader->close();
    c.buffers->returnBuffer(taken + rest);
}

}  // namespace halvex_reader_hdfs_routing_test
}  // namespace kestrun::testing
