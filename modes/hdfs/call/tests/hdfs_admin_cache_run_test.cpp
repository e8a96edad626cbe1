// The HDFS-mode caching call: the client-side run (always through the iterated listing) with the
// fake namespace service and the scripted cache connector, and the forward to the service.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_init_iterate_list_request_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_request_proto.h"
#include "common/inode_info.h"
#include "modes/hdfs/call/hdfs_admin_calls.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/qor/call/cache/tests/cache_admin_rig.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace hdfs_admin_cache_run_test {

using kestrun::modes::qor::kNssCacheCacheFilelet;
using kestrun::modes::qor::kNssCacheInitIterateList;
using kestrun::modes::qor::kNssCacheIterateList;
using kestrun::modes::qor::kNssCacheStatus;

// One listed entry: a name, a type (1 file, 0 directory) and a length.
struct Entry {
    std::string name;
    int32_t type = 1;
    int64_t size = 0;
};

// Encodes the namespace service's reply that opens an iterated listing: task id "task-7" and a
// summary whose file count is the total the run reports progress against.
std::string openedListing(int64_t fileCount) {
    auto summary = std::make_shared<pt::FileletSummaryProto>();
    summary->setPath(S("vnf://ns1/tree"));
    summary->setFileCount(fileCount);
    auto reply = std::make_shared<pt::NssInitIterateListReplyProto>();
    reply->setTaskId(S("task-7"));
    reply->setSummaryData(summary->encode());
    return *reply->encode();
}

// Encodes one iterate-list reply holding the given entries; `finished` marks the last batch, after
// which the run asks for no more.
std::string batchOf(const std::vector<Entry>& entries, bool finished) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& e : entries) {
        InodeInfo info;
        info.fileName = S(e.name);
        info.type = e.type;
        info.size = e.size;
        files->push_back(info.toFileletStatusProto());
    }
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    auto reply = std::make_shared<pt::NssIterateListReplyProto>();
    reply->setFinished(finished);
    reply->setFilesData(list->encode());
    return *reply->encode();
}

// The defaults describe a client-side run: syncCache true takes the listing path, while false
// forwards the request, as RefusalsAndForward shows. The optional fields are set on the message
// only when given.
struct CacheAsk {
    std::string path = "vnf://ns1/tree";
    bool syncCache = true;
    bool loadMemory = false;
    std::optional<int32_t> batchSize{};
    std::optional<int32_t> replica{};
};

// The lines a run wrote to standard error.
std::vector<std::string> progressLines(const std::string& text) {
    // Keeps only the run's progress lines, those starting with "=======" (batch start) or ">>>"
    // (cache start), so other output on standard error does not disturb the comparisons.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("=======", 0) == 0 || line.rfind(">>>", 0) == 0) lines.push_back(line);
    }
    return lines;
}

struct CacheRunRig {
    // With the "fake" cache type, the fake connector is taken from the default namespace
    // connector; with any other type `fake` stays null, so such a rig must not touch it.
    explicit CacheRunRig(bool sliceCache = false, const std::string& cacheType = "fake")
        : h({.withService = true, .sliceCache = sliceCache, .cacheType = cacheType}) {
        if (cacheType == "fake") {
            fake = FakeCacheConnector::of(*h.rig.manager->getDefaultNamespaceConnector());
            EXPECT_TRUE(fake);
        }
    }

    std::shared_ptr<RecordingRequest> request(const CacheAsk& ask) {
        auto message = std::make_shared<pt::NssFileletCacheRequestProto>();
        message->setPath(S(ask.path));
        message->setSyncCache(ask.syncCache);
        message->setLoadMemory(ask.loadMemory);
        if (ask.batchSize) message->setBatchSize(*ask.batchSize);
        if (ask.replica) message->setReplica(*ask.replica);
        return h.request(message);
    }

    // Runs the caching call and returns it with the lines it wrote to standard error. The run
    // ends before `execute` returns.
    std::shared_ptr<clHdfsCacheFileCall> run(const std::shared_ptr<RecordingRequest>& request,
                                             std::vector<std::string>* lines = nullptr) {
        auto call = std::make_shared<clHdfsCacheFileCall>(h.root, request);
        ::testing::internal::CaptureStderr();
        call->execute();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A forward ends on an RPC thread; a run has ended before `execute` returned.
        EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
        EXPECT_EQ(request->outcomes.load(), 1) << "the call did not end exactly once";
        if (lines) *lines = progressLines(err);
        return call;
    }
    std::shared_ptr<clHdfsCacheFileCall> run(const CacheAsk& ask,
                                             std::vector<std::string>* lines = nullptr) {
        return run(request(ask), lines);
    }

    // Scripts the namespace service for one run: a single opened listing with `total` files, then
    // one iterate-list reply per batch, handed out in order.
    void script(int64_t total, const std::vector<std::string>& batches) {
        h.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(total))});
        std::vector<FakeOutcome> outcomes;
        for (const auto& b : batches) outcomes.push_back(FakeOutcome::reply(b));
        h.rig.nss->script(kNssCacheIterateList, outcomes);
    }

    HdfsRig h;
    std::shared_ptr<FakeCacheConnector> fake;
};

// A path naming one file still goes through the iterated listing. The request header bytes are
// copied into the open request, and each step carries the task id and batch size 2. loadMemory
// shows as the cache call's flag, and replica 3 is passed on. Before batch 1, 2 of 3 files are
// done, which prints 66%, cut rather than rounded to 67.
TEST(HdfsAdminCacheRunTest, FileAndTreeGoThroughTheListing) {
    LogCapture::install();
    CacheRunRig r;
    r.script(3, {batchOf({{"a", 1, 5}, {"b", 1, 7}}, false), batchOf({{"c", 1, 9}}, true)});
    LogCapture log;
    std::vector<std::string> lines;
    auto request = r.request({.path = "vnf://ns1/one-file", .loadMemory = true, .batchSize = 2,
                              .replica = 3});
    auto call = r.run(request, &lines);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // A successful run replies with no data.
    EXPECT_FALSE(CallRig::data(call));

    // No status question, even for a path that names one file.
    EXPECT_EQ(r.h.rig.nss->count(kNssCacheStatus), 0u);
    auto opened = r.h.rig.nss->received(kNssCacheInitIterateList);
    ASSERT_EQ(opened.size(), 1u);
    auto open = pt::NssInitIterateListRequestProto::fromData(S(opened[0].body));
    ASSERT_TRUE(open);
    EXPECT_EQ(*open->getPath(), "vnf://ns1/one-file");
    auto cacheMessage = pt::NssFileletCacheRequestProto::fromData(request->_request);
    EXPECT_EQ(*open->getRequestHeaderData(), *cacheMessage->getRequestHeaderData());
    auto steps = r.h.rig.nss->received(kNssCacheIterateList);
    ASSERT_EQ(steps.size(), 2u);
    for (const auto& step : steps) {
        auto m = pt::NssIterateListRequestProto::fromData(S(step.body));
        ASSERT_TRUE(m);
        EXPECT_EQ(*m->getTaskId(), "task-7");
        EXPECT_EQ(m->getBatchSize(), 2);
    }

    // The cache connector is called once per batch, with that batch's names in listing order.
    auto cached = r.fake->received(FakeCacheOp::Cache);
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0].names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cached[1].names, (std::vector<std::string>{"c"}));
    EXPECT_TRUE(cached[0].flag);
    EXPECT_EQ(cached[0].replica, 3);
    EXPECT_EQ(cached[0].headerUser, "tester");
    EXPECT_EQ(r.fake->count(FakeCacheOp::SliceletCache), 0u);
    // Batch lines number from 0 and print the progress made before that batch.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "=======Start to execute batch 0, total progress 0%=======",
                         ">>> Start to cache large file, total file count in current batch 2 <<<",
                         "=======Start to execute batch 1, total progress 66%=======",
                         ">>> Start to cache large file, total file count in current batch 1 <<<",
                     }));
    EXPECT_TRUE(log.has("Start to execute data cache for path vnf://ns1/one-file, batch size 2, "
                        "total file count 3"));
}

// Each case gives the slicelet option, the listed total and the scripted batches, and expects a
// code, a number of iterate steps, a number of Cache calls and the progress lines.
TEST(HdfsAdminCacheRunTest, TotalsAndBatchShapes) {
    struct Case {
        const char* name;
        bool sliceCache;
        int64_t total;
        std::vector<std::string> batches;
        int32_t code;
        size_t steps;
        size_t cacheCalls;
        std::vector<std::string> lines;
    };
    // Total 0 lists nothing after opening, and a negative total fails with -1 before any step.
    // Progress is not capped: 2 files done of a total of 1 prints 200%. An empty batch adds no
    // files and no ">>>" line. With the slicelet option on, directories count toward progress (d1
    // and d2 are 2 of 4, or 50%) yet are not cached. f, at 10 bytes, goes to sliceletCache, so
    // there is no Cache call.
    const std::vector<Case> cases = {
        {"total 0: nothing listed or cached", false, 0, {}, 0, 0, 0, {}},
        {"total below 0 fails before any step", false, -1, {}, -1, 0, 0, {}},
        {"progress passes 100%",
         false,
         1,
         {batchOf({{"a", 1, 1}, {"b", 1, 1}}, false), batchOf({{"c", 1, 1}}, true)},
         0,
         2,
         2,
         {"=======Start to execute batch 0, total progress 0%=======",
          ">>> Start to cache large file, total file count in current batch 2 <<<",
          "=======Start to execute batch 1, total progress 200%=======",
          ">>> Start to cache large file, total file count in current batch 1 <<<"}},
        {"an empty unfinished batch caches nothing and the next follows",
         false,
         2,
         {batchOf({}, false), batchOf({{"a", 1, 3}}, true)},
         0,
         2,
         1,
         {"=======Start to execute batch 0, total progress 0%=======",
          "=======Start to execute batch 1, total progress 0%=======",
          ">>> Start to cache large file, total file count in current batch 1 <<<"}},
        {"directories only with the slicelet option on: counted, not cached",
         true,
         4,
         {batchOf({{"d1", 0, 0}, {"d2", 0, 0}}, false), batchOf({{"f", 1, 10}}, true)},
         0,
         2,
         0,
         {"=======Start to execute batch 0, total progress 0%=======",
          "=======Start to execute batch 1, total progress 50%=======",
          ">>> Start to cache small file, total file count in current batch 1 <<<"}},
    };
    // Each case gets a fresh rig so scripts and recorded calls do not carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheRunRig r(c.sliceCache);
        r.script(c.total, c.batches);
        std::vector<std::string> lines;
        auto call = r.run(CacheAsk{}, &lines);
        EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        if (c.code != 0) {
            EXPECT_EQ(CallRig::message(call), "Failed to cache files");
        }
        // The listing is opened exactly once in every case, also for totals 0 and -1.
        EXPECT_EQ(r.h.rig.nss->count(kNssCacheInitIterateList), 1u);
        EXPECT_EQ(r.h.rig.nss->count(kNssCacheIterateList), c.steps);
        EXPECT_EQ(r.fake->count(FakeCacheOp::Cache), c.cacheCalls);
        EXPECT_EQ(lines, c.lines);
    }
}

// Boundaries of the split with the slicelet option on: 0 bytes and the directory are sent nowhere,
// 1 and 1,048,576 bytes go to sliceletCache, and 1,048,577 bytes go to cache.
TEST(HdfsAdminCacheRunTest, SizeSplitAndCountsBeyond32Bits) {
    LogCapture::install();
    {
        // Slicelet option on: 0 bytes dropped, up to 1 MiB to sliceletCache, above to cache.
        CacheRunRig r(true);
        // The total, 5,000,000,000, is above 2^32; with no batch size in the ask, the log reports
        // 2000000.
        r.script(5'000'000'000LL, {batchOf({{"empty", 1, 0},
                                            {"mib", 1, 1'048'576},
                                            {"mib+1", 1, 1'048'577},
                                            {"dir", 0, 0},
                                            {"one", 1, 1}},
                                           true)});
        LogCapture log;
        auto call = r.run(CacheAsk{});
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto large = r.fake->received(FakeCacheOp::Cache);
        auto small = r.fake->received(FakeCacheOp::SliceletCache);
        ASSERT_EQ(large.size(), 1u);
        ASSERT_EQ(small.size(), 1u);
        EXPECT_EQ(large[0].names, (std::vector<std::string>{"mib+1"}));
        EXPECT_EQ(small[0].names, (std::vector<std::string>{"mib", "one"}));
        // The summary's count is taken whole, not cut to 32 bits.
        EXPECT_TRUE(log.has("batch size 2000000, total file count 5000000000")) << log.text();
    }
    // Option off: every listed entry goes to cache, directories and empty files too.
    CacheRunRig r(false);
    // Entries reach cache in listing order, whatever their type or size.
    r.script(3, {batchOf({{"empty", 1, 0}, {"dir", 0, 0}, {"big", 1, 2'000'000}}, true)});
    auto call = r.run(CacheAsk{});
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto large = r.fake->received(FakeCacheOp::Cache);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].names, (std::vector<std::string>{"empty", "dir", "big"}));
    EXPECT_EQ(r.fake->count(FakeCacheOp::SliceletCache), 0u);
}

// A mixed batch holds one large and one small file, and cache is sent before sliceletCache. When
// cache fails, the small list is never sent; when sliceletCache fails, cache has already gone out.
// Either way the call ends with -1 and "Failed to cache files", and the second batch is never
// asked for.
TEST(HdfsAdminCacheRunTest, FailuresStopTheRun) {
    const std::string mixed = batchOf({{"big", 1, 2'000'000}, {"small", 1, 10}}, false);
    struct Case {
        const char* name;
        FakeCacheOp failing;
        size_t slicelets;
    };
    for (const auto& c : std::vector<Case>{{"cache fails: small list not sent", FakeCacheOp::Cache, 0},
                                           {"sliceletCache fails", FakeCacheOp::SliceletCache, 1}}) {
        SCOPED_TRACE(c.name);
        CacheRunRig r(true);
        r.script(4, {mixed, batchOf({{"never", 1, 10}}, true)});
        // The chosen operation answers its first call with code 25001.
        r.fake->script(c.failing, {{.code = 25001, .message = "cache node down"}});
        auto call = r.run(CacheAsk{});
        EXPECT_EQ(CallRig::code(call), -1);
        EXPECT_EQ(CallRig::message(call), "Failed to cache files");
        EXPECT_EQ(r.fake->count(FakeCacheOp::Cache), 1u);
        EXPECT_EQ(r.fake->count(FakeCacheOp::SliceletCache), c.slicelets);
        EXPECT_EQ(r.h.rig.nss->count(kNssCacheIterateList), 1u) << "no batch after a failure";
    }
    {
        // The listing cannot be opened, or a step fails: -1 and nothing cached.
        CacheRunRig r;
        // The same rig serves two runs. First the listing cannot be opened; then it opens with 3
        // files and its first step fails. The Cache count below covers both runs.
        r.h.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::failure(25002, "no path")});
        EXPECT_EQ(CallRig::code(r.run(CacheAsk{})), -1);
        r.h.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(3))});
        r.h.rig.nss->script(kNssCacheIterateList, {FakeOutcome::failure(25099, "task lost")});
        EXPECT_EQ(CallRig::code(r.run(CacheAsk{})), -1);
        EXPECT_EQ(r.fake->count(FakeCacheOp::Cache), 0u);
    }
}

// One rig covers the forward and two refusals; counts on its fake service accumulate across the
// runs, which is why the forward count stays 1 after the bad-header run.
TEST(HdfsAdminCacheRunTest, RefusalsAndForward) {
    CacheRunRig r;
    // Forwarded: the request's bytes under 3012, the service's reply bytes back unchanged.
    r.h.rig.nss->script(kNssCacheCacheFilelet, {FakeOutcome::reply(std::string("ta\0sk", 5))});
    auto forwarded = r.request({.syncCache = false});
    auto call = r.run(forwarded);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(*CallRig::data(call), std::string("ta\0sk", 5));
    auto sent = r.h.rig.nss->received(kNssCacheCacheFilelet);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, *forwarded->_request);
    EXPECT_EQ(r.h.rig.nss->count(kNssCacheInitIterateList), 0u);

    // Undecodable: 23000 before anything is sent.
    auto garbage = std::make_shared<RecordingRequest>();
    garbage->_request = S("this is no flatbuffer");
    garbage->_requestHeader = r.h.rig.header();
    EXPECT_EQ(CallRig::code(r.run(garbage)), 23000);

    // A header in field 0 that does not decode: 25030, nothing listed.
    auto message = std::make_shared<pt::NssFileletCacheRequestProto>();
    message->setPath(S("vnf://ns1/tree"));
    message->setSyncCache(true);
    // The transport header on the request is valid; only the header bytes inside the message fail
    // to decode.
    message->setRequestHeaderData(S("not a header"));
    auto badHeader = std::make_shared<RecordingRequest>();
    badHeader->_request = message->encode();
    badHeader->_requestHeader = r.h.rig.header();
    EXPECT_EQ(CallRig::code(r.run(badHeader)), 25030);
    EXPECT_EQ(r.h.rig.nss->count(kNssCacheInitIterateList), 0u);
    // Still 1 from the earlier forward: the bad-header run sent no forward either.
    EXPECT_EQ(r.h.rig.nss->count(kNssCacheCacheFilelet), 1u);

    // No cache connector: 23005 before the listing is opened.
    CacheRunRig bare(false, "");
    EXPECT_EQ(CallRig::code(bare.run(CacheAsk{})), 23005);
    EXPECT_EQ(bare.h.rig.nss->count(kNssCacheInitIterateList), 0u);

    // No namespace service: the forward ends with 23005.
    HdfsRig lone;
    auto m = std::make_shared<pt::NssFileletCacheRequestProto>();
    m->setPath(S("vnf://ns1/tree"));
    auto request = lone.request(m);
    auto alone = std::make_shared<clHdfsCacheFileCall>(lone.root, request);
    alone->execute();
    // The forward ends on another thread, so the wait is needed before the code is read.
    EXPECT_FALSE(alone->_waiter.wait_for(30));
    EXPECT_EQ(CallRig::code(alone), 23005);
}

}  // namespace hdfs_admin_cache_run_test
}  // namespace kestrun::testing
