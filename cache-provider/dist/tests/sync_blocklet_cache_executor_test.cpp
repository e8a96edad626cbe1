// SyncBlockletCacheExecutor against fake cache nodes (their batch-cache method, with a loader
// that records the ranges each node was given) and the fake namespace service's window-locations
// method answered from a table of the test: range placement by replica and start node, scan
// slices, batches of an add, the wait for a node list, running totals, and the failures that make
// a run report -1.

#include "cache-provider/dist/sync_blocklet_cache_executor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <mutex>
#include <set>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/sync_blocklet_cache_executor_impl.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/client_call_base.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_get_blocklet_reply_proto.h"
#include "common/generated/nss_get_blocklet_request_proto.h"
#include "common/generated/simple_blocklet_info_list_proto.h"
#include "common/generated/simple_blocklet_info_proto.h"
#include "common/generated/sts_batch_cache_filelet_reply_proto.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace sync_blocklet_cache_executor_test {

namespace pt = kestrun::protocol::type;
using Impl = SyncBlockletCacheExecutor::Impl;
using Range = std::pair<int64_t, int64_t>;  // offset, length
using std::chrono::milliseconds;

// One mebibyte; the range sizes below are built from it, so a 300 MiB file splits into 128, 128
// and 44 MiB.
constexpr int64_t kMiB = 1048576;
constexpr int64_t k128 = 128 * kMiB;

// Builds the file entry the executor reads: an inode status (name, id "id-" plus the name, size,
// type) encoded into the filelet status's inode data, the only place the executor finds it.
pt::FileletStatusProtoPtr fileStatus(const std::string& name, int64_t size,
                                     pt::FileletType type = pt::FileletType::File) {
    auto inode = std::make_shared<pt::InodeStatusProto>();
    inode->setFileName(S(name));
    inode->setFileId(S("id-" + name));
    inode->setSize(size);
    inode->setType(type);
    auto status = std::make_shared<pt::FileletStatusProto>();
    status->setInodeData(inode->encode());
    return status;
}

// Wraps a vector of statuses as the shared list the executor takes; null entries may be placed in
// it on purpose.
CacheFileListPtr listOf(std::vector<pt::FileletStatusProtoPtr> files) {
    return std::make_shared<std::vector<pt::FileletStatusProtoPtr>>(std::move(files));
}

// Encodes a batch-cache reply carrying the batch id, state and finish and failed counts, for tests
// that script the node's answers one by one.
std::string encodedReply(const std::string& id, int32_t state, int32_t finish, int32_t failed) {
    pt::StsBatchCacheFileletReplyProto reply;
    reply.setBatchId(S(id));
    reply.setStatus(state);
    reply.setFinishCount(finish);
    reply.setFailedCount(failed);
    return *reply.encode();
}

class SyncBlockletCacheExecutorTest : public ::testing::Test {
  protected:
    // Each node's loader records every range it is given under its own index and reports success,
    // so tests see placement without caching real data.
    void SetUp() override {
        cluster = std::make_unique<FakeCacheCluster>(dir.str(), 3);
        for (size_t i = 0; i < cluster->size(); ++i) {
            FakeBatchCacheScript script;
            script.loader = [this, i](const FakeBatchCacheItem& item) {
                // Loaders run on the nodes' threads and the namespace handler on the service's, so
                // all shared test state is touched under this one mutex.
                std::lock_guard<std::mutex> lock(mutex);
                loaded[i][item.fileName].emplace_back(item.offset, item.length);
                return true;
            };
            cluster->node(i).setBatchCacheScript(script);
        }
        // Answers the window-locations call with one info per index in [start, end): non-empty
        // locations for ids in cachedIds, empty ones otherwise; ids in failAsk get a failure, and
        // every id asked is logged.
        nss.setHandler(kNssAskBlocklets, [this](const ReceivedCall& call) {
            auto request = pt::NssGetBlockletRequestProto::fromData(S(call.body));
            // A request that does not decode or has no inode id gets a failure and is not logged
            // in `asked`.
            if (!request || !request->getInodeId()) return FakeOutcome::failure(23007, "bad");
            std::lock_guard<std::mutex> lock(mutex);
            const std::string id = *request->getInodeId();
            asked.push_back(id);
            if (failAsk.count(id)) return FakeOutcome::failure(23005, "scripted");
            auto infos = std::make_shared<std::vector<pt::SimpleBlockletInfoProtoPtr>>();
            for (int32_t i = request->getStartIndex(); i < request->getEndIndex(); ++i) {
                auto info = std::make_shared<pt::SimpleBlockletInfoProto>();
                info->setLocations(S(cachedIds.count(id) ? "10.0.0.1:1#11;10.0.0.2:1#11" : ""));
                infos->push_back(info);
            }
            auto list = std::make_shared<pt::SimpleBlockletInfoListProto>();
            list->setBlocklets(infos);
            pt::NssGetBlockletReplyProto reply;
            reply.setBlockletsData(list->encode());
            return FakeOutcome::reply(*reply.encode());
        });
        // The connector is built once with the namespace service's address; tests needing another
        // timeout or no node list replace it.
        connector = makeConnector(nss.address(), "");
        setNodes(cluster->addresses());
        header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
    }

    // Pushes a node list into the connector; an empty vector gives an empty list, unlike a fresh
    // connector whose list was never set.
    void setNodes(const std::vector<std::string>& addresses) {
        auto nodes = std::make_shared<StringPtrList>();
        for (const auto& a : addresses) nodes->push_back(S(a));
        connector->updateNodes(nodes);
    }

    // The clock is fixed at `now`, so the start node stays the same through a run; sleeps are
    // recorded instead of waited and progress lines are collected in `output`.
    CacheExecutorSettings settings(int64_t now = 0) {
        CacheExecutorSettings s;
        s.nowMillis = [now] { return now; };
        s.sleep = [this](milliseconds d) {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(d);
        };
        s.progressOut = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            output += line;
        };
        return s;
    }

    // A settings value with no sleep hook is replaced by the recording defaults at clock 0, so
    // only tests that pass their own hooks keep them.
    int32_t run(CacheFileListPtr files, int32_t replica, CacheFileListPtr incremental = nullptr,
                CacheExecutorSettings s = {}) {
        if (!s.sleep) s = settings();
        SyncBlockletCacheExecutor executor(connector, std::move(files), header, false, replica,
                                           std::move(incremental), std::move(s));
        return executor.execute();
    }

    // Ranges node i was given for file `name`, in arrival order.
    std::vector<Range> rangesOf(size_t i, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return loaded[i][name];
    }

    // Counts this node's batch-cache calls whose command is "add", adding each match as 1.
    size_t adds(size_t i) {
        size_t n = 0;
        for (const auto& call : cluster->node(i).journal()) {
            n += call.method == kStsBatchCacheFilelet && call.command == "add";
        }
        return n;
    }

    CacheTestDir dir;
    FakeNamespaceService nss;
    std::unique_ptr<FakeCacheCluster> cluster;
    std::shared_ptr<DistCacheConnector> connector;
    pt::RequestHeaderProtoPtr header;

    std::mutex mutex;
    // node index, then file name, then the ranges in arrival order.
    std::map<size_t, std::map<std::string, std::vector<Range>>> loaded;
    std::vector<std::string> asked;
    // cachedIds makes the first window report locations; failAsk makes the namespace call fail for
    // that id.
    std::set<std::string> cachedIds, failAsk;
    std::vector<milliseconds> sleeps;
    std::string output;
};

// A 300 MiB file: three ranges, each on `replica` nodes taken in turn from the start node.
TEST_F(SyncBlockletCacheExecutorTest, RangesGoToReplicaNodesFromTheStartNode) {
    // 300 MiB splits into two full 128 MiB ranges and a 44 MiB tail.
    const Range r0{0, k128}, r1{k128, k128}, r2{2 * k128, 44 * kMiB};
    struct Case {
        const char* name;
        int32_t replica;
        int64_t clock;  // start node = clock % 3
        std::vector<std::vector<Range>> perNode;  // nodes A, B, C
    };
    // Nodes are taken in turn across ranges from the start node: for replica 2 from B the run goes
    // B,C for r0, A,B for r1 and C,A for r2; a replica above the node count or -1 puts each range
    // on all three, and 0 caches nothing yet still succeeds.
    const std::vector<Case> cases = {
        {"replica 2 from B", 2, 1, {{r1, r2}, {r0, r1}, {r0, r2}}},
        {"replica 1 from C", 1, 5, {{r1}, {r2}, {r0}}},
        {"replica 5 on 3 nodes", 5, 0, {{r0, r1, r2}, {r0, r1, r2}, {r0, r1, r2}}},
        {"replica -1 on 3 nodes", -1, 0, {{r0, r1, r2}, {r0, r1, r2}, {r0, r1, r2}}},
        {"replica 0", 0, 0, {{}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded ranges and output carry over between cases, so both are reset before each run.
        loaded.clear();
        output.clear();
        const std::string file = std::string("qor://b/") + c.name;
        EXPECT_EQ(run(listOf({fileStatus(file, 300 * kMiB)}), c.replica, nullptr,
                      settings(c.clock)),
                  0);
        // The connector keeps its node list sorted by address (the slicelet ring sorts it), so
        // A, B and C are the nodes in address order.
        std::vector<size_t> order{0, 1, 2};
        const auto addresses = cluster->addresses();
        std::sort(order.begin(), order.end(),
                  [&](size_t x, size_t y) { return addresses[x] < addresses[y]; });
        for (size_t n = 0; n < 3; ++n) {
            EXPECT_EQ(rangesOf(order[n], file), c.perNode[n]) << "node " << n;
        }
        EXPECT_NE(output.find("done.\n"), std::string::npos);
    }
}

// Slices split the file count into windows of the namespace scan: 12000 gives three of 5000, the
// last reaching 15000 past the count, and a million gives 50 slices 20000 wide.
TEST_F(SyncBlockletCacheExecutorTest, ScanSlicesAndEveryFileAskedOnce) {
    using Slices = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(Impl::scanSlices(0), Slices{});
    EXPECT_EQ(Impl::scanSlices(5000), (Slices{{0, 5000}}));
    EXPECT_EQ(Impl::scanSlices(12000), (Slices{{0, 5000}, {5000, 10000}, {10000, 15000}}));
    const Slices million = Impl::scanSlices(1000000);
    ASSERT_EQ(million.size(), 50u);
    EXPECT_EQ(million.back(), (std::pair<int64_t, int64_t>{980000, 1000000}));

    std::vector<pt::FileletStatusProtoPtr> files;
    // 12000 one-byte files span three slices; each id must be asked exactly once and give exactly
    // one range.
    for (int i = 0; i < 12000; ++i) files.push_back(fileStatus("f" + std::to_string(i), 1));
    ASSERT_EQ(run(listOf(files), 1), 0);
    std::set<std::string> distinct(asked.begin(), asked.end());
    EXPECT_EQ(asked.size(), 12000u);
    EXPECT_EQ(distinct.size(), 12000u);
    size_t ranges = 0;
    for (auto& [node, byFile] : loaded) {
        for (auto& [name, list] : byFile) ranges += list.size();
    }
    EXPECT_EQ(ranges, 12000u);
}

// 250000 ranges of 128 MiB on one node go in adds of at most 100000 ranges, so 100000 + 100000 +
// 50000.
TEST_F(SyncBlockletCacheExecutorTest, QuarterMillionRangesOnOneNodeGoInThreeAdds) {
    // An add of 100,000 ranges is about 17 MB: the node gets time to take it even on a slow
    // machine, so that no batch is sent twice.
    connector = makeConnector(nss.address(), "", {}, scaledMs(120000));
    // A single node means every range lands there, so the journal of node 0 holds every add.
    setNodes({cluster->node(0).address()});
    ASSERT_EQ(run(listOf({fileStatus("huge", 250000 * k128)}), 1), 0);
    std::vector<size_t> items;
    for (const auto& call : cluster->node(0).journal()) {
        if (call.command == "add") items.push_back(call.ids.size());
    }
    EXPECT_EQ(items, (std::vector<size_t>{100000, 100000, 50000}));
    const std::vector<Range> got = rangesOf(0, "huge");
    ASSERT_EQ(got.size(), 250000u);
    // Sampling every 4999th range checks that offsets step by 128 MiB in order through all three
    // adds.
    for (size_t i = 0; i < got.size(); i += 4999) {
        ASSERT_EQ(got[i], (Range{static_cast<int64_t>(i) * k128, k128})) << i;
    }
}

// A file whose first window reports locations is skipped, while the same file in the incremental
// list is cached in full without a second ask; the empty file and the directory are never asked.
TEST_F(SyncBlockletCacheExecutorTest, CachedFirstBlockletSkipsFileIncrementalCachedWhole) {
    setNodes({cluster->node(0).address()});
    cachedIds = {"id-cached"};
    auto cached = fileStatus("cached", 200 * kMiB);
    ASSERT_EQ(run(listOf({cached, fileStatus("fresh", 10 * kMiB), fileStatus("empty", 0),
                          fileStatus("dir", 4096, pt::FileletType::Directory)}),
                  1, listOf({fileStatus("cached", 200 * kMiB)})),
              0);
    EXPECT_EQ(asked, (std::vector<std::string>{"id-cached", "id-fresh"}));
    EXPECT_EQ(rangesOf(0, "fresh"), (std::vector<Range>{{0, 10 * kMiB}}));
    // 200 MiB splits into 128 MiB and a 72 MiB tail.
    EXPECT_EQ(rangesOf(0, "cached"), (std::vector<Range>{{0, k128}, {k128, 72 * kMiB}}));
    EXPECT_TRUE(rangesOf(0, "empty").empty());
    EXPECT_TRUE(rangesOf(0, "dir").empty());
}

// With no node list a run tries 11 times with ten one-second sleeps between, then fails without
// asking the namespace; a null list and an empty one behave alike.
TEST_F(SyncBlockletCacheExecutorTest, NoNodeListGivesElevenTriesThenMinusOne) {
    for (bool nullList : {true, false}) {
        SCOPED_TRACE(nullList ? "null list" : "empty list");
        // A fresh connector, as the one from SetUp already has nodes.
        connector = makeConnector(nss.address(), "");
        if (!nullList) setNodes({});
        sleeps.clear();
        EXPECT_EQ(run(listOf({fileStatus("a", kMiB)}), 1), -1);
        EXPECT_EQ(sleeps, std::vector<milliseconds>(10, milliseconds(1000)));
        EXPECT_TRUE(asked.empty());
    }
    // A list that arrives during the wait is taken at the next try.
    CacheExecutorSettings s = settings();
    int waits = 0;
    // This hook replaces the recording one, so `sleeps` stays untouched; nodes appear during the
    // third wait and the next try starts the run.
    s.sleep = [&](milliseconds) {
        if (++waits == 3) setNodes(cluster->addresses());
    };
    EXPECT_EQ(run(listOf({fileStatus("late", kMiB)}), 1, nullptr, s), 0);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(asked, std::vector<std::string>{"id-late"});
}

// The counters show the node's done batches plus the running batch's totals.
TEST_F(SyncBlockletCacheExecutorTest, CountersShowRunningTotals) {
    FakeCacheNode& node = cluster->node(0);
    // Five scripted answers: b1 added and reported at 100 finished, 3 failed; b2 added, then
    // running at 40 and 2, then done at 50 and 2.
    node.script(kStsBatchCacheFilelet,
                {FakeOutcome::reply(encodedReply("b1", 0, 0, 0)),
                 FakeOutcome::reply(encodedReply("b1", 0, 100, 3)),
                 FakeOutcome::reply(encodedReply("b2", 0, 0, 0)),
                 FakeOutcome::reply(encodedReply("b2", 1, 40, 2)),
                 FakeOutcome::reply(encodedReply("b2", 0, 50, 2))});
    // Drives one node's worker directly with two ranges of one file, skipping the namespace scan
    // and placement.
    auto task = std::make_shared<CacheTaskPerNode>();
    task->node = S(node.address());
    for (int i = 0; i < 2; ++i) {
        task->batches.push_back(std::make_shared<CacheBlockletRange>(
            CacheBlockletRange{fileStatus("f", 2 * k128)->encode(), i * k128, k128}));
    }
    std::vector<std::pair<int32_t, int32_t>> seen;
    CacheExecutorSettings s = settings();
    // One range per add makes each range its own batch, so two batches are sent.
    s.maxRangesPerAdd = 1;
    // Only b2's running answer causes a poll pause; at that point the task shows b1's totals plus
    // b2's running ones, 100 + 40 = 140 and 3 + 2 = 5.
    s.sleep = [&](milliseconds d) {
        EXPECT_EQ(d, milliseconds(500));
        seen.emplace_back(task->finishCount.load(), task->errorCount.load());
    };
    SyncBlockletCacheExecutor executor(connector, nullptr, header, false, 1, nullptr, s);
    executor.impl()->workerThread(task);
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{140, 5}}));
    // The final counts are b1's plus b2's last answer: 150 finished and 5 errors, with no batch
    // counted as failed.
    EXPECT_EQ(task->finishCount.load(), 150);
    EXPECT_EQ(task->errorCount.load(), 5);
    EXPECT_EQ(task->failedBatches.load(), 0);
    EXPECT_EQ(node.count(kStsBatchCacheFilelet), 5u);
}

// Failed calls are retried with the batch's waits; whatever stays failed makes the run -1.
TEST_F(SyncBlockletCacheExecutorTest, FailuresAreRetriedThenReported) {
    using ms = milliseconds;
    struct Case {
        const char* name;
        FakeBatchCacheScript script;
        // Progress pauses of 500 ms are filtered out below, so `waits` holds only retry waits.
        std::vector<FakeOutcome> scripted;  // first outcomes of the node's batch calls
        bool failAsk = false;
        int32_t result;
        size_t adds;
        std::vector<ms> waits;  // retry waits, progress pauses left out
    };
    FakeBatchCacheScript ok;
    // Copies the default script and applies one change, so each case differs from a passing node
    // by a single field.
    auto with = [ok](auto change) {
        FakeBatchCacheScript s = ok;
        change(s);
        return s;
    };
    // A refused add is sent again after 2, 8, 18 and 32 s, so at most 5 adds; a refused or
    // undecodable progress, or an add reply without id, costs one 2 s wait and one more add; a
    // batch or item failed by the node is not retried.
    const std::vector<Case> cases = {
        {"add refused twice", with([](auto& s) { s.failAdds = 2; }), {}, false, 0, 3,
         {ms(2000), ms(8000)}},
        {"add always refused", with([](auto& s) { s.failAdds = 100; }), {}, false, -1, 5,
         {ms(2000), ms(8000), ms(18000), ms(32000)}},
        {"progress refused once", with([](auto& s) { s.failProgresses = 1; }), {}, false, 0, 2,
         {ms(2000)}},
        {"progress reply undecodable", ok,
         {FakeOutcome::reply(encodedReply("x", 0, 0, 0)), FakeOutcome::reply("garbage")}, false,
         0, 2, {ms(2000)}},
        {"add reply without id", ok, {FakeOutcome::reply("")}, false, 0, 2, {ms(2000)}},
        {"node fails the batch", with([](auto& s) { s.finalState = -1; }), {}, false, -1, 1, {}},
        {"node reports failed items", with([](auto& s) { s.failedCount = 1; }), {}, false, -1, 1,
         {}},
        {"namespace answer fails", ok, {}, true, -1, 0, {}},
    };
    setNodes({cluster->node(0).address()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCacheNode& node = cluster->node(0);
        // The node's journal and scripts carry over between cases, so they are cleared and set
        // again before each run.
        node.clearReceived();
        node.setBatchCacheScript(c.script);
        node.script(kStsBatchCacheFilelet, c.scripted);
        failAsk.clear();
        if (c.failAsk) failAsk.insert("id-one");
        sleeps.clear();
        output.clear();
        EXPECT_EQ(run(listOf({fileStatus("one", kMiB)}), 1), c.result);
        EXPECT_EQ(adds(0), c.adds);
        std::vector<ms> waits;
        for (ms d : sleeps) {
            if (d != ms(500)) waits.push_back(d);
        }
        EXPECT_EQ(waits, c.waits);
        // Only cases whose adds are refused check the progress text for the failed-add line naming
        // the node.
        if (c.script.failAdds > 0) {
            EXPECT_NE(output.find("Add batch failed to dest " + node.address()),
                      std::string::npos);
        }
    }
}

TEST_F(SyncBlockletCacheExecutorTest, FileWithoutInodeStatusFailsTheRun) {
    auto bare = std::make_shared<pt::FileletStatusProto>();
    // An entry without inode data and a null entry are skipped while the good file is still asked,
    // yet the run reports -1.
    EXPECT_EQ(run(listOf({bare, nullptr, fileStatus("good", kMiB)}), 1), -1);
    EXPECT_EQ(asked, (std::vector<std::string>{"id-good"}));
    // A null incremental entry alone fails the run; with both lists null there is nothing to do
    // and the result is 0.
    EXPECT_EQ(run(nullptr, 1, listOf({nullptr})), -1);
    EXPECT_EQ(run(nullptr, 1, nullptr), 0);  // nothing to do
}

}  // namespace sync_blocklet_cache_executor_test
}  // namespace kestrun::testing::dist
