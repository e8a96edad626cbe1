// The distributed on-write and on-read cache writers against a fake namespace service (proxy nodes, blocklet
// reports) and fake cache nodes: the four on-write arrangements of replica writers and what each
// leaves on the nodes; on-read caching of whole blocklets, once per id, and dynamic caching.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/replica/distributed_on_read_cache_writer.h"
#include "cache-provider/dist/replica/distributed_on_write_cache_writer.h"
#include "cache-provider/dist/replica/local_only_replica_writer.h"
#include "cache-provider/dist/replica/local_replica_writer.h"
#include "cache-provider/dist/replica/remote_replica_writer.h"
#include "cache-provider/dist/replica/temp_replica_writer.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "common/generated/dynamic_cache_blocklet_proto.h"
#include "common/generated/sts_dynamic_cache_request_proto.h"
#include "common/inode_info.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/fake_services/fake_cache_namespace.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace dist_cache_writer_test {

StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

// Deterministic filler that differs by seed, so blocklets from different cases or ids can be told
// apart; the i / 777 term breaks the 256-byte period of i * 17. For example, with seed 1, byte 0
// is 3 and byte 1 is 20.
std::string bytesOf(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 17 + seed * 3 + i / 777) & 0xff);
    return s;
}

// Fixture with two fake cache nodes: node 0 is this process's local node, and node 1 stands for a
// remote one.
class DistributedCacheWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster = std::make_unique<FakeCacheCluster>(dir.str(), 2);
        model.install(nss);
        // Every report call 1006 succeeds with an empty reply, so the writers' reports never fail
        // and the tests can count how many were sent.
        nss.always(1006, FakeOutcome::reply(""));
        local = cluster->node(0).address();
        connector = makeConnector(nss.address(), local);
        // The temp data directory the writers use; the on-write test checks it is empty again
        // after cleanUp.
        std::filesystem::create_directories(dir / "tmp");
        context = std::make_shared<WriteCacheContext>();
        context->inode = std::make_shared<InodeInfo>();
        context->inode->fileId = S("f9");
        context->inode->fileName = S("/w/f9");
        context->requestHeader = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        context->kind = 2;
        context->tempDataDirs = std::make_shared<StringPtrList>(StringPtrList{S(dir / "tmp")});
        // The writers' waits are scaled so that slow test machines do not time out.
        waits.writeDir = std::chrono::milliseconds(scaledMs(3000));
        waits.registerPeriod = std::chrono::milliseconds(scaledMs(3000));
        waits.report = std::chrono::milliseconds(scaledMs(10000));
        waits.transmit = std::chrono::milliseconds(scaledMs(10000));
    }

    // Wraps the bytes in a buffer without copying them, so the string must outlive the request;
    // lastPiece is set, so each request is a whole blocklet.
    std::shared_ptr<CacheWriteRequest> piece(const std::string& id, const std::string& bytes) {
        auto buffer = std::make_shared<BlockletBuffer>();
        buffer->data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
        buffer->size = buffer->capacity = static_cast<int64_t>(bytes.size());
        auto r = std::make_shared<CacheWriteRequest>();
        r->blockletId = S(id);
        r->length = static_cast<int64_t>(bytes.size());
        r->buffer = buffer;
        r->lastPiece = true;
        return r;
    }

    CacheTestDir dir;
    std::unique_ptr<FakeCacheCluster> cluster;
    FakeNamespaceService nss;
    FakeCacheNamespace model;
    std::string local;
    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<WriteCacheContext> context;
    ReplicaWriterWaits waits;
};

// Each case lists the proxy nodes the fake service returns and the writers init must choose: a
// temp or local compulsory writer, plus one remote writer or none.
TEST_F(DistributedCacheWriterTest, OnWriteArrangementsFromTheProxyNodes) {
    enum Kind { Temp, Local };
    struct Case {
        const char* name;
        std::vector<std::string> proxies;  // "local" stands for this node, "other" for node 1
        bool ramCache;
        Kind compulsory;
        bool remote;
    } cases[] = {
        {"no write location", {}, false, Temp, false},
        {"this node first", {"local", "other"}, false, Local, false},
        {"another node first", {"other", "local"}, false, Temp, true},
        {"ram cache with this node first", {"local"}, true, Temp, true},
    };
    // 3 MiB, less than one 8 MiB blocklet, so each case writes a single piece.
    const std::string data = bytesOf(3 * 1048576, 1);
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> proxies;
        std::string first;
        for (const auto& p : c.proxies) {
            // The first proxy is remembered because a remote writer sends the blocklet to that
            // node.
            proxies.push_back(p == "local" ? local : cluster->node(1).address());
            if (first.empty()) first = proxies.back();
        }
        model.setProxyNodes(proxies);
        context->memoryCache = c.ramCache;
        // A fresh blocklet id per case, so a blocklet left by an earlier case cannot satisfy the
        // checks.
        const std::string id = "f9-" + std::to_string(file++);
        // Received calls are cleared so the report count below covers only this case.
        for (size_t i = 0; i < 2; ++i) cluster->node(i).clearReceived();
        nss.clearReceived();

        auto w = std::make_shared<DistributedOnWriteCacheWriter>(connector, context, S(local),
                                                                 waits);
        ASSERT_EQ(w->init(), 0);
        const auto* compulsory = w->compulsoryWriter().get();
        if (c.compulsory == Temp) {
            EXPECT_TRUE(dynamic_cast<const TempReplicaWriter*>(compulsory));
        } else {
            EXPECT_TRUE(dynamic_cast<const LocalReplicaWriter*>(compulsory));
        }
        ASSERT_EQ(w->otherWriters().size(), c.remote ? 1u : 0u);
        if (c.remote) {
            EXPECT_TRUE(dynamic_cast<const RemoteReplicaWriter*>(w->otherWriters()[0].get()));
        }
        ASSERT_EQ(w->write(piece(id, data)), 0);
        auto replica = w->getLocalBlockletReplica();
        ASSERT_TRUE(replica);  // readable on this node while written
        EXPECT_EQ(replica->length.load(), static_cast<int64_t>(data.size()));
        EXPECT_EQ(w->close(), 0);

        // Where the blocklet went, and what the namespace service was told.
        const bool onLocalNode = c.compulsory == Local || (c.remote && first == local);
        const bool onOther = c.remote && first != local;
        EXPECT_EQ(cluster->node(0).blocklet(id).has_value(), onLocalNode);
        EXPECT_EQ(cluster->node(1).blocklet(id).has_value(), onOther);
        if (onLocalNode) {
            EXPECT_TRUE(cluster->node(0).blocklet(id) == data);
        }
        if (onOther) {
            EXPECT_TRUE(cluster->node(1).blocklet(id) == data);
        }
        EXPECT_EQ(nss.received(1006).size(), (onLocalNode || onOther) ? 1u : 0u);
        // The on-write writer never marks a piece as flushed on read.
        for (size_t i = 0; i < 2; ++i) {
            for (const auto& j : cluster->node(i).journal()) {
                // Method 3 entries are the transmits counted in the on-read test, where each is
                // marked as flushed on read.
                if (j.method == 3) {
                    EXPECT_FALSE(j.flushedOnRead);
                }
            }
        }
        // cleanUp removes the temp writer's files as well, so the directory is empty after every
        // case.
        w->cleanUp();
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    }
}

TEST_F(DistributedCacheWriterTest, OnReadWriterCachesWholeBlockletsOnce) {
    // b0 is one full 8 MiB blocklet and b1 the 2 MiB tail, which matches the 10 MiB inode size.
    const std::string b0 = bytesOf(8388608, 2), b1 = bytesOf(2 * 1048576, 3);
    for (bool toLocal : {true, false}) {
        SCOPED_TRACE(toLocal ? "this node: local-only writer" : "another node: remote writer");
        const std::string fileId = toLocal ? "r1" : "r2";
        context->inode->fileId = S(fileId);
        context->inode->size = 8388608 + 2 * 1048576;
        context->memoryCache = false;
        const std::string dest = toLocal ? local : cluster->node(1).address();
        // A single proxy node: this node exercises the local-only writer, and node 1 the remote
        // writer.
        model.setProxyNodes({dest});
        for (size_t i = 0; i < 2; ++i) cluster->node(i).clearReceived();
        nss.clearReceived();
        DistributedOnReadCacheWriter w(connector, context, S(local), waits);
        ASSERT_EQ(w.write(piece(fileId + "-0", b0)), 0);
        ASSERT_EQ(w.write(piece(fileId + "-1", b1)), 0);
        // The repeat of blocklet 0 still returns 0 but is dropped, so writers and transmits stay
        // at one per destination and one per blocklet.
        ASSERT_EQ(w.write(piece(fileId + "-0", b0)), 0);  // already handled: skipped
        auto writers = w.writers();
        ASSERT_EQ(writers.size(), 1u);
        if (toLocal) {
            EXPECT_TRUE(dynamic_cast<LocalOnlyReplicaWriter*>(writers[0].get()));
        } else {
            EXPECT_TRUE(dynamic_cast<RemoteReplicaWriter*>(writers[0].get()));
        }
        EXPECT_EQ(w.close(), 0);
        auto& node = cluster->node(toLocal ? 0 : 1);
        EXPECT_TRUE(node.blocklet(fileId + "-0") == b0);
        EXPECT_TRUE(node.blocklet(fileId + "-1") == b1);
        size_t transmits = 0;
        for (const auto& j : node.journal()) {
            if (j.method != 3) continue;
            ++transmits;
            EXPECT_TRUE(j.flushedOnRead);
        }
        // Local-only writing sends no transmits; remote writing sends one per blocklet, so two.
        EXPECT_EQ(transmits, toLocal ? 0u : 2u);
        EXPECT_EQ(nss.received(1006).size(), 1u);
        EXPECT_EQ(nss.received(kNssProxyNodes).size(), 1u);  // asked once, not per blocklet
    }
}

TEST_F(DistributedCacheWriterTest, OnReadDynamicCacheQueuesUntilClose) {
    context->inode->fileId = S("d1");
    // 20 MiB gives blocklets 0 and 1 at 8 MiB each and blocklet 2 at 4 MiB; indexes 3, 40 and -1
    // are outside the file.
    context->inode->size = 20 * 1048576;
    model.setProxyNodes({cluster->node(1).address()});
    DistributedOnReadCacheWriter w(connector, context, S(local), waits);
    // Every call returns 0, yet the request sent below holds only 0, 1 and 2: the duplicate 1 and
    // the out-of-range indexes are dropped.
    for (int i : {0, 1, 1, 2, 3, 40, -1}) EXPECT_EQ(w.dynamicCache(i), 0);
    EXPECT_TRUE(cluster->node(1).received(2015).empty());  // nothing before close
    EXPECT_EQ(w.close(), 0);
    auto sent = cluster->node(1).received(2015);
    ASSERT_EQ(sent.size(), 1u);
    kestrun::protocol::type::StsDynamicCacheRequestProto request;
    ASSERT_TRUE(request.decode(S(sent[0].body)));
    ASSERT_TRUE(request.getBlocklets());
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const auto& b : *request.getBlocklets()) {
        got.emplace_back(b->getBlockletIndex(), b->getLength());
    }
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{
                       {0, 8388608}, {1, 8388608}, {2, 4 * 1048576}}));
    ASSERT_TRUE(request.getFileId());
    EXPECT_EQ(*request.getFileId(), "d1");
    // A blocklet queued for dynamic caching is not written again, and a second close sends nothing.
    const std::string b = bytesOf(1000, 4);
    // Blocklet 1 is already queued for dynamic caching, so this write creates no writer.
    EXPECT_EQ(w.write(piece("d1-1", b)), 0);
    EXPECT_TRUE(w.writers().empty());
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(cluster->node(1).received(2015).size(), 1u);
}

// write and dynamicCache from two threads, as a reader and its pre-reader call them: every
// blocklet is handled exactly once, either written to the node or queued for dynamic caching.
TEST_F(DistributedCacheWriterTest, OnReadWriteAndDynamicCacheRaceHandleEachBlockletOnce) {
    // 24 blocklet slots of 8 MiB, though each written piece is only 1000 bytes.
    constexpr int kBlocklets = 24;
    context->inode->fileId = S("c1");
    context->inode->size = int64_t{kBlocklets} * 8388608;
    context->memoryCache = false;
    model.setProxyNodes({cluster->node(1).address()});
    const std::string bytes = bytesOf(1000, 5);
    DistributedOnReadCacheWriter w(connector, context, S(local), waits);
    // The flag releases both threads together; the dynamic thread walks downward while the writer
    // walks upward, so they meet in the middle.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::thread dynamic([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = kBlocklets - 1; i >= 0; --i) {
            if (w.dynamicCache(i) != 0) ++failures;
        }
    });
    go = true;
    for (int i = 0; i < kBlocklets; ++i) {
        if (w.write(piece("c1-" + std::to_string(i), bytes)) != 0) ++failures;
    }
    dynamic.join();
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(failures.load(), 0);
    std::set<int32_t> queued;
    auto sent = cluster->node(1).received(2015);
    // At most one dynamic request, sent at close, and none if the writes took every blocklet
    // first.
    ASSERT_LE(sent.size(), 1u);
    if (!sent.empty()) {
        kestrun::protocol::type::StsDynamicCacheRequestProto request;
        ASSERT_TRUE(request.decode(S(sent[0].body)));
        ASSERT_TRUE(request.getBlocklets());
        for (const auto& b : *request.getBlocklets()) {
            // A failed insert means an index was queued twice.
            EXPECT_TRUE(queued.insert(b->getBlockletIndex()).second) << b->getBlockletIndex();
        }
    }
    for (int i = 0; i < kBlocklets; ++i) {
        const bool written = cluster->node(1).blocklet("c1-" + std::to_string(i)).has_value();
        // Each blocklet is either written to node 1 or queued, never both and never neither.
        EXPECT_NE(written, queued.count(i) == 1) << "blocklet " << i;
    }
}

}  // namespace dist_cache_writer_test
}  // namespace kestrun::testing::dist
