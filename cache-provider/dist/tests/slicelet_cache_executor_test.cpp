// Slicelet cache runs against three fake cache nodes: small files batched to their ring owners
// and readable there afterwards, the retry schedule (recorded through the injected sleep), the
// wait for a ring, and runs whose batches or files failed reporting failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "cache-provider/dist/slicelet_cache_connector.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/client_call_base.h"
#include "common/consistent_hash.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_batch_cache_filelet_reply_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_url.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace kestrun::testing::dist {
namespace slicelet_cache_executor_test {

namespace pt = kestrun::protocol::type;
using std::chrono::milliseconds;

std::string bytesOf(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return s;
}

std::shared_ptr<InodeInfo> inodeOf(const std::string& name, int64_t size) {
    auto inode = std::make_shared<InodeInfo>();
    inode->fileName = S(name);
    inode->etag = S("e");
    inode->size = size;
    return inode;
}

StringPtrListPtr nodeList(const std::vector<std::string>& names) {
    auto list = std::make_shared<StringPtrList>();
    for (const auto& n : names) list->push_back(S(n));
    return list;
}

std::string addReply(const std::string& id) {
    pt::StsBatchCacheFileletReplyProto reply;
    reply.setBatchId(S(id));
    return *reply.encode();
}

std::string progressReply(int32_t state, int32_t finish, int32_t failed) {
    pt::StsBatchCacheFileletReplyProto reply;
    reply.setBatchId(S("b"));
    reply.setStatus(state);
    reply.setFinishCount(finish);
    reply.setFailedCount(failed);
    return *reply.encode();
}

class SliceletCacheExecutorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster = std::make_unique<FakeCacheCluster>(dir.str(), 3);
        connector = makeConnector("", "", {}, scaledMs(3000));
        for (const auto& a : cluster->addresses()) ring.add_node(a);
        header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        settings.sleep = [this](milliseconds d) {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(d.count());
            if (onSleep) onSleep();
        };
        settings.progressOut = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            output += text;
        };
        settings.batchFiles = 4;
    }

    // Each node caches a file by seeding it as a slicelet from `contents`.
    void loadFromContents() {
        for (size_t n = 0; n < cluster->size(); ++n) {
            FakeCacheNode* node = &cluster->node(n);
            FakeBatchCacheScript script;
            script.runningRounds = 1;
            script.loader = [this, node](const FakeBatchCacheItem& item) {
                auto it = contents.find(item.fileName);
                if (it == contents.end()) return false;
                node->seedSlicelet(item.fileName, "e", it->second);
                return true;
            };
            node->setBatchCacheScript(script);
        }
    }

    CacheFileListPtr filesOf(const std::vector<std::pair<std::string, int64_t>>& list) {
        auto files = std::make_shared<CacheFileListPtr::element_type>();
        for (const auto& [name, size] : list) {
            files->push_back(inodeOf(name, size)->toFileletStatusProto());
        }
        return files;
    }

    std::vector<int64_t> takeSleeps() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(sleeps, {});
    }

    std::vector<FakeNodeCall> batchCalls(size_t n, const char* command) {
        std::vector<FakeNodeCall> out;
        for (const auto& c : cluster->node(n).journal()) {
            if (c.method == 2014 && c.command == command) out.push_back(c);
        }
        return out;
    }

    CacheTestDir dir;
    std::unique_ptr<FakeCacheCluster> cluster;
    std::shared_ptr<DistCacheConnector> connector;
    chef::consistent_hash ring{3};
    pt::RequestHeaderProtoPtr header;
    SliceletReaderSettings settings;
    std::mutex mutex;
    std::vector<int64_t> sleeps;
    std::function<void()> onSleep;
    std::string output;
    std::map<std::string, std::string> contents;
};

// Files of 1 byte to 1 MiB - 1 go to their ring owners in batches of at most `batchFiles`, in
// list order; empty and larger files are skipped; what was cached reads back from the owner.
TEST_F(SliceletCacheExecutorTest, FilesBatchedToTheirRingOwners) {
    std::vector<std::pair<std::string, int64_t>> list;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "qor://bucket/small/f" + std::to_string(i);
        const size_t size = 1 + static_cast<size_t>(i) * 101;
        contents[name] = bytesOf(size, i);
        list.emplace_back(name, static_cast<int64_t>(size));
    }
    contents["qor://bucket/edge/max"] = bytesOf(1048575, 7);
    list.emplace_back("qor://bucket/edge/max", 1048575);
    list.emplace_back("qor://bucket/edge/over", 1048576);
    list.emplace_back("qor://bucket/edge/empty", 0);
    loadFromContents();
    SliceletCacheConnector slicelets(connector, settings);
    slicelets.updateNodes(nodeList(cluster->addresses()));

    ASSERT_EQ(slicelets.cache(filesOf(list), header), 0);

    std::map<std::string, size_t> ownerOf;
    for (const auto& [name, size] : contents) {
        const std::string owner = ring.get_node(KestrunUrl(name).getPath());
        auto addresses = cluster->addresses();
        ownerOf[name] = static_cast<size_t>(std::find(addresses.begin(), addresses.end(), owner) -
                                            addresses.begin());
    }
    std::vector<std::string> sent;
    for (size_t n = 0; n < cluster->size(); ++n) {
        std::vector<std::string> expected;
        for (const auto& [name, size] : list) {
            if (ownerOf.count(name) && ownerOf[name] == n) expected.push_back(name);
        }
        std::vector<std::string> got;
        auto adds = batchCalls(n, "add");
        ASSERT_EQ(adds.size(), (expected.size() + 3) / 4) << "node " << n;
        for (const auto& add : adds) {
            EXPECT_TRUE(add.decoded);
            EXPECT_EQ(add.nsName, "ns1");
            EXPECT_LE(add.ids.size(), 4u);
            got.insert(got.end(), add.ids.begin(), add.ids.end());
        }
        EXPECT_EQ(got, expected) << "node " << n;
        EXPECT_EQ(batchCalls(n, "progress").size(), 2 * adds.size());
    }
    // One poll pause per running answer; no retry.
    for (auto s : takeSleeps()) EXPECT_EQ(s, 500);
    EXPECT_NE(output.find("\tcurrent batch:33\tfinish:31\terror:0\n"), std::string::npos) << output;
    EXPECT_EQ(output.substr(output.size() - 6), "done.\n");

    for (const auto& [name, bytes] : contents) {
        std::string buffer(bytes.size(), '\0');
        ASSERT_EQ(slicelets.read(inodeOf(name, static_cast<int64_t>(bytes.size())), 0,
                                 static_cast<int64_t>(bytes.size()), buffer.data()),
                  0)
            << name;
        EXPECT_TRUE(buffer == bytes) << name;
    }
}

// The waits of one batch on one node, by how the node answers: failed calls are sent again
// after 7 and 13 s, failed batches added again after 2, 8, 18 and 32 s.
TEST_F(SliceletCacheExecutorTest, RetrySchedule) {
    struct Case {
        const char* what;
        std::vector<FakeOutcome> script;
        FakeBatchCacheScript node;
        int result;
        std::vector<int64_t> sleeps;
        size_t adds;
    };
    const FakeOutcome fail = FakeOutcome::failure(1008, "busy");
    FakeBatchCacheScript ok;
    ok.finishCount = 1;
    FakeBatchCacheScript batchFails;
    batchFails.finalState = -1;
    FakeBatchCacheScript fileFails;
    fileFails.failedCount = 1;
    const std::vector<Case> cases = {
        {"done at once", {}, ok, 0, {}, 1},
        {"two adds fail", {fail, fail}, ok, 0, {7000, 13000}, 3},
        {"three adds fail", {fail, fail, fail}, ok, 0, {7000, 13000, 2000}, 4},
        {"two polls fail",
         {FakeOutcome::reply(addReply("b")), fail, fail,
          FakeOutcome::reply(progressReply(0, 1, 0))},
         ok,
         0,
         {7000, 13000},
         1},
        {"undecodable poll",
         {FakeOutcome::reply(addReply("b")), FakeOutcome::reply("junk")},
         ok,
         0,
         {2000},
         2},
        {"add without command id", {FakeOutcome::reply("")}, ok, 0, {2000}, 2},
        {"batch always fails", {}, batchFails, -1, {2000, 8000, 18000, 32000}, 5},
        {"a file failed", {}, fileFails, -1, {}, 1},
    };
    FakeCacheNode& node = cluster->node(0);
    SliceletCacheConnector slicelets(connector, settings);
    slicelets.updateNodes(nodeList({node.address()}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        node.clearReceived();
        node.setBatchCacheScript(c.node);
        node.script(2014, c.script);
        EXPECT_EQ(slicelets.cache(filesOf({{"qor://bucket/one", 10}}), header), c.result);
        EXPECT_EQ(takeSleeps(), c.sleeps);
        // Adds sent, whether answered by a script or by the node.
        EXPECT_EQ(batchCalls(0, "add").size(), c.adds);
    }
}

// A node that refuses every batch call makes the run fail after the full schedule; the other
// nodes' files are cached all the same, and the report counts the lost files as errors.
TEST_F(SliceletCacheExecutorTest, NodeThatAlwaysFailsMakesCacheFail) {
    std::vector<std::pair<std::string, int64_t>> list;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "qor://bucket/n/f" + std::to_string(i);
        contents[name] = bytesOf(64, i);
        list.emplace_back(name, 64);
    }
    loadFromContents();
    // The owner of the first file fails.
    const std::string failing = ring.get_node(KestrunUrl(list[0].first).getPath());
    size_t bad = 0;
    while (cluster->node(bad).address() != failing) ++bad;
    cluster->node(bad).always(2014, FakeOutcome::failure(FakeCacheNode::kBadRequest, "node fails"));
    size_t lost = 0;
    for (const auto& [name, size] : list) {
        if (ring.get_node(KestrunUrl(name).getPath()) == failing) ++lost;
    }
    settings.batchFiles = 100;
    SliceletCacheConnector slicelets(connector, settings);
    slicelets.updateNodes(nodeList(cluster->addresses()));

    EXPECT_EQ(slicelets.cache(filesOf(list), header), -1);
    EXPECT_EQ(cluster->node(bad).count(2014), 15u);  // 5 batch attempts x 3 calls
    EXPECT_NE(output.find("\terror:" + std::to_string(lost) + "\n"), std::string::npos) << output;
    for (const auto& [name, size] : list) {
        if (ring.get_node(KestrunUrl(name).getPath()) == failing) continue;
        std::string buffer(64, '\0');
        EXPECT_EQ(slicelets.read(inodeOf(name, 64), 0, 64, buffer.data()), 0) << name;
    }
}

// Without a ring a run checks 11 times a second apart and fails; a ring installed during the
// wait starts the run at the next check. Empty and missing lists succeed with nothing sent.
TEST_F(SliceletCacheExecutorTest, WaitsForARing) {
    SliceletCacheConnector slicelets(connector, settings);
    auto files = filesOf({{"qor://bucket/w", 5}});
    EXPECT_EQ(slicelets.cache(files, header), -1);
    EXPECT_EQ(takeSleeps(), std::vector<int64_t>(10, 1000));

    int calls = 0;
    onSleep = [&] {
        if (++calls == 3) slicelets.updateNodes(nodeList(cluster->addresses()));
    };
    FakeBatchCacheScript ok;
    ok.finishCount = 1;
    for (size_t n = 0; n < cluster->size(); ++n) cluster->node(n).setBatchCacheScript(ok);
    EXPECT_EQ(slicelets.cache(files, header), 0);
    EXPECT_EQ(takeSleeps(), std::vector<int64_t>(3, 1000));
    onSleep = nullptr;

    output.clear();
    EXPECT_EQ(slicelets.cache(filesOf({}), header), 0);
    EXPECT_EQ(slicelets.cache(nullptr, header), 0);
    EXPECT_EQ(
        slicelets.cache(filesOf({{"qor://bucket/big", 1048576}, {"qor://bucket/z", 0}}), header),
        0);
    size_t adds = 0;
    for (size_t n = 0; n < cluster->size(); ++n) adds += batchCalls(n, "add").size();
    EXPECT_EQ(adds, 1u);  // the one file of the run above
    EXPECT_EQ(output.substr(output.size() - 6), "done.\n");
}

// Entries without a file status are skipped and fail the run; the others are cached.
TEST_F(SliceletCacheExecutorTest, EntriesWithoutStatusFailTheRun) {
    FakeBatchCacheScript ok;
    ok.finishCount = 1;
    FakeCacheNode& node = cluster->node(2);
    node.setBatchCacheScript(ok);
    SliceletCacheConnector slicelets(connector, settings);
    slicelets.updateNodes(nodeList({node.address()}));
    auto files = filesOf({{"qor://bucket/good", 5}});
    files->push_back(nullptr);
    files->push_back(std::make_shared<pt::FileletStatusProto>());
    EXPECT_EQ(slicelets.cache(files, header), -1);
    auto adds = batchCalls(2, "add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].ids, std::vector<std::string>{"qor://bucket/good"});
}

}  // namespace slicelet_cache_executor_test
}  // namespace kestrun::testing::dist
