// The distributed cache's readers against a cluster of three fake cache nodes: the reader table
// (short circuit, replicas, failure), the replica rotation with nodes down or slow, the download
// stream's reuse and pre-reads as the nodes' journals show them, the random reader's flags and the
// refusal of container paths a node hands over with ".." or through a symlink.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "cache-provider/dist/replica/distributed_blocklet_cache_reader.h"
#include "cache-provider/dist/replica/local_replica_reader.h"
#include "cache-provider/dist/replica/random_replica_reader.h"
#include "cache-provider/dist/replica/remote_replica_reader.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "cache-provider/local/local_storage_partition_manager.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/reading_slot.h"
#include "common/inode_info.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace kestrun::testing::dist {
namespace dist_replica_reader_test {

constexpr int64_t kMiB = 1048576;

StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

std::string bytesOf(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed * 7 + i / 4096) & 0xff);
    return s;
}

// Counts what the readers report; the report thread never runs.
class CountingMetrics : public ClientMetricsService {
  public:
    CountingMetrics() : ClientMetricsService(ClientMetricsServiceSettings{}) {}
    void addLocalRead(int64_t, int64_t) override { ++local; }
    void addRemoteRead(int64_t, int64_t) override { ++remote; }
    std::atomic<int> local{0}, remote{0};
};

class DistReaderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster = std::make_unique<FakeCacheCluster>(dir.str(), 3);
        metrics = std::make_shared<CountingMetrics>();
        connector = makeConnector("", "", {}, 10000, metrics);
        inode = std::make_shared<InodeInfo>();
        inode->fileId = S("f1");
        inode->size = 200 * 8388608LL;
        waits.reply = std::chrono::milliseconds(scaledMs(1500));
        waits.close = std::chrono::milliseconds(scaledMs(1500));
    }

    std::shared_ptr<ReadCacheContext> context(int32_t readSize, bool verify = false) {
        auto header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        auto c = std::make_shared<ReadCacheContext>(inode, 0, header, false, readSize, nullptr);
        c->dataVerify = verify;
        return c;
    }

    StringPtrListPtr hosts(const std::vector<size_t>& nodes) {
        auto list = std::make_shared<StringPtrList>();
        for (size_t n : nodes) list->push_back(S(cluster->node(n).address() + "#11"));
        return list;
    }

    // The slot the node holds for a blocklet, as a read lock would name it.
    std::shared_ptr<ReadingSlot> slotOf(size_t node, const std::string& id) {
        StringPtr thumbnail;
        return cluster->node(node).partition().getBlockletIndexing(S(id), thumbnail);
    }

    // The same slot with its container path replaced.
    static std::shared_ptr<ReadingSlot> withPath(const ReadingSlot& s, const std::string& path) {
        return std::make_shared<ReadingSlot>(s.getUid(), s.getLockTime(), s.getContainerId(),
                                             S(path), s.getPartitionId(), s.getOffset(),
                                             s.getSize());
    }

    size_t downloads(size_t node) {
        size_t n = 0;
        for (const auto& j : cluster->node(node).journal()) n += (j.method == 5 || j.method == 7);
        return n;
    }

    CacheTestDir dir;
    std::unique_ptr<FakeCacheCluster> cluster;
    std::shared_ptr<CountingMetrics> metrics;
    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<InodeInfo> inode;
    TransferWaits waits;
};

using DistributedBlockletCacheReaderTest = DistReaderFixture;
using DistReplicaReaderTest = DistReaderFixture;

TEST_F(DistributedBlockletCacheReaderTest, ReaderTable) {
    const std::string data = bytesOf(6000, 1);
    ASSERT_TRUE(cluster->seed("f1-18", data, {0, 1}));
    auto good = slotOf(0, "f1-18");
    ASSERT_TRUE(good);
    auto missing = withPath(*good, dir / "no-such-container");
    struct Case {
        const char* name;
        bool shortCircuit, cachedRemote, localOk, remoteOk;
        int rc, local, remote;
    } cases[] = {
        {"nothing cached", false, false, true, true, -1, 0, 0},
        {"short circuit served", true, true, true, true, 0, 1, 0},
        {"short circuit fails, no replicas", true, false, false, true, -1, 0, 0},
        {"short circuit fails, replica serves", true, true, false, true, 0, 0, 1},
        {"short circuit fails, replica fails", true, true, false, false, -1, 0, 0},
        {"replica only", false, true, true, true, 0, 0, 1},
        {"replica only, fails", false, true, true, false, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metrics->local = 0;
        metrics->remote = 0;
        auto reader = std::make_shared<DistributedBlockletCacheReader>(connector, context(0),
                                                                       waits);
        auto loc = std::make_shared<BlockletLocationInfo>();
        loc->shortCircuit = c.shortCircuit;
        loc->slot = c.localOk ? good : missing;
        loc->cachedRemote = c.cachedRemote;
        // Node 2 holds nothing: a replica read from it is refused.
        loc->locations = c.remoteOk ? hosts({0, 1}) : hosts({2});
        auto window = std::make_shared<BlockletLocationList>();
        window->push_back(std::make_shared<BlockletLocationInfo>());
        window->push_back(std::make_shared<BlockletLocationInfo>());
        window->push_back(loc);
        reader->updateLocationInfo(window, 16);  // blocklet 18 is the third entry
        std::string out(1000, '#');
        EXPECT_EQ(reader->read(18, S("f1-18"), 2000, 1000, out.data()), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out, data.substr(2000, 1000));
        }
        EXPECT_EQ(metrics->local.load(), c.local);
        EXPECT_EQ(metrics->remote.load(), c.remote);
        // The facade changes no flag.
        EXPECT_EQ(loc->shortCircuit, c.shortCircuit);
        EXPECT_EQ(loc->cachedRemote, c.cachedRemote);
        // Outside the window, or an entry without slot and replicas: -1.
        EXPECT_EQ(reader->read(15, S("f1-15"), 0, 10, out.data()), -1);
        EXPECT_EQ(reader->read(19, S("f1-19"), 0, 10, out.data()), -1);
        EXPECT_EQ(reader->read(16, S("f1-16"), 0, 10, out.data()), -1);
        EXPECT_EQ(reader->close(), 0);
    }
    // No window at all.
    DistributedBlockletCacheReader fresh(connector, context(0), waits);
    char b[4];
    EXPECT_EQ(fresh.read(0, S("f1-0"), 0, 4, b), -1);
}

TEST_F(DistReplicaReaderTest, LocalReaderKeepsTheContainerAndChecksRanges) {
    const std::string a = bytesOf(3000, 2), b = bytesOf(2000, 3);
    ASSERT_TRUE(cluster->node(0).seedBlocklets({{"f1-0", a}, {"f1-1", b}}));
    auto s0 = slotOf(0, "f1-0"), s1 = slotOf(0, "f1-1");
    ASSERT_TRUE(s0 && s1);
    ASSERT_TRUE(s0->getPath() && *s0->getPath() == *s1->getPath());
    LocalReplicaReader reader(connector, context(0));
    auto l0 = std::make_shared<BlockletLocationInfo>();
    l0->shortCircuit = true;
    l0->slot = s0;
    auto l1 = std::make_shared<BlockletLocationInfo>(*l0);
    l1->slot = s1;
    std::string out(500, '\0');
    EXPECT_EQ(reader.read(S("f1-0"), l0, 0, 500, out.data()), 0);
    EXPECT_EQ(out, a.substr(0, 500));
    EXPECT_EQ(reader.read(S("f1-0"), l0, 2500, 500, out.data()), 0);
    EXPECT_EQ(reader.read(S("f1-1"), l1, 1500, 500, out.data()), 0);
    EXPECT_EQ(out, b.substr(1500, 500));
    EXPECT_EQ(reader.opens(), 1);  // one container file, opened once
    EXPECT_EQ(metrics->local.load(), 3);
    // A range past the blocklet's end would read the next slot's bytes: refused.
    EXPECT_EQ(reader.read(S("f1-1"), l1, 1800, 500, out.data()), -1);
    EXPECT_EQ(metrics->local.load(), 3);
    // After a failure or close the container is opened again.
    EXPECT_EQ(reader.read(S("f1-0"), l0, 0, 100, out.data()), 0);
    reader.close();
    EXPECT_EQ(reader.read(S("f1-0"), l0, 0, 100, out.data()), 0);
    EXPECT_EQ(reader.opens(), 3);
}

TEST_F(DistReplicaReaderTest, RotationPassesOverDownAndSlowNodes) {
    const std::string data = bytesOf(4000, 4);
    ASSERT_TRUE(cluster->seed("f1-3", data, {0, 1, 2}));
    auto loc = std::make_shared<BlockletLocationInfo>();
    loc->cachedRemote = true;
    loc->locations = hosts({0, 1, 2});
    auto window = std::make_shared<BlockletLocationList>(1, loc);
    {
        SCOPED_TRACE("two nodes down");
        cluster->node(0).down();
        cluster->node(2).down();
        RemoteReplicaReader reader(connector, context(0), waits);
        reader.updateLocationInfo(window, 3);
        std::string out(1000, '\0');
        EXPECT_EQ(reader.read(3, S("f1-3"), 100, 1000, out.data()), 0);
        EXPECT_EQ(out, data.substr(100, 1000));
        EXPECT_EQ(metrics->remote.load(), 1);
        ASSERT_TRUE(reader.currentHost());
        EXPECT_EQ(*reader.currentHost(), cluster->node(1).address() + "#11");
        reader.close();
        EXPECT_FALSE(reader.currentHost());
        cluster->node(0).up();
        cluster->node(2).up();
    }
    {
        SCOPED_TRACE("two nodes slower than the reply bound");
        FakeOutcome slow;
        slow.delayMs = static_cast<int>(scaledMs(4000));
        cluster->node(0).always(5, slow);
        cluster->node(2).always(5, slow);
        RemoteReplicaReader reader(connector, context(0), waits);
        reader.updateLocationInfo(window, 3);
        std::string out(1000, '\0');
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(reader.read(3, S("f1-3"), 0, 1000, out.data()), 0);
        EXPECT_EQ(out, data.substr(0, 1000));
        // At most two reply bounds spent on the slow nodes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * waits.reply + waits.close * 2 +
                                                                std::chrono::seconds(2));
        EXPECT_EQ(*reader.currentHost(), cluster->node(1).address() + "#11");
        reader.close();
    }
    {
        SCOPED_TRACE("every replica fails");
        for (size_t i = 0; i < 3; ++i) cluster->node(i).always(5, FakeOutcome::failure(25002));
        RemoteReplicaReader reader(connector, context(0), waits);
        reader.updateLocationInfo(window, 3);
        char out[10];
        EXPECT_EQ(reader.read(3, S("f1-3"), 0, 10, out), -1);
        EXPECT_FALSE(reader.currentHost());
        auto empty = std::make_shared<BlockletLocationInfo>();
        empty->cachedRemote = true;
        reader.updateLocationInfo(std::make_shared<BlockletLocationList>(1, empty), 3);
        EXPECT_EQ(reader.read(3, S("f1-3"), 0, 10, out), -1);  // no replica listed
    }
}

TEST_F(DistReplicaReaderTest, StreamIsReusedAndPreReadsHit) {
    // Blocklet 0 (8 MiB) on node 0; blocklet 1 (2 MiB) on nodes 1 and 0; reads of 4 MiB.
    inode->size = 8388608 + 2 * kMiB;
    const std::string b0 = bytesOf(8388608, 5), b1 = bytesOf(2 * kMiB, 6);
    ASSERT_TRUE(cluster->seed("f1-0", b0, {0}));
    ASSERT_TRUE(cluster->seed("f1-1", b1, {1, 0}));
    auto l0 = std::make_shared<BlockletLocationInfo>();
    l0->cachedRemote = true;
    l0->locations = hosts({0});
    auto l1 = std::make_shared<BlockletLocationInfo>();
    l1->cachedRemote = true;
    l1->locations = hosts({1, 0});
    auto reader = connector->createBlockletCacheReader(context(4 * kMiB));
    ASSERT_TRUE(reader);
    reader->updateLocationInfo(std::make_shared<BlockletLocationList>(
                                   BlockletLocationList{l0, l1}),
                               0);
    std::string out(4 * kMiB, '\0');
    ASSERT_EQ(reader->read(0, S("f1-0"), 0, 4 * kMiB, out.data()), 0);
    EXPECT_EQ(out, b0.substr(0, 4 * kMiB));
    ASSERT_EQ(reader->read(0, S("f1-0"), 4 * kMiB, 4 * kMiB, out.data()), 0);
    EXPECT_EQ(out, b0.substr(4 * kMiB));
    ASSERT_EQ(reader->read(1, S("f1-1"), 0, 2 * kMiB, out.data()), 0);
    EXPECT_EQ(out.substr(0, 2 * kMiB), b1);
    EXPECT_EQ(reader->close(), 0);
    EXPECT_EQ(metrics->remote.load(), 3);
    // One stream to node 0: one download per range (the later two were pre-read), none to node 1.
    auto journal = cluster->node(0).journal();
    std::vector<std::pair<std::string, int64_t>> ranges;
    uint64_t callId = 0;
    for (const auto& j : journal) {
        if (j.method != 5) continue;
        ASSERT_EQ(j.ids.size(), 1u);
        ranges.emplace_back(j.ids[0], j.offset);
        if (callId == 0) callId = j.callId;
        EXPECT_EQ(j.callId, callId);
    }
    EXPECT_EQ(ranges, (std::vector<std::pair<std::string, int64_t>>{
                          {"f1-0", 0}, {"f1-0", 4 * kMiB}, {"f1-1", 0}}));
    EXPECT_EQ(downloads(1), 0u);
}

// A file spread node by node: at a blocklet's last read the stream moves to the next blocklet's
// node and pre-reads its first range there, so the caller meets the border with the download
// already sent; every stream is closed once, and the bytes stay right across each border.
TEST_F(DistReplicaReaderTest, StreamFollowsBlockletsAcrossNodes) {
    // Blocklets 0..2 (8 MiB) on nodes 0, 1, 2 and blocklet 3 (3 MiB) on node 0; reads of 4 MiB.
    inode->size = 3 * 8388608LL + 3 * kMiB;
    std::vector<std::string> bytes;
    const std::vector<size_t> nodeOf{0, 1, 2, 0};
    BlockletLocationList window;
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(bytesOf(i < 3 ? 8388608 : 3 * kMiB, 20 + i));
        const std::string id = "f1-" + std::to_string(i);
        ASSERT_TRUE(cluster->seed(id, bytes.back(), {nodeOf[i]}));
        auto l = std::make_shared<BlockletLocationInfo>();
        l->cachedRemote = true;
        l->locations = hosts({nodeOf[i]});
        window.push_back(l);
    }
    // No case here waits out a reply bound: the production bound keeps 4 MiB replies safe on a
    // loaded machine.
    TransferWaits roomy;
    roomy.reply = roomy.close = std::chrono::milliseconds(scaledMs(5000));
    DistributedBlockletCacheReader reader(connector, context(4 * kMiB), roomy);
    reader.updateLocationInfo(std::make_shared<BlockletLocationList>(window), 0);
    auto journalHolds = [&](size_t node, const std::string& id) {
        for (const auto& j : cluster->node(node).journal()) {
            if (j.method == 5 && j.ids == std::vector<std::string>{id} && j.offset == 0) {
                return true;
            }
        }
        return false;
    };
    std::string out(4 * kMiB, '\0');
    for (int i = 0; i < 4; ++i) {
        const int64_t size = static_cast<int64_t>(bytes[i].size());
        for (int64_t off = 0; off < size; off += 4 * kMiB) {
            const int64_t len = std::min<int64_t>(4 * kMiB, size - off);
            SCOPED_TRACE("blocklet " + std::to_string(i) + " offset " + std::to_string(off));
            ASSERT_EQ(reader.read(i, S("f1-" + std::to_string(i)), off, len, out.data()), 0);
            ASSERT_EQ(out.substr(0, static_cast<size_t>(len)),
                      bytes[i].substr(static_cast<size_t>(off), static_cast<size_t>(len)));
        }
        if (i == 3) break;
        // Before the caller reaches blocklet i + 1, the stream is on its node and its first
        // range was asked for.
        const size_t next = nodeOf[i + 1];
        ASSERT_TRUE(reader.remote().currentHost());
        EXPECT_EQ(*reader.remote().currentHost(), cluster->node(next).address() + "#11");
        const std::string nextId = "f1-" + std::to_string(i + 1);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(scaledMs(5000));
        while (!journalHolds(next, nextId) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(journalHolds(next, nextId));
    }
    EXPECT_EQ(reader.close(), 0);
    EXPECT_EQ(metrics->remote.load(), 7);
    // Each range downloaded once from its own node (a missed pre-read downloads it again), and
    // every stream a node saw was closed: node 0 had two, the others one each.
    const std::vector<std::vector<std::pair<std::string, int64_t>>> want{
        {{"f1-0", 0}, {"f1-0", 4 * kMiB}, {"f1-3", 0}},
        {{"f1-1", 0}, {"f1-1", 4 * kMiB}},
        {{"f1-2", 0}, {"f1-2", 4 * kMiB}}};
    const std::vector<size_t> streams{2, 1, 1};
    for (size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("node " + std::to_string(n));
        std::vector<std::pair<std::string, int64_t>> ranges;
        std::set<uint64_t> opened, closed;
        for (const auto& j : cluster->node(n).journal()) {
            if (j.method == 5) {
                ASSERT_EQ(j.ids.size(), 1u);
                ranges.emplace_back(j.ids[0], j.offset);
                opened.insert(j.callId);
            } else if (j.method == 6) {
                closed.insert(j.callId);
            }
        }
        EXPECT_EQ(ranges, want[n]);
        EXPECT_EQ(opened.size(), streams[n]);
        EXPECT_EQ(closed, opened);
    }
}

// The node the stream moves to at a border fails: the read falls back to the blocklet's other
// replica, a blocklet no live node holds fails (-1, the caller reads the backend), and the next
// blocklet is read right again.
TEST_F(DistReplicaReaderTest, BorderToAFailedNodeFallsBack) {
    // Blocklet 0 on node 0, blocklet 1 on nodes 1 and 2, blocklet 2 on node 1 only, blocklet 3
    // (1 MiB) on node 0; node 1 is down. Reads of 4 MiB.
    inode->size = 3 * 8388608LL + kMiB;
    const std::vector<std::vector<size_t>> nodesOf{{0}, {1, 2}, {1}, {0}};
    std::vector<std::string> bytes;
    BlockletLocationList window;
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(bytesOf(i < 3 ? 8388608 : kMiB, 40 + i));
        ASSERT_TRUE(cluster->seed("f1-" + std::to_string(i), bytes.back(), nodesOf[i]));
        auto l = std::make_shared<BlockletLocationInfo>();
        l->cachedRemote = true;
        l->locations = hosts(nodesOf[i]);
        window.push_back(l);
    }
    cluster->node(1).down();
    // No case here waits out a reply bound: the production bound keeps 4 MiB replies safe on a
    // loaded machine.
    TransferWaits roomy;
    roomy.reply = roomy.close = std::chrono::milliseconds(scaledMs(5000));
    DistributedBlockletCacheReader reader(connector, context(4 * kMiB), roomy);
    reader.updateLocationInfo(std::make_shared<BlockletLocationList>(window), 0);
    std::string out(4 * kMiB, '\0');
    for (int i = 0; i < 4; ++i) {
        const int64_t size = static_cast<int64_t>(bytes[i].size());
        for (int64_t off = 0; off < size; off += 4 * kMiB) {
            const int64_t len = std::min<int64_t>(4 * kMiB, size - off);
            SCOPED_TRACE("blocklet " + std::to_string(i) + " offset " + std::to_string(off));
            const int rc = reader.read(i, S("f1-" + std::to_string(i)), off, len, out.data());
            if (i == 2) {
                EXPECT_EQ(rc, -1);
                continue;
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(out.substr(0, static_cast<size_t>(len)),
                      bytes[i].substr(static_cast<size_t>(off), static_cast<size_t>(len)));
        }
    }
    reader.close();
    cluster->node(1).up();
}

TEST_F(DistReplicaReaderTest, RandomReaderClearsTheFlagsThatFailed) {
    const std::string data = bytesOf(5000, 7);
    ASSERT_TRUE(cluster->seed("f1-4", data, {0, 1}));
    RandomReplicaReader reader(connector, context(0), waits);
    auto loc = std::make_shared<BlockletLocationInfo>();
    loc->shortCircuit = true;
    loc->slot = slotOf(0, "f1-4");
    loc->cachedRemote = true;
    loc->locations = hosts({1});
    std::string out(300, '\0');
    EXPECT_EQ(reader.read(4, S("f1-4"), loc, 10, 300, out.data()), 0);
    EXPECT_EQ(out, data.substr(10, 300));
    EXPECT_EQ(metrics->local.load(), 1);
    EXPECT_EQ(downloads(1), 0u);

    loc->slot = withPath(*loc->slot, dir / "gone");
    EXPECT_EQ(reader.read(4, S("f1-4"), loc, 20, 300, out.data()), 0);
    EXPECT_EQ(out, data.substr(20, 300));
    EXPECT_FALSE(loc->shortCircuit);
    EXPECT_TRUE(loc->cachedRemote);
    EXPECT_EQ(metrics->remote.load(), 1);

    cluster->node(1).always(7, FakeOutcome::failure(25002));
    cluster->node(1).clearReceived();
    auto bad = std::make_shared<BlockletLocationInfo>(*loc);
    bad->locations = hosts({1, 2});  // 2 holds nothing, 1 refuses
    EXPECT_EQ(reader.read(4, S("f1-4"), bad, 0, 300, out.data()), -1);
    EXPECT_FALSE(bad->cachedRemote);
    const size_t before = downloads(1) + downloads(2);
    EXPECT_EQ(before, 2u);  // one attempt per replica
    EXPECT_EQ(reader.read(4, S("f1-4"), bad, 0, 300, out.data()), -1);  // nothing tried again
    EXPECT_EQ(downloads(1) + downloads(2), before);

    auto none = std::make_shared<BlockletLocationInfo>();
    none->cachedRemote = true;
    none->locations = std::make_shared<StringPtrList>();
    EXPECT_EQ(reader.read(4, S("f1-4"), none, 0, 300, out.data()), -1);
    EXPECT_FALSE(none->cachedRemote);
    EXPECT_EQ(reader.close(), 0);
}

TEST_F(DistReplicaReaderTest, UntrustedLockPathsAreRefused) {
    const std::string data = bytesOf(3000, 8);
    ASSERT_TRUE(cluster->seed("f1-2", data, {0, 1}));
    auto slot = slotOf(0, "f1-2");
    ASSERT_TRUE(slot && slot->getPath());
    const std::filesystem::path real(*slot->getPath());
    const std::string dotdot = (real.parent_path() / ".." / real.parent_path().filename() /
                                real.filename())
                                   .string();
    const std::string link = dir / "link-to-container";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {{"a '..' component", dotdot}, {"a symlink", link}, {"a relative path", "c1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metrics->local = 0;
        metrics->remote = 0;
        auto loc = std::make_shared<BlockletLocationInfo>();
        loc->shortCircuit = true;
        loc->slot = withPath(*slot, c.path);
        loc->cachedRemote = true;
        loc->locations = hosts({1});
        auto window = std::make_shared<BlockletLocationList>(1, loc);
        DistributedBlockletCacheReader reader(connector, context(0), waits);
        reader.updateLocationInfo(window, 2);
        std::string out(100, '\0');
        EXPECT_EQ(reader.read(2, S("f1-2"), 0, 100, out.data()), 0);
        EXPECT_EQ(out, data.substr(0, 100));
        EXPECT_EQ(metrics->local.load(), 0);
        EXPECT_EQ(metrics->remote.load(), 1);
        // The random reader refuses it too and falls back to the replica.
        auto copy = std::make_shared<BlockletLocationInfo>(*loc);
        EXPECT_EQ(reader.randomRead(2, S("f1-2"), copy, 0, 100, out.data()), 0);
        EXPECT_FALSE(copy->shortCircuit);
        EXPECT_EQ(metrics->local.load(), 0);
        reader.close();
    }
    EXPECT_FALSE(dist_replica::isTrustedNodePath(S(std::string("/a/b\0c", 6))));
    EXPECT_TRUE(dist_replica::isTrustedNodePath(S("/a/b..c/d")));
}

}  // namespace dist_replica_reader_test
}  // namespace kestrun::testing::dist
