// The caching call (client-side run and forward) and the atomic-cache call, with the fake
// namespace service and the scripted cache connector.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_init_iterate_list_request_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "modes/qor/call/cache/cache_filelet_run.h"
#include "modes/qor/call/cache/tests/cache_admin_rig.h"

namespace kestrun::testing {
namespace {

// One listed entry: a name, a type (1 file, 0 directory) and a length; `broken` gives an entry
// whose inode status does not decode.
struct Entry {
    std::string name;
    int32_t type = 1;
    int64_t size = 0;
    bool broken = false;
};

// Builds the status that the fake service hands back for an entry, from an InodeInfo. A broken
// entry instead carries inode bytes that cannot be decoded.
pt::FileletStatusProtoPtr statusOf(const Entry& e) {
    if (e.broken) {
        auto status = std::make_shared<pt::FileletStatusProto>();
        status->setInodeData(S("not an inode status"));
        return status;
    }
    InodeInfo info;
    info.fileName = S(e.name);
    info.type = e.type;
    info.size = e.size;
    return info.toFileletStatusProto();
}

// The reply to a status request: the entry's encoded status wrapped in an
// NssFileletStatusReplyProto.
std::string statusReplyOf(const Entry& e) {
    auto reply = std::make_shared<pt::NssFileletStatusReplyProto>();
    reply->setStatusData(statusOf(e)->encode());
    return *reply->encode();
}

std::string openedListing(int64_t fileCount) {
    auto summary = std::make_shared<pt::FileletSummaryProto>();
    summary->setPath(S("vnf://ns1/tree"));
    summary->setFileCount(fileCount);
    auto reply = std::make_shared<pt::NssInitIterateListReplyProto>();
    reply->setTaskId(S("task-9"));
    reply->setSummaryData(summary->encode());
    return *reply->encode();
}

// One batch of an iterated listing; `finished` marks the last batch, after which the run asks for
// no more.
std::string batchOf(const std::vector<Entry>& entries, bool finished) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& e : entries) files->push_back(statusOf(e));
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    auto reply = std::make_shared<pt::NssIterateListReplyProto>();
    reply->setFinished(finished);
    reply->setFilesData(list->encode());
    return *reply->encode();
}

// The defaults ask for synchronous caching of the tree without loading into memory. Batch size and
// replica count are left unset.
struct CacheAsk {
    std::string path = "vnf://ns1/tree";
    bool syncCache = true;
    bool loadMemory = false;
    std::optional<int32_t> batchSize{};
    std::optional<int32_t> replica{};
};

// Optional fields are written only when set, so an ask that leaves them unset exercises the call's
// own defaults.
std::shared_ptr<RecordingRequest> cacheRequest(CallRig& rig, const CacheAsk& ask) {
    auto message = std::make_shared<pt::NssFileletCacheRequestProto>();
    message->setPath(S(ask.path));
    message->setSyncCache(ask.syncCache);
    message->setLoadMemory(ask.loadMemory);
    if (ask.batchSize) message->setBatchSize(*ask.batchSize);
    if (ask.replica) message->setReplica(*ask.replica);
    return CallRig::request(message, rig.header());
}

// The progress lines a run wrote to standard error.
std::vector<std::string> progressLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 works as a prefix test. It keeps the per-batch lines starting
        // "=======" and the lines starting ">>>", and drops all other output.
        if (line.rfind("=======", 0) == 0 || line.rfind(">>>", 0) == 0) lines.push_back(line);
    }
    return lines;
}

struct CacheRunRig {
    explicit CacheRunRig(bool sliceCache = false, bool withCache = true)
        : rig({.withService = true,
               .sliceCache = sliceCache,
               .cacheType = withCache ? "fake" : ""}) {
        // An empty cache type leaves no connector, for the 23005 case. Otherwise the default
        // namespace connector is the fake, kept so tests can read what it received.
        if (withCache) {
            fake = FakeCacheConnector::of(*rig.manager->getDefaultNamespaceConnector());
            EXPECT_TRUE(fake);
        }
    }
    // Runs the caching call and returns it with the lines it wrote to standard error.
    std::shared_ptr<clCacheCacheFileletCall> run(const CacheAsk& ask,
                                                 std::string* lines = nullptr) {
        ::testing::internal::CaptureStderr();
        // Standard error is captured around the call so its progress lines can be compared
        // exactly.
        auto call = runAdmin<clCacheCacheFileletCall>(rig, cacheRequest(rig, ask));
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (lines) *lines = err;
        return call;
    }
    CallRig rig;
    std::shared_ptr<FakeCacheConnector> fake;
};

TEST(CacheAdminCacheRunTest, BatchesAndProgress) {
    CacheRunRig r;
    // The status reply marks the path as a directory (type 0), which sends the run to the iterated
    // listing.
    r.rig.nss->script(kNssCacheStatus, {FakeOutcome::reply(statusReplyOf({"vnf://ns1/tree", 0}))});
    r.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(3))});
    r.rig.nss->script(kNssCacheIterateList,
                      {FakeOutcome::reply(batchOf({{"a", 1, 5}, {"b", 1, 7}}, false)),
                       FakeOutcome::reply(batchOf({{"c", 1, 9}}, true))});
    std::string err;
    // Three files in batches of 2: batch 0 holds a and b, and batch 1 holds c. The loadMemory
    // option shows up at the connector as the flag.
    auto call = r.run({.loadMemory = true, .batchSize = 2, .replica = 3}, &err);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_FALSE(CallRig::data(call));
    // Progress is the number of files done before the batch, over the total, in whole percent: 0
    // of 3 gives 0%, and 2 of 3 gives 66%.
    EXPECT_EQ(progressLines(err),
              (std::vector<std::string>{
                  "=======Start to execute batch 0, total progress 0%=======",
                  ">>> Start to cache large file, total file count in current batch 2 <<<",
                  "=======Start to execute batch 1, total progress 66%=======",
                  ">>> Start to cache large file, total file count in current batch 1 <<<"}));
    // With the slicelet cache off, every file goes to the whole-file cache. The replica count
    // comes from the request and the user from the caller's header.
    auto cached = r.fake->received(FakeCacheOp::Cache);
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0].names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cached[1].names, (std::vector<std::string>{"c"}));
    for (const auto& c : cached) {
        EXPECT_TRUE(c.flag);
        EXPECT_EQ(c.replica, 3);
        EXPECT_EQ(c.headerUser, "tester");
    }
    EXPECT_EQ(r.fake->count(FakeCacheOp::SliceletCache), 0u);

    // The nested requests carry the caller's header, the path, the task and the batch size.
    auto status =
        pt::CltStatusRequestProto::fromData(S(r.rig.nss->received(kNssCacheStatus)[0].body));
    ASSERT_TRUE(status && status->getRequestHeader());
    EXPECT_EQ(*status->getPath(), "vnf://ns1/tree");
    EXPECT_EQ(*status->getRequestHeader()->getUser(), "tester");
    auto opened = pt::NssInitIterateListRequestProto::fromData(
        S(r.rig.nss->received(kNssCacheInitIterateList)[0].body));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened->getPath(), "vnf://ns1/tree");
    auto batches = r.rig.nss->received(kNssCacheIterateList);
    ASSERT_EQ(batches.size(), 2u);
    for (const auto& b : batches) {
        auto asked = pt::NssIterateListRequestProto::fromData(S(b.body));
        ASSERT_TRUE(asked);
        EXPECT_EQ(*asked->getTaskId(), "task-9");
        EXPECT_EQ(asked->getBatchSize(), 2);
    }

    // Unset batch size and replica count: 2000000 and 1.
    r.rig.nss->clearReceived();
    r.rig.nss->script(kNssCacheStatus, {FakeOutcome::reply(statusReplyOf({"vnf://ns1/tree", 0}))});
    r.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(1))});
    r.rig.nss->script(kNssCacheIterateList, {FakeOutcome::reply(batchOf({{"d", 1, 3}}, true))});
    // An empty ask shows the defaults: a batch size of 2000000, one replica and the flag off.
    auto defaults = r.run({});
    ASSERT_EQ(CallRig::code(defaults), 0) << CallRig::message(defaults);
    auto asked = pt::NssIterateListRequestProto::fromData(
        S(r.rig.nss->received(kNssCacheIterateList).at(0).body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->getBatchSize(), 2000000);
    auto last = r.fake->received(FakeCacheOp::Cache).back();
    EXPECT_EQ(last.replica, 1);
    EXPECT_FALSE(last.flag);
}

TEST(CacheAdminCacheRunTest, EmptyAndNegativeTotals) {
    CacheRunRig r;
    // Status answers a directory every time. The first listing opens with 0 files and the second
    // with -1.
    r.rig.nss->always(kNssCacheStatus, FakeOutcome::reply(statusReplyOf({"vnf://ns1/tree", 0})));
    r.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(0)),
                                                 FakeOutcome::reply(openedListing(-1))});
    std::string err;
    auto empty = r.run({}, &err);
    EXPECT_EQ(CallRig::code(empty), 0) << CallRig::message(empty);
    // Zero files is a success with no progress lines. A negative count fails with -1. Neither run
    // fetches a batch or reaches the connector.
    EXPECT_TRUE(progressLines(err).empty());
    auto negative = r.run({}, &err);
    EXPECT_EQ(CallRig::code(negative), -1);
    EXPECT_EQ(CallRig::message(negative), "Failed to cache files");
    EXPECT_EQ(r.rig.nss->count(kNssCacheIterateList), 0u);
    EXPECT_EQ(r.fake->received().size(), 0u);
}

TEST(CacheAdminCacheRunTest, SplitBySize) {
    struct Case {
        const char* name;
        bool sliceCache;
        Entry file;
        size_t large;
        size_t small;
    };
    // With slicelets on, files up to 1048576 bytes go to the slicelet cache, larger ones are
    // cached whole, and an empty file goes to neither. With slicelets off, every file is cached
    // whole, empty or not.
    const std::vector<Case> cases = {
        {"1 MiB is small", true, {"f", 1, 1048576}, 0, 1},
        {"one byte more is large", true, {"f", 1, 1048577}, 1, 0},
        {"empty file goes nowhere", true, {"f", 1, 0}, 0, 0},
        {"slicelets off: 1 MiB is cached whole", false, {"f", 1, 1048576}, 1, 0},
        {"slicelets off: empty file is cached too", false, {"f", 1, 0}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheRunRig r(c.sliceCache);
        r.rig.nss->script(kNssCacheStatus, {FakeOutcome::reply(statusReplyOf(c.file))});
        // The status reply here describes a file, so the run caches that one file directly with a
        // single entry.
        auto call = r.run({.path = "vnf://ns1/f"});
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        // A single file opens no listing.
        EXPECT_EQ(r.rig.nss->count(kNssCacheInitIterateList), 0u);
        EXPECT_EQ(r.fake->count(FakeCacheOp::Cache), c.large);
        EXPECT_EQ(r.fake->count(FakeCacheOp::SliceletCache), c.small);
        for (const auto& sent : r.fake->received()) EXPECT_EQ(sent.entries, 1u);
    }

    // A batch of every kind, with the slicelet cache on and off.
    const std::vector<Entry> mixed = {{"dir", 0, 0},          {"empty", 1, 0},
                                      {"small", 1, 10},       {"large", 1, 2 << 20},
                                      {"broken", 1, 0, true}, {"edge", 1, 1048576}};
    // 2 << 20 is 2097152 bytes, above the limit. With slicelets on, only "large" is cached whole;
    // "small" and "edge" (exactly 1048576 bytes) go together to the slicelet cache, and the
    // directory, empty and broken entries go nowhere. With slicelets off, one whole-file call
    // carries all six entries.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "slicelets on" : "slicelets off");
        CacheRunRig r(on);
        r.rig.nss->script(kNssCacheStatus,
                          {FakeOutcome::reply(statusReplyOf({"vnf://ns1/tree", 0}))});
        r.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(6))});
        r.rig.nss->script(kNssCacheIterateList, {FakeOutcome::reply(batchOf(mixed, true))});
        auto call = r.run({});
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto large = r.fake->received(FakeCacheOp::Cache);
        auto small = r.fake->received(FakeCacheOp::SliceletCache);
        ASSERT_EQ(large.size(), 1u);
        if (on) {
            EXPECT_EQ(large[0].names, (std::vector<std::string>{"large"}));
            ASSERT_EQ(small.size(), 1u);
            EXPECT_EQ(small[0].names, (std::vector<std::string>{"small", "edge"}));
        } else {
            EXPECT_EQ(large[0].entries, mixed.size());
            EXPECT_TRUE(small.empty());
        }
    }
}

TEST(CacheAdminCacheRunTest, ForwardRoute) {
    CacheRunRig r;
    // Seven bytes including a trailing NUL, which the length constructor keeps, to show the
    // service's reply is handed back byte for byte.
    const std::string reply("queued\0", 7);
    r.rig.nss->script(kNssCacheCacheFilelet, {FakeOutcome::reply(reply)});
    // With syncCache false, the request goes to the namespace service as it stands, under the
    // caching method, instead of running here. No status request and no connector call follow.
    auto request = cacheRequest(r.rig, {.syncCache = false, .batchSize = 5});
    auto call = runAdmin<clCacheCacheFileletCall>(r.rig, request);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(*CallRig::data(call), reply);
    auto sent = r.rig.nss->received(kNssCacheCacheFilelet);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, *request->_request);
    EXPECT_EQ(r.rig.nss->count(kNssCacheStatus), 0u);
    EXPECT_TRUE(r.fake->received().empty());
}

TEST(CacheAdminCacheRunTest, Failures) {
    // Slicelets are on, and every run sees the same finished batch of one small and one large
    // file.
    CacheRunRig r(true);
    r.rig.nss->always(kNssCacheStatus, FakeOutcome::reply(statusReplyOf({"vnf://ns1/tree", 0})));
    r.rig.nss->always(kNssCacheInitIterateList, FakeOutcome::reply(openedListing(2)));
    r.rig.nss->always(kNssCacheIterateList,
                      FakeOutcome::reply(batchOf({{"small", 1, 10}, {"large", 1, 2 << 20}}, true)));

    // `cache` fails: the small files of the batch are not handed over.
    r.fake->script(FakeCacheOp::Cache, {{.code = 24005, .message = "too few nodes"}});
    // Large files are handed over first. Their failure ends the run with -1 and the fixed message,
    // not the connector's 24005, and the small file is never sent.
    auto largeFailed = r.run({});
    EXPECT_EQ(CallRig::code(largeFailed), -1);
    EXPECT_EQ(CallRig::message(largeFailed), "Failed to cache files");
    EXPECT_EQ(r.fake->count(FakeCacheOp::SliceletCache), 0u);

    r.fake->script(FakeCacheOp::SliceletCache, {{.code = -1}});
    // The scripted Cache failure was used up by the previous run, so the large file now succeeds,
    // and the one slicelet call is made and fails.
    auto smallFailed = r.run({});
    EXPECT_EQ(CallRig::code(smallFailed), -1);
    EXPECT_EQ(CallRig::message(smallFailed), "Failed to cache files");
    EXPECT_EQ(r.fake->count(FakeCacheOp::SliceletCache), 1u);

    // The status call fails: -1, not the service's code.
    r.rig.nss->script(kNssCacheStatus, {FakeOutcome::failure(25002, "File Not Found")});
    // The scripted failure answers this status request ahead of the standing reply.
    auto missing = r.run({.path = "vnf://ns1/none"});
    EXPECT_EQ(CallRig::code(missing), -1);
    EXPECT_EQ(CallRig::message(missing), "Failed to cache files");

    // A batch that cannot be fetched.
    r.rig.nss->script(kNssCacheIterateList, {FakeOutcome::failure(25002, "task gone")});
    // The status failure was used up, so status succeeds again and the run fails only at the batch
    // fetch.
    EXPECT_EQ(CallRig::code(r.run({})), -1);

    // A header in field 4 that does not decode: nothing can be asked on the caller's behalf.
    auto message = std::make_shared<pt::NssFileletCacheRequestProto>();
    message->setPath(S("vnf://ns1/tree"));
    message->setSyncCache(true);
    message->setRequestHeaderData(S("not a header"));
    // Built by hand so the request's own header field holds bytes that do not decode, while the
    // rig's header is still attached. The call ends with 25030 before any status request.
    auto badHeader = std::make_shared<RecordingRequest>();
    badHeader->_request = message->encode();
    badHeader->_requestHeader = r.rig.header();
    const size_t statusBefore = r.rig.nss->count(kNssCacheStatus);
    auto noHeader = runAdmin<clCacheCacheFileletCall>(r.rig, badHeader);
    EXPECT_EQ(CallRig::code(noHeader), 25030);
    EXPECT_EQ(r.rig.nss->count(kNssCacheStatus), statusBefore);

    // No cache connector: 23005 before anything is asked.
    CacheRunRig bare(false, false);
    auto noCache = bare.run({});
    EXPECT_EQ(CallRig::code(noCache), 23005);
    EXPECT_EQ(bare.rig.nss->count(kNssCacheStatus), 0u);
}

// An atomic-cache request for the tree, recursive, with replica 2.
std::shared_ptr<RecordingRequest> atomicRequest(CallRig& rig) {
    auto message = std::make_shared<pt::CltAtomicCacheRequestProto>();
    message->setPath(S("vnf://ns1/tree"));
    message->setRecursive(true);
    message->setReplica(2);
    return CallRig::request(message, rig.header());
}

TEST(CacheAdminAtomicTest, MetaCacheAndConnectorResults) {
    {
        CallRig rig({.withService = true, .cacheType = "fake"});
        auto fake = FakeCacheConnector::of(*rig.manager->getDefaultNamespaceConnector());
        ASSERT_TRUE(fake);
        auto off = runAdmin<clCacheAtomicCacheCall>(rig, atomicRequest(rig));
        // Without the metadata cache, the call is refused with 23000 and the connector is not
        // reached.
        EXPECT_EQ(CallRig::code(off), 23000);
        EXPECT_EQ(CallRig::message(off), "Must turn on meta cache to enable atomic cache command");
        EXPECT_TRUE(fake->received().empty());
    }
    CallRig rig({.withService = true, .metaCache = true, .cacheType = "fake"});
    auto fake = FakeCacheConnector::of(*rig.manager->getDefaultNamespaceConnector());
    ASSERT_TRUE(fake);
    auto ok = runAdmin<clCacheAtomicCacheCall>(rig, atomicRequest(rig));
    // With the cache on, the path, recursive flag, replica count and user all reach the connector,
    // and success returns no bytes.
    ASSERT_EQ(CallRig::code(ok), 0) << CallRig::message(ok);
    EXPECT_FALSE(CallRig::data(ok));
    auto asked = fake->received(FakeCacheOp::AtomicCache);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "vnf://ns1/tree");
    EXPECT_TRUE(asked[0].flag);
    EXPECT_EQ(asked[0].replica, 2);
    EXPECT_EQ(asked[0].headerUser, "tester");

    fake->script(FakeCacheOp::AtomicCache, {{.code = 24005, .message = "replica not sufficient"}});
    auto failed = runAdmin<clCacheAtomicCacheCall>(rig, atomicRequest(rig));
    // Unlike the caching call, a connector failure here comes back with the connector's own code
    // and message.
    EXPECT_EQ(CallRig::code(failed), 24005);
    EXPECT_EQ(CallRig::message(failed), "replica not sufficient");

    auto garbage = std::make_shared<RecordingRequest>();
    garbage->_request = S("no request");
    garbage->_requestHeader = rig.header();
    auto corrupted = runAdmin<clCacheAtomicCacheCall>(rig, garbage);
    // Bytes that are not a request give 23007 without a connector call, so the count stays at the
    // two earlier calls.
    EXPECT_EQ(CallRig::code(corrupted), 23007);
    EXPECT_EQ(fake->count(FakeCacheOp::AtomicCache), 2u);

    CallRig bare({.withService = true, .metaCache = true});
    // A rig without a cache type has no connector, which gives 23005.
    auto noCache = runAdmin<clCacheAtomicCacheCall>(bare, atomicRequest(bare));
    EXPECT_EQ(CallRig::code(noCache), 23005);
}

}  // namespace
}  // namespace kestrun::testing
