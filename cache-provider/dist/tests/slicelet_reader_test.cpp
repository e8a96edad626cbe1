// The slicelet reader against three fake cache nodes: files seeded on their ring owners only,
// reads under node faults (down, short and long replies, refusals, no channel), the node list
// rules, and one transfer context per node under concurrent first reads.

#include "cache-provider/dist/slicelet_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cache-provider/dist/slicelet_cache_connector.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/client_metrics_service.h"
#include "common/consistent_hash.h"
#include "common/inode_info.h"
#include "common/kestrun_url.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace kestrun::testing::dist {
namespace slicelet_reader_test {

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) & 0xff);
    return s;
}

std::shared_ptr<InodeInfo> fileOf(const std::string& name, const std::string& etag, int64_t size) {
    auto inode = std::make_shared<InodeInfo>();
    inode->fileName = S(name);
    inode->etag = S(etag);
    inode->size = size;
    return inode;
}

StringPtrListPtr listOf(const std::vector<std::string>& names) {
    auto list = std::make_shared<StringPtrList>();
    for (const auto& n : names) list->push_back(S(n));
    return list;
}

class SliceletReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster = std::make_unique<FakeCacheCluster>(dir.str(), 3);
        metrics = std::make_shared<ClientMetricsService>(ClientMetricsServiceSettings{});
        connector = makeConnector("", "", {}, scaledMs(3000), metrics);
        for (const auto& a : cluster->addresses()) ring.add_node(a);
    }

    // The index of the node that owns the file's key.
    size_t ownerOf(const std::string& name) const {
        const std::string owner = ring.get_node(KestrunUrl(name).getPath());
        auto addresses = cluster->addresses();
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (addresses[i] == owner) return i;
        }
        return addresses.size();
    }

    // Seeds the file on its owner only and returns the owner's index.
    size_t seed(const std::string& name, const std::string& etag, const std::string& bytes) {
        size_t owner = ownerOf(name);
        cluster->node(owner).seedSlicelet(name, etag, bytes);
        return owner;
    }

    // Reads [offset, offset + length) into a buffer with guard bytes behind it; the guard must
    // stay untouched whatever the outcome.
    int readInto(SliceletReader& reader, const std::shared_ptr<InodeInfo>& file, int64_t offset,
                 int64_t length, std::string& out) {
        std::vector<char> buffer(static_cast<size_t>(length) + kGuard, kFill);
        int rc = reader.read(file, offset, length, buffer.data());
        for (size_t i = static_cast<size_t>(length); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kFill) << "byte " << i << " written past the buffer";
        }
        out.assign(buffer.data(), static_cast<size_t>(length));
        return rc;
    }

    static constexpr size_t kGuard = 64;
    static constexpr char kFill = '\x5a';
    CacheTestDir dir;
    std::unique_ptr<FakeCacheCluster> cluster;
    std::shared_ptr<ClientMetricsService> metrics;
    std::shared_ptr<DistCacheConnector> connector;
    chef::consistent_hash ring{3};
};

// Each file is read from the node that owns it on the ring and from no other; the caller's list
// is sorted in place; the metrics count the requested bytes.
TEST_F(SliceletReaderTest, ReadsEachFileFromItsRingOwner) {
    SliceletCacheConnector slicelets(connector);
    auto addresses = cluster->addresses();
    auto list = listOf({addresses[2], addresses[0], addresses[1]});
    slicelets.updateNodes(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                               [](const StringPtr& a, const StringPtr& b) { return *a < *b; }));

    std::vector<size_t> owners;
    std::vector<std::string> contents;
    const int kFiles = 24;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "qor://bucket/dir/file-" + std::to_string(i);
        contents.push_back(pattern(100 + i * 37, i));
        owners.push_back(seed(name, "etag-" + std::to_string(i), contents.back()));
    }
    int64_t bytes = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "qor://bucket/dir/file-" + std::to_string(i);
        auto file =
            fileOf(name, "etag-" + std::to_string(i), static_cast<int64_t>(contents[i].size()));
        std::string got;
        ASSERT_EQ(readInto(*slicelets.getReader(), file, 0, file->size, got), 0) << name;
        EXPECT_EQ(got, contents[i]);
        bytes += file->size;
        // A range inside the file.
        ASSERT_EQ(slicelets.read(file, 7, 20, got.data()), 0);
        EXPECT_EQ(got.substr(0, 20), contents[i].substr(7, 20));
        bytes += 20;
    }
    for (size_t n = 0; n < cluster->size(); ++n) {
        for (const auto& call : cluster->node(n).journal()) {
            if (call.method != 8) continue;
            const size_t i = std::stoul(call.path.substr(call.path.rfind('-') + 1));
            EXPECT_EQ(owners[i], n) << call.path << " read from node " << n;
        }
    }
    EXPECT_EQ(metrics->reportedCounters().sliceletReadOps().get(), 2 * kFiles);
    EXPECT_EQ(metrics->reportedCounters().sliceletReadBytes().get(), bytes);
    EXPECT_LE(slicelets.getReader()->contextCount(), 3u);
}

// Faults of the owner: each read fails with -1, writes nothing past the buffer, and the next
// read after the fault succeeds again.
TEST_F(SliceletReaderTest, FaultTable) {
    SliceletReader reader(connector);
    reader.updateNodes(listOf(cluster->addresses()));
    const std::string name = "qor://bucket/faults/small";
    const std::string bytes = pattern(4000, 3);
    FakeCacheNode& owner = cluster->node(seed(name, "e1", bytes));
    auto file = fileOf(name, "e1", 4000);

    struct Case {
        const char* what;
        std::function<void()> inject;
        std::function<void()> heal;
        int64_t offset;
        int64_t length;
    };
    const std::vector<Case> cases = {
        {"node down", [&] { owner.down(); }, [&] { ASSERT_TRUE(owner.up()); }, 0, 4000},
        {"short reply", [&] { owner.script(8, {FakeOutcome::reply(bytes.substr(0, 3999))}); },
         [] {}, 0, 4000},
        {"long reply", [&] { owner.script(8, {FakeOutcome::reply(bytes + "0123456789")}); }, [] {},
         0, 4000},
        {"long reply of a range",
         [&] { owner.script(8, {FakeOutcome::reply(bytes.substr(100, 200))}); }, [] {}, 100, 50},
        {"empty reply", [&] { owner.script(8, {FakeOutcome::reply("")}); }, [] {}, 0, 10},
        {"refused", [&] { owner.script(8, {FakeOutcome::failure(FakeCacheNode::kNotHeld)}); },
         [] {}, 0, 4000},
        {"range past the end", [] {}, [] {}, 3990, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.inject();
        std::string got;
        EXPECT_EQ(readInto(reader, file, c.offset, c.length, got), -1);
        EXPECT_EQ(got, std::string(static_cast<size_t>(c.length), kFill)) << "buffer changed";
        c.heal();
        ASSERT_EQ(readInto(reader, file, 0, 4000, got), 0);
        EXPECT_EQ(got, bytes);
    }
    // Another etag is another file: not held.
    std::string got;
    EXPECT_EQ(readInto(reader, fileOf(name, "e2", 4000), 0, 4000, got), -1);
    // A file without etag asks without one.
    auto plain = fileOf(name, "", 4000);
    plain->etag = nullptr;
    EXPECT_EQ(readInto(reader, plain, 0, 4000, got), -1);
    owner.seedSlicelet(name, "", bytes.substr(0, 100));
    ASSERT_EQ(readInto(reader, plain, 0, 100, got), 0);
    EXPECT_EQ(got, bytes.substr(0, 100));
}

// A node to which no channel can be made fails the read without an exception and keeps no
// context; the next read of the node tries the channel again.
TEST_F(SliceletReaderTest, NodeWithoutChannelIsTriedAgain) {
    SliceletReader broken(connector);
    broken.updateNodes(listOf({"not an address"}));
    std::string got;
    auto file = fileOf("qor://bucket/x", "e", 10);
    EXPECT_EQ(readInto(broken, file, 0, 10, got), -1);
    EXPECT_EQ(readInto(broken, file, 0, 10, got), -1);
    EXPECT_EQ(broken.contextCount(), 0u);

    std::atomic<int> made{0};
    SliceletReaderSettings s;
    s.makeContext = [&](const StringPtr& node) -> TransferContextPtr {
        if (made++ == 0) return nullptr;  // the first channel cannot be set up
        return connector->getStreamClient()->initContext(node);
    };
    SliceletReader reader(connector, s);
    reader.updateNodes(listOf(cluster->addresses()));
    const std::string name = "qor://bucket/retry";
    seed(name, "e", "retried bytes");
    file = fileOf(name, "e", 13);
    EXPECT_EQ(readInto(reader, file, 0, 13, got), -1);
    EXPECT_EQ(reader.contextCount(), 0u);
    ASSERT_EQ(readInto(reader, file, 0, 13, got), 0);
    EXPECT_EQ(got, "retried bytes");
    ASSERT_EQ(readInto(reader, file, 0, 13, got), 0);
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(reader.contextCount(), 1u);
}

// No ring before a list with a name; a null, empty or nameless list keeps the ring as it is;
// "b, a, a" is sorted in place into a ring of two nodes.
TEST_F(SliceletReaderTest, NodeListRules) {
    SliceletReader reader(connector);
    const std::string name = "qor://bucket/list";
    seed(name, "e", "0123456789");
    auto file = fileOf(name, "e", 10);
    std::string got;
    EXPECT_EQ(readInto(reader, file, 0, 10, got), -1);
    for (auto list : {StringPtrListPtr(), listOf({}), listOf({""})}) {
        reader.updateNodes(list);
        EXPECT_EQ(reader.ring(), nullptr);
        EXPECT_EQ(readInto(reader, file, 0, 10, got), -1);
    }
    size_t calls = 0;
    for (size_t n = 0; n < cluster->size(); ++n) calls += cluster->node(n).count(8);
    EXPECT_EQ(calls, 0u) << "a read without a ring sent a call";

    auto bad = listOf({"b", "a", "a"});
    bad->insert(bad->begin() + 1, nullptr);
    reader.updateNodes(bad);
    ASSERT_EQ(bad->size(), 4u);
    EXPECT_EQ(bad->at(0), nullptr);
    EXPECT_EQ(*bad->at(1), "a");
    EXPECT_EQ(*bad->at(2), "a");
    EXPECT_EQ(*bad->at(3), "b");
    ASSERT_NE(reader.ring(), nullptr);
    EXPECT_EQ(reader.ring()->nodeSet.size(), 2u);
    EXPECT_EQ(reader.ring()->pointMap.size(), 6u);

    reader.updateNodes(listOf(cluster->addresses()));
    ASSERT_EQ(readInto(reader, file, 0, 10, got), 0);
    auto kept = reader.ring();
    reader.updateNodes(nullptr);
    reader.updateNodes(listOf({}));
    EXPECT_EQ(reader.ring(), kept);
    ASSERT_EQ(readInto(reader, file, 0, 10, got), 0);
    EXPECT_EQ(got, "0123456789");
}

// The largest slicelet (1 MiB - 1) and one byte more both come through whole.
TEST_F(SliceletReaderTest, ReadsAroundOneMebibyte) {
    SliceletReader reader(connector);
    reader.updateNodes(listOf(cluster->addresses()));
    for (int64_t size : {int64_t{1048575}, int64_t{1048576}}) {
        SCOPED_TRACE(size);
        const std::string name = "qor://bucket/big-" + std::to_string(size);
        const std::string bytes = pattern(static_cast<size_t>(size), static_cast<int>(size));
        seed(name, "e", bytes);
        std::string got;
        ASSERT_EQ(readInto(reader, fileOf(name, "e", size), 0, size, got), 0);
        EXPECT_TRUE(got == bytes);
    }
}

// Eight threads reading files of one node for the first time at once make one context.
TEST_F(SliceletReaderTest, ConcurrentFirstReadsShareOneContext) {
    SliceletReader reader(connector);
    const std::string node = cluster->addresses()[1];
    reader.updateNodes(listOf({node}));
    for (int i = 0; i < 8; ++i) {
        cluster->node(1).seedSlicelet("qor://b/c" + std::to_string(i), "e", pattern(500, i));
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            std::string buffer(500, '\0');
            if (reader.read(fileOf("qor://b/c" + std::to_string(i), "e", 500), 0, 500,
                            buffer.data()) == 0 &&
                buffer == pattern(500, i)) {
                ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(reader.contextCount(), 1u);
}

}  // namespace slicelet_reader_test
}  // namespace kestrun::testing::dist
