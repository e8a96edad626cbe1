// The object-store reader over the "dist" block cache, as the runtime loads its plug-in, against
// the fake namespace service with its cache methods, three fake cache nodes (node 0 is this
// host's storage service) and the local Qor store: a file cached on this host's node is read by
// short circuit, one cached on the other nodes by download; both read back the store's bytes, and
// the store serves exactly the blocklets no node holds. A small file is read whole from one node
// by slicelet, without the store.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/tests/temp_dir.h"
#include "modes/qor/call/cache/tests/dist_read_rig.h"
#include "testing/cache_node/fake_cache_node.h"

namespace kestrun::testing {
namespace dist_cache_end_to_end_test {

using namespace distread;

constexpr int64_t kSize = 3 * kBlocklet + 524288;  // four blocklets, the last one short
constexpr int64_t kBlocklets = 4;
constexpr int32_t kDownload = 5;
constexpr int32_t kDownloadRange = 7;
constexpr int32_t kShortCircuit = 2010;
constexpr int32_t kReleaseLocks = 2004;

constexpr int32_t kGetSlicelet = 8;

RigSettings withSlicelets(RigSettings s, bool slicelets) {
    if (!slicelets) return s;
    auto base = s.configure;
    s.configure = [base](LibclientOptions& options) {
        if (base) base(options);
        options.set(&LibclientSettings::sliceCacheEnable, true);
    };
    return s;
}

struct ClusterRig {
    explicit ClusterRig(bool slicelets = false)
        : cluster(nodesDir.str(), 3),
          dist(withSlicelets(distRigSettings(cluster.node(0).port(), 2000), slicelets)) {}

    // Puts the blocklets of `body` whose index is in `cached` on the nodes listed, and tells the
    // namespace service where they are.
    void seed(const std::string& fileId, const std::string& body, const std::set<int64_t>& cached,
              const std::vector<size_t>& nodes) {
        for (const int64_t i : cached) {
            const std::string id = fileId + "-" + std::to_string(i);
            const size_t from = static_cast<size_t>(i * kBlocklet);
            ASSERT_TRUE(cluster.seed(id, body.substr(from, kBlocklet), nodes)) << id;
            std::vector<std::string> locations;
            for (const size_t n : nodes) locations.push_back(cluster.addresses()[n] + "#11");
            dist.cacheNs.seedLocations(fileId, i, locations);
        }
    }

    // Downloads of the file's blocklets that node `n` answered.
    size_t downloads(size_t n, const std::string& fileId) {
        size_t count = 0;
        for (const auto& call : cluster.node(n).journal()) {
            if (call.method != kDownload && call.method != kDownloadRange) continue;
            for (const auto& id : call.ids) count += id.rfind(fileId + "-", 0) == 0;
        }
        return count;
    }

    TempDir nodesDir;
    FakeCacheCluster cluster;
    DistReadRig dist;
};

TEST(DistCacheEndToEndTest, ShortCircuitAndRemoteReadsMatchTheStore) {
    ClusterRig r;
    ASSERT_TRUE(r.dist.cache);
    ASSERT_TRUE(r.dist.waitLocalNode(r.cluster.addresses().front()))
        << "the storage connect did not name node 0";

    struct Case {
        std::string key;
        std::vector<size_t> nodes;  // where the cached blocklets are
        std::set<int64_t> cached;
        bool shortCircuit;
    };
    // "near": every blocklet on this host's node and one other; "far": three blocklets on the
    // other two nodes only, the last one in no cache.
    const std::vector<Case> cases{
        {"near", {0, 1}, {0, 1, 2, 3}, true},
        {"far", {1, 2}, {0, 1, 2}, false},
    };
    uint64_t seed = 1;
    for (const auto& c : cases) {
        const std::string body = bytesOf(kSize, seed++);
        r.dist.rig.put(c.key, body);
        auto inode = r.dist.open(c.key);
        ASSERT_TRUE(inode && inode->fileId) << c.key;
        const std::string fileId = *inode->fileId;
        r.seed(fileId, body, c.cached, c.nodes);
        const std::string etag = r.dist.storeEtag(c.key);
        ASSERT_EQ(etag, md5Hex(body));
        std::set<int64_t> uncached;
        for (int64_t b = 0; b < kBlocklets; ++b) {
            if (!c.cached.count(b)) uncached.insert(b);
        }

        for (const bool random : {false, true}) {
            SCOPED_TRACE(c.key + (random ? " random reads" : " sequential reads"));
            for (size_t n = 0; n < r.cluster.size(); ++n) r.cluster.node(n).clearReceived();
            const size_t mark = r.dist.journalMark();
            auto reader = r.dist.reader(r.dist.open(c.key), c.key);
            const std::string read = r.dist.readAll(*reader, kSize, random);
            reader->close();
            EXPECT_EQ(md5Hex(read), etag);
            EXPECT_EQ(r.dist.backendBlocklets(c.key, mark, kBlocklets), uncached);
            const size_t remote = r.downloads(1, fileId) + r.downloads(2, fileId);
            if (c.shortCircuit) {
                // Slots asked of this host's node and given back at close; no node sent data.
                EXPECT_GE(r.cluster.node(0).received(kShortCircuit).size(), 1U);
                EXPECT_GE(r.cluster.node(0).received(kReleaseLocks).size(), 1U);
                EXPECT_EQ(remote, 0U);
            } else {
                EXPECT_GE(remote, c.cached.size());
                EXPECT_EQ(r.downloads(0, fileId), 0U);
            }
        }
    }
}

TEST(DistCacheEndToEndTest, SmallFileIsReadWholeBySlicelet) {
    ClusterRig r(/*slicelets=*/true);
    ASSERT_TRUE(r.dist.cache);
    auto nodes = std::make_shared<StringPtrList>();
    for (const auto& a : r.cluster.addresses()) nodes->push_back(S(a));
    r.dist.cache->updateNodes(nodes);

    const std::string key = "small";
    const std::string body = bytesOf(300000, 7);
    r.dist.rig.put(key, body);
    auto inode = r.dist.open(key);
    ASSERT_TRUE(inode && inode->fileId);
    // Every node holds the slicelet, so the read shows which one the ring chose.
    for (size_t n = 0; n < r.cluster.size(); ++n) {
        r.cluster.node(n).seedSlicelet(inode->fileName ? *inode->fileName : "/" + key, "", body);
        r.cluster.node(n).clearReceived();
    }
    const size_t mark = r.dist.journalMark();
    auto reader = r.dist.reader(inode, key);
    const std::string read = r.dist.readAll(*reader, static_cast<int64_t>(body.size()), false);
    reader->close();
    EXPECT_EQ(md5Hex(read), r.dist.storeEtag(key));
    EXPECT_TRUE(r.dist.backendBlocklets(key, mark, 1).empty()) << "the store served the file";
    size_t asked = 0;
    for (size_t n = 0; n < r.cluster.size(); ++n) {
        asked += !r.cluster.node(n).received(kGetSlicelet).empty();
    }
    EXPECT_EQ(asked, 1U) << "one node, the ring owner, serves the file";
}

}  // namespace dist_cache_end_to_end_test
}  // namespace kestrun::testing
