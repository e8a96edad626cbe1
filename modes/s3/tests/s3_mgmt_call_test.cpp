// The S3 cache-management calls with the fake namespace service and the scripted cache
// connector: the caching run (batches, the 1 MiB split, progress), the atomic cache, the
// metadata sync, the forwards and the directory calls on S3 paths.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/generated/clt_archive_dir_request_proto.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/clt_restore_dir_request_proto.h"
#include "common/generated/clt_unarchive_dir_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_check_progress_reply_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/inode_info.h"
#include "modes/s3/call/s3_mgmt_calls.h"
#include "modes/s3/tests/s3_call_moto_rig.h"

namespace kestrun::testing {
namespace s3_mgmt_call {

using namespace kestrun::modes::s3;

// One entry in a scripted listing. Type 1 is a file and 0 a directory, the same convention as the
// iterator test's listing, and size drives the caching split.
struct Listed {
    std::string name;
    int32_t type = 1;
    int64_t size = 0;
};

pt::FileletStatusProtoPtr statusOf(const Listed& e) {
    InodeInfo info;
    info.fileName = S(e.name);
    info.type = e.type;
    info.size = e.size;
    return info.toFileletStatusProto();
}

// Wraps entries as an iterate-list reply. finished marks whether this is the listing's last batch.
std::string batchOf(const std::vector<Listed>& entries, bool finished) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& e : entries) files->push_back(statusOf(e));
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    auto reply = std::make_shared<pt::NssIterateListReplyProto>();
    reply->setFinished(finished);
    reply->setFilesData(list->encode());
    return *reply->encode();
}

// The listing's opening reply. Its file count is the denominator for progress: after the 3 files
// of batch 0 out of 5, batch 1 reports 60%.
std::string openedListing(int64_t files) {
    auto summary = std::make_shared<pt::FileletSummaryProto>();
    summary->setFileCount(files);
    auto reply = std::make_shared<pt::NssInitIterateListReplyProto>();
    reply->setTaskId(S("task-s3"));
    reply->setSummaryData(summary->encode());
    return *reply->encode();
}

std::string directoryStatus() {
    auto reply = std::make_shared<pt::NssFileletStatusReplyProto>();
    reply->setStatusData(statusOf({"vnf://ns1/tree", 0})->encode());
    return *reply->encode();
}

// Keeps only the batch headers ("=======") and per-kind lines (">>>"). rfind with position 0 is a
// prefix test, so other stderr output is ignored.
std::vector<std::string> progressLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("=======", 0) == 0 || line.rfind(">>>", 0) == 0) lines.push_back(line);
    }
    return lines;
}

struct CacheRig {
    explicit CacheRig(RigSettings settings) : rig(std::move(settings)), root(s3RootOf(rig)) {
        // The default namespace connector is the scripted fake because of cacheType "fake".
        // recordNames lets the checks below see which file names each cache call carried.
        fake = FakeCacheConnector::of(*rig.manager->getDefaultNamespaceConnector());
        EXPECT_TRUE(fake);
        if (fake) fake->recordNames(true);
    }
    CallRig rig;
    std::shared_ptr<LibS3Main> root;
    std::shared_ptr<FakeCacheConnector> fake;
};

TEST(S3MgmtCallTest, CachingRunsInBatchesAndSplitsAtOneMebibyte) {
    CacheRig r({.withService = true, .sliceCache = true, .cacheType = "fake"});
    r.rig.nss->always(kNssCacheStatus, FakeOutcome::reply(directoryStatus()));
    r.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(5))});
    // Batch 0 covers the split: "empty" is 0 bytes, "small" is exactly 1,048,576 bytes (1 MiB) and
    // "large" is 1,048,577. Going by the expectations, large goes to Cache, small to
    // SliceletCache, and empty to neither. In batch 1 "dir" is skipped and "tiny" (1 byte) is
    // sliced.
    r.rig.nss->script(kNssCacheIterateList,
                      {FakeOutcome::reply(batchOf(
                           {{"empty", 1, 0}, {"small", 1, 1048576}, {"large", 1, 1048577}}, false)),
                       FakeOutcome::reply(batchOf({{"dir", 0, 0}, {"tiny", 1, 1}}, true))});
    auto message = std::make_shared<pt::NssFileletCacheRequestProto>();
    message->setPath(S("vnf://ns1/tree"));
    message->setSyncCache(true);
    ::testing::internal::CaptureStderr();
    auto call =
        runOnS3Root<clS3CacheFileletCall>(r.root, CallRig::request(message, r.rig.header()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // A synchronous caching run answers with no data, only the code.
    EXPECT_FALSE(CallRig::data(call));
    // Each batch prints the large-file line before the small-file one. Batch 1 has no large line
    // because its only cached file is 1 byte.
    EXPECT_EQ(progressLines(err),
              (std::vector<std::string>{
                  "=======Start to execute batch 0, total progress 0%=======",
                  ">>> Start to cache large file, total file count in current batch 1 <<<",
                  ">>> Start to cache small file, total file count in current batch 1 <<<",
                  "=======Start to execute batch 1, total progress 60%=======",
                  ">>> Start to cache small file, total file count in current batch 1 <<<"}));
    auto large = r.fake->received(FakeCacheOp::Cache);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].names, (std::vector<std::string>{"large"}));
    EXPECT_EQ(large[0].replica, 1);
    EXPECT_EQ(large[0].headerUser, "tester");
    auto small = r.fake->received(FakeCacheOp::SliceletCache);
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[0].names, (std::vector<std::string>{"small"}));
    EXPECT_EQ(small[1].names, (std::vector<std::string>{"tiny"}));

    // A connector failure ends the run with -1.
    r.rig.nss->script(kNssCacheInitIterateList, {FakeOutcome::reply(openedListing(1))});
    r.rig.nss->script(kNssCacheIterateList,
                      {FakeOutcome::reply(batchOf({{"big", 1, 5 << 20}}, true))});
    // 5 << 20 bytes is over 1 MiB, so the file takes the Cache path, where the scripted -1 failure
    // is waiting.
    r.fake->script(FakeCacheOp::Cache, {{-1, "no cache node"}});
    ::testing::internal::CaptureStderr();
    auto failed =
        runOnS3Root<clS3CacheFileletCall>(r.root, CallRig::request(message, r.rig.header()));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CallRig::code(failed), -1);
    EXPECT_EQ(CallRig::message(failed), "Failed to cache files");

    // Without syncCache the service caches: the request goes to it unchanged (3012).
    message->setSyncCache(false);
    // With syncCache off, the call is a straight forward to the service's cache method. The
    // service's reply bytes become the call's data, and the body sent is byte-identical to the
    // request.
    r.rig.nss->always(kNssCacheCacheFilelet, FakeOutcome::reply("queued"));
    auto request = CallRig::request(message, r.rig.header());
    auto forwarded = runOnS3Root<clS3CacheFileletCall>(r.root, request);
    ASSERT_EQ(CallRig::code(forwarded), 0) << CallRig::message(forwarded);
    EXPECT_EQ(*CallRig::data(forwarded), "queued");
    EXPECT_EQ(r.rig.nss->received(kNssCacheCacheFilelet).back().body, *request->_request);
}

TEST(S3MgmtCallTest, AtomicCacheNeedsTheMetadataCache) {
    auto message = std::make_shared<pt::CltAtomicCacheRequestProto>();
    message->setPath(S("vnf://ns1/a"));
    {
        CacheRig off({.withService = true, .cacheType = "fake"});
        auto call =
            runOnS3Root<clS3AtomicCacheCall>(off.root, CallRig::request(message, off.rig.header()));
        // Without the metadata cache the call fails with 23000 before touching the connector.
        EXPECT_EQ(CallRig::code(call), 23000);
        EXPECT_EQ(CallRig::message(call), "Failed to do atomic cache as meta cache is not enabled");
        EXPECT_EQ(off.fake->count(FakeCacheOp::AtomicCache), 0u);
    }
    CacheRig on({.withService = true, .metaCache = true, .cacheType = "fake"});
    // Scripted outcomes are used in order: the first call succeeds with no data, and the second
    // gets 25016 with its message passed through unchanged.
    on.fake->script(FakeCacheOp::AtomicCache, {{0, ""}, {25016, "not yours"}});
    auto done =
        runOnS3Root<clS3AtomicCacheCall>(on.root, CallRig::request(message, on.rig.header()));
    EXPECT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    EXPECT_FALSE(CallRig::data(done));
    auto refused =
        runOnS3Root<clS3AtomicCacheCall>(on.root, CallRig::request(message, on.rig.header()));
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(CallRig::message(refused), "not yours");
    auto calls = on.fake->received(FakeCacheOp::AtomicCache);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "vnf://ns1/a");

    // A request whose own header is missing never reaches the connector.
    auto bare = std::make_shared<pt::CltAtomicCacheRequestProto>();
    bare->setPath(S("vnf://ns1/a"));
    auto headless = std::make_shared<RecordingRequest>();
    headless->_request = bare->encode();
    // The outer request header is set; only the header embedded in the message is missing. That
    // alone gives 25030, and the connector count stays at the 2 earlier calls.
    headless->_requestHeader = on.rig.header();
    auto noHeader = runOnS3Root<clS3AtomicCacheCall>(on.root, headless);
    EXPECT_EQ(CallRig::code(noHeader), 25030);
    EXPECT_EQ(on.fake->count(FakeCacheOp::AtomicCache), 2u);
}

TEST(S3MgmtCallTest, MetadataSyncRunsThroughTheConnectorWithItsFlag) {
    CacheRig r({.withService = true, .cacheType = "fake"});
    r.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    struct Case {
        bool flag;
        bool progressable;
    };
    // attrFlag2 comes out as the connector's flag. progressable changes with it, so both
    // combinations run through the same path.
    for (const auto& c : std::vector<Case>{{true, true}, {false, false}}) {
        SCOPED_TRACE(c.flag);
        auto message = std::make_shared<pt::NssFileletSyncRequestProto>();
        message->setPath(S("vnf://ns1/s"));
        message->setAttrFlag2(c.flag);
        message->setProgressable(c.progressable);
        r.fake->clear();
        auto call =
            runOnS3Root<clS3MetaSyncCall>(r.root, CallRig::request(message, r.rig.header()));
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_FALSE(CallRig::data(call));
        auto synced = r.fake->received(FakeCacheOp::MetaSync);
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_EQ(synced[0].path, "vnf://ns1/s");
        EXPECT_EQ(synced[0].flag, c.flag);
        EXPECT_EQ(synced[0].headerUser, "tester");
        auto asked = pt::nssCheckPermissionRequestProto::fromData(
            S(r.rig.nss->received(kNssCacheCheckPermission).back().body));
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->getParentAccess(), 1);
        EXPECT_EQ(asked->getAccess(), 2);
    }
    // A refusal stops it before the connector.
    r.fake->clear();
    // With the refusal, the code is 25016 and the connector's sync count stays at zero.
    r.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::failure(25016, "not yours"));
    auto message = std::make_shared<pt::NssFileletSyncRequestProto>();
    message->setPath(S("vnf://ns1/s"));
    auto refused = runOnS3Root<clS3MetaSyncCall>(r.root, CallRig::request(message, r.rig.header()));
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(r.fake->count(FakeCacheOp::MetaSync), 0u);
}

TEST(S3MgmtCallTest, ForwardsCheckTheHeaderAndSendTheBytesUnchanged) {
    CallRig rig({.withService = true});
    auto root = s3RootOf(rig);
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    auto progress = std::make_shared<pt::NssCheckProgressReplyProto>();
    progress->setProgress(S("42%"));
    struct Case {
        const char* what;
        int32_t method;
        std::function<StringPtr(const std::shared_ptr<pt::RequestHeaderProto>&)> message;
        std::function<std::shared_ptr<ClientCallBase>(std::shared_ptr<RecordingRequest>)> run;
        std::string reply;
        std::string expected;
    };
    // Embeds the header it is given into the message. Because that is the same object as the
    // request's _requestHeader, any change to the header shows up in the message too.
    auto withHeader = [](auto message, const std::shared_ptr<pt::RequestHeaderProto>& h) {
        message->setPath(S("vnf://ns1/f"));
        message->setRequestHeaderData(h->encode());
        return message->encode();
    };
    // Every case forwards to its service method. The progress case decodes its reply down to the
    // "42%" string, and the others pass the reply bytes through.
    const std::vector<Case> cases = {
        {"archive", kNssCacheArchiveFilelet,
         [&](auto h) {
             return withHeader(std::make_shared<pt::NssFileletArchiveRequestProto>(), h);
         },
         [&](auto r) { return runOnS3Root<clS3ArchiveFileletCall>(root, r); }, "archived",
         "archived"},
        {"unarchive", kNssCacheUnarchiveFilelet,
         [&](auto h) {
             return withHeader(std::make_shared<pt::NssFileletUnarchiveRequestProto>(), h);
         },
         [&](auto r) { return runOnS3Root<clS3UnarchiveFileletCall>(root, r); }, "back", "back"},
        {"uncache", kNssCacheUncacheFilelet,
         [&](auto h) {
             return withHeader(std::make_shared<pt::NssFileletUncacheRequestProto>(), h);
         },
         [&](auto r) { return runOnS3Root<clS3UncacheFileletCall>(root, r); }, "gone", "gone"},
        {"progress", kNssCacheCheckProgress,
         [&](auto h) {
             auto m = std::make_shared<pt::NssCheckProgressRequestProto>();
             m->setRequestHeaderData(h->encode());
             return m->encode();
         },
         [&](auto r) { return runOnS3Root<clS3CheckProgressCall>(root, r); }, *progress->encode(),
         "42%"},
        {"metadata diff", kNssBlockDiffFilelet,
         [&](auto h) { return withHeader(std::make_shared<pt::NssFileletDiffRequestProto>(), h); },
         [&](auto r) { return runOnS3Root<clS3MetaDiffCall>(root, r); }, "diff", "diff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.nss->always(c.method, FakeOutcome::reply(c.reply));
        auto r = std::make_shared<RecordingRequest>();
        r->_requestHeader = rig.header();
        r->_request = c.message(r->_requestHeader);
        auto call = c.run(r);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_EQ(*CallRig::data(call), c.expected);
        // The service receives the request bytes exactly as the client encoded them.
        EXPECT_EQ(rig.nss->received(c.method).back().body, *r->_request);
        // The request records delivered outcomes; exactly one means the call answered once.
        EXPECT_EQ(r->outcomes.load(), 1);

        // A header without credentials: nothing is sent.
        const size_t sent = rig.nss->count(c.method);
        auto bare = std::make_shared<RecordingRequest>();
        bare->_requestHeader = rig.header();
        // Credentials are cleared before c.message runs, so the embedded header lacks them too.
        // Both header copies then agree, and the call rejects with 25031.
        bare->_requestHeader->setCredentialsData(nullptr);
        bare->_request = c.message(bare->_requestHeader);
        EXPECT_EQ(CallRig::code(c.run(bare)), 25031);
        EXPECT_EQ(rig.nss->count(c.method), sent);
    }
    // The diff asks execute on the parent and read on the path.
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 4);
}

TEST(S3MgmtCallTest, DirectoryCallsOnS3PathsAreNotServed) {
    CallRig rig({.withService = true,
                 .metaCache = true,
                 .namespaces = {{"ns1", true, ""}, {"s3ns", true, "", "s3://bkt/prefix"}}});
    auto root = s3RootOf(rig);
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    auto header = rig.header("s3ns");
    auto archive = std::make_shared<pt::CltArchiveDirRequestProto>();
    archive->setPath(S("vnf://s3ns/d"));
    // A storage policy is set only so the archive request is complete. The zero SetStoragePolicy
    // count below shows it was never applied.
    archive->setStoragePolicy(pt::StoragePolicy::COLD);
    auto unarchive = std::make_shared<pt::CltUnarchiveDirRequestProto>();
    unarchive->setPath(S("vnf://s3ns/d"));
    auto restore = std::make_shared<pt::CltRestoreDirRequestProto>();
    restore->setPath(S("vnf://s3ns/d"));
    const std::vector<std::shared_ptr<ClientCallBase>> calls = {
        runOnS3Root<clS3ArchiveDirCall>(root, CallRig::request(archive, header)),
        runOnS3Root<clS3UnarchiveDirCall>(root, CallRig::request(unarchive, header)),
        runOnS3Root<clS3RestoreDirCall>(root, CallRig::request(restore, header)),
    };
    for (const auto& call : calls) {
        // Each call is refused with 23000 only after its permission check, which is why three
        // questions were recorded.
        EXPECT_EQ(CallRig::code(call), 23000);
        EXPECT_EQ(CallRig::message(call), "Filesystem scheme not supported");
    }
    // Each asked write access on the parent first; nothing was recorded at the service.
    auto asked = rig.nss->received(kNssCacheCheckPermission);
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& a : asked) {
        auto p = pt::nssCheckPermissionRequestProto::fromData(S(a.body));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->getParentAccess(), 3);
        EXPECT_EQ(p->getAccess(), 0);
    }
    EXPECT_EQ(rig.nss->count(kNssCacheSetStoragePolicy), 0u);
}

}  // namespace s3_mgmt_call
}  // namespace kestrun::testing
