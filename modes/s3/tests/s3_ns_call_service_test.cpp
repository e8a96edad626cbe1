// The S3 namespace calls on the namespace service's route (status 3009, listing 3010, the
// iterated listing 3025/3026, content summary 3007, block locations 3011), the re-rooting of
// listed paths, truncate and the checks every call runs first, with the fake namespace service
// and the local store.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/clt_truncate_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/filelet_summary_list_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_reply_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_init_iterate_list_request_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_request_proto.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "modes/s3/call/s3_ns_calls.h"
#include "modes/s3/tests/s3_call_moto_rig.h"

namespace kestrun::testing {
namespace s3_ns_call_service {

using namespace kestrun::modes::s3;
namespace mq = kestrun::modes::qor;

// Drives the S3 namespace calls whose answers come from the fake namespace service, and the path
// helpers they rely on, using a CallRig with the local store. statusBytes, listBytes and
// summaryReply build the encoded replies that script and always hand to the service; script hands
// one outcome to each successive call in the listed order, which the case loops rely on. Each test
// checks the code and data the call completes with and what the service received, usually that the
// client's request bytes were forwarded unchanged and that no permission question or store request
// was made. The last tests check rebaseListedPath and isSelfMarker directly, and the checks that
// fail a call before anything is sent.
std::string statusBytes(const std::string& name, int64_t size) {
    InodeInfo info;
    info.fileName = S(name);
    info.type = 1;
    info.size = size;
    return *info.toFileletStatusProto()->encode();
}

std::string listBytes(const std::vector<std::string>& names) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& n : names)
        files->push_back(pt::FileletStatusProto::fromData(S(statusBytes(n, 1))));
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    return *list->encode();
}

TEST(S3NsCallTest, StatusAndListingFromTheNamespaceService) {
    CallRig rig({.withService = true, .metaCache = true});
    auto root = s3RootOf(rig);
    const std::string fStatus = statusBytes("vnf://ns1/f", 42);
    auto reply = std::make_shared<pt::NssFileletStatusReplyProto>();
    reply->setStatusData(S(fStatus));
    // The four replies are used by the four cases below in order: a status, an empty reply, bytes
    // that do not decode and a refusal.
    rig.nss->script(
        kNssCacheStatus,
        {FakeOutcome::reply(*reply->encode()),
         FakeOutcome::reply(*std::make_shared<pt::NssFileletStatusReplyProto>()->encode()),
         FakeOutcome::reply("not a status reply"), FakeOutcome::failure(25002, "not known")});
    auto status = std::make_shared<pt::CltStatusRequestProto>();
    status->setPath(S("vnf://ns1/f"));
    status->setLsExtended(true);
    struct StatusCase {
        const char* what;
        int32_t code;
        bool data;
    };
    for (const auto& c : std::vector<StatusCase>{{"the service's status", 0, true},
                                                 {"no status field: no data", 0, false},
                                                 {"undecodable reply", -1, false},
                                                 {"the service's refusal", 25002, false}}) {
        SCOPED_TRACE(c.what);
        auto r = CallRig::request(status, rig.header());
        auto call = runOnS3Root<clS3GetObjectStatusCall>(root, r);
        EXPECT_EQ(r->outcomes.load(), 1);
        if (c.code < 0) {
            EXPECT_NE(CallRig::code(call), 0);
        } else {
            EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        }
        if (c.data) {
            EXPECT_EQ(*CallRig::data(call), fStatus);
        }
        if (!c.data && c.code == 0) {
            EXPECT_FALSE(CallRig::data(call));
        }
        // The client's own bytes, unchanged; no permission asked and the store untouched.
        EXPECT_EQ(rig.nss->received(kNssCacheStatus).back().body, *r->_request);
    }
    // With the metadata cache on, status asks no permission.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);

    const std::string dList = listBytes({"vnf://ns1/d/a", "vnf://ns1/d/b"});
    auto listed = std::make_shared<pt::NssFileletListReplyProto>();
    listed->setStatusListData(S(dList));
    rig.nss->always(kNssCacheListFilelet, FakeOutcome::reply(*listed->encode()));
    auto list = std::make_shared<pt::CltListRequestProto>();
    list->setPath(S("vnf://ns1/d"));
    list->setRecursive(true);
    list->setSummary(true);
    auto r = CallRig::request(list, rig.header());
    auto call = runOnS3Root<clS3ListObjectCall>(root, r);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // The list's own bytes reach the caller, not the whole reply.
    EXPECT_EQ(*CallRig::data(call), dList);
    auto sent = pt::NssFileletListRequestProto::fromData(
        S(rig.nss->received(kNssCacheListFilelet).back().body));
    ASSERT_TRUE(sent);
    // The request header is carried over into the listing request the service receives.
    EXPECT_EQ(*sent->getRequestHeaderData(), *list->getRequestHeaderData());
    EXPECT_EQ(*sent->getPath(), "vnf://ns1/d");
    EXPECT_TRUE(sent->getRecursive());
    EXPECT_FALSE(sent->getAttrFlag3());
    EXPECT_FALSE(sent->getAttrFlag4());
    EXPECT_TRUE(sent->getAttrFlag5());
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
    // The whole listing is the service's answer; the store gets no request.
    EXPECT_EQ(rig.storeRequests(), 0u);
}

TEST(S3NsCallTest, IteratedListingKeepsTheTaskAndTheBatches) {
    CallRig rig({.withService = true});
    auto root = s3RootOf(rig);
    auto summary = std::make_shared<pt::FileletSummaryProto>();
    summary->setFileCount(7);
    auto opened = std::make_shared<pt::NssInitIterateListReplyProto>();
    opened->setTaskId(S("task-1"));
    opened->setSummaryData(summary->encode());
    rig.nss->script(kNssCacheInitIterateList,
                    {FakeOutcome::reply(*opened->encode()), FakeOutcome::reply("garbage")});
    auto open = std::make_shared<pt::NssInitIterateListRequestProto>();
    open->setPath(S("vnf://ns1/t"));
    auto first =
        std::make_shared<clS3InitIterateListCall>(root, CallRig::request(open, rig.header()));
    // Call objects are run directly with runAndWait so their fields, taskId and pathSummary, can
    // be read after completion.
    auto done = mq::clCacheCallCommon::runAndWait(first);
    ASSERT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    ASSERT_TRUE(first->taskId && first->pathSummary);
    EXPECT_EQ(*first->taskId, "task-1");
    EXPECT_EQ(first->pathSummary->fileCount.load(), 7);
    EXPECT_EQ(first->getMethodId(), kNssCacheInitIterateList);
    auto broken =
        std::make_shared<clS3InitIterateListCall>(root, CallRig::request(open, rig.header()));
    // The second scripted reply, "garbage", fails the call and leaves taskId unset.
    EXPECT_NE(CallRig::code(mq::clCacheCallCommon::runAndWait(broken)), 0);
    EXPECT_FALSE(broken->taskId);

    auto batch = std::make_shared<pt::NssIterateListReplyProto>();
    batch->setFinished(true);
    batch->setFilesData(S(listBytes({"vnf://ns1/t/a"})));
    auto unfinished = std::make_shared<pt::NssIterateListReplyProto>();
    // finished is never set here, so this batch reads as unfinished and carries an empty list.
    unfinished->setFilesData(S(listBytes({})));
    rig.nss->script(kNssCacheIterateList, {FakeOutcome::reply(*unfinished->encode()),
                                           FakeOutcome::reply(*batch->encode())});
    auto next = std::make_shared<pt::NssIterateListRequestProto>();
    next->setTaskId(S("task-1"));
    next->setBatchSize(2);
    // The loop order false then true matches the scripted order: the unfinished batch first, then
    // the finished one.
    for (bool finished : {false, true}) {
        auto call =
            std::make_shared<clS3IterateListCall>(root, CallRig::request(next, rig.header()));
        ASSERT_EQ(CallRig::code(mq::clCacheCallCommon::runAndWait(call)), 0);
        EXPECT_EQ(call->finished, finished);
        ASSERT_TRUE(call->fileStatuses);
        // fileStatuses is present even for an empty batch, with zero entries.
        EXPECT_EQ(call->fileStatuses->size(), finished ? 1u : 0u);
    }
}

std::string summaryReply(const std::vector<std::pair<std::string, int64_t>>& entries) {
    auto summaries = std::make_shared<std::vector<pt::FileletSummaryProtoPtr>>();
    for (const auto& [path, files] : entries) {
        auto s = std::make_shared<pt::FileletSummaryProto>();
        s->setPath(S(path));
        s->setFileCount(files);
        s->setLength(files * 10);
        summaries->push_back(pt::FileletSummaryProto::fromData(s->encode()));
    }
    auto list = std::make_shared<pt::FileletSummaryListProto>();
    list->setSummaries(summaries);
    auto reply = std::make_shared<pt::NssFileletSummaryReplyProto>();
    reply->setSummaryListData(list->encode());
    return *reply->encode();
}

TEST(S3NsCallTest, ContentSummaryOnBothRoutes) {
    CallRig rig({.withService = true, .metaCache = true});
    auto root = s3RootOf(rig);
    // Three replies for the three cases below, in order: two summaries, an empty list, and bytes
    // that do not decode.
    rig.nss->script(kNssCacheContentSummary,
                    {FakeOutcome::reply(summaryReply({{"vnf://ns1/a", 3}, {"vnf://ns1/b", 9}})),
                     FakeOutcome::reply(summaryReply({})), FakeOutcome::reply("garbage")});
    auto message = std::make_shared<pt::NssFileletSummaryRequestProto>();
    message->setPath(S("vnf://ns1/a"));
    struct Case {
        const char* what;
        bool error;
        int64_t files;  // -1: no data
    };
    for (const auto& c : std::vector<Case>{{"the first of several", false, 3},
                                           {"an empty list completes with no data", false, -1},
                                           {"an undecodable reply fails", true, -1}}) {
        SCOPED_TRACE(c.what);
        auto r = CallRig::request(message, rig.header());
        auto call = runOnS3Root<clS3GetContentSummaryCall>(root, r);
        EXPECT_EQ(r->outcomes.load(), 1);
        EXPECT_EQ(CallRig::code(call) != 0, c.error) << CallRig::message(call);
        if (c.files < 0) {
            EXPECT_FALSE(CallRig::data(call));
            continue;
        }
        auto summary = pt::FileletSummaryProto::fromData(CallRig::data(call));
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->getFileCount(), c.files);
        EXPECT_EQ(*summary->getPath(), "vnf://ns1/a");
    }
    // A request rebuilt from the same message has the same bytes the service received first.
    EXPECT_EQ(rig.nss->received(kNssCacheContentSummary).front().body,
              *CallRig::request(message, rig.header())->_request);
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);

    // The store route counts, after asking on the caller's path (never the backend URL).
    CallRig store({.withService = true});
    auto storeRoot = s3RootOf(store);
    store.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    store.put("s/one", "12345");
    store.put("s/two", "123");
    message->setPath(S("vnf://ns1/s"));
    auto counted = runOnS3Root<clS3GetContentSummaryCall>(
        storeRoot, CallRig::request(message, store.header()));
    ASSERT_EQ(CallRig::code(counted), 0) << CallRig::message(counted);
    auto summary = pt::FileletSummaryProto::fromData(CallRig::data(counted));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->getFileCount(), 2);
    // Two objects of 5 and 3 bytes give 2 files and a length of 8.
    EXPECT_EQ(summary->getLength(), 8);
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(store.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked->getPath(), "vnf://ns1/s");
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 5);
    // The store route never asks the service for the summary.
    EXPECT_EQ(store.nss->count(kNssCacheContentSummary), 0u);
}

TEST(S3NsCallTest, BlockLocationsCheckTheHeaderAndForward) {
    auto locationsRequest = [](CallRig& rig, int64_t length,
                               std::shared_ptr<pt::RequestHeaderProto> header) {
        auto message = std::make_shared<pt::NssGetCacheBlockLocationsRequestProto>();
        message->setPath(S("vnf://ns1/f"));
        message->setLength(length);
        // A null header means the rig's own header.
        return CallRig::request(message, header ? header : rig.header());
    };
    {
        CallRig off({.withService = true});
        auto root = s3RootOf(off);
        auto call =
            runOnS3Root<clS3GetBlockLocatonsCall>(root, locationsRequest(off, 1 << 24, nullptr));
        EXPECT_EQ(CallRig::code(call), 0);
        // Without the data cache the call succeeds with no data and sends nothing.
        EXPECT_FALSE(CallRig::data(call));
        EXPECT_EQ(off.nss->count(kNssCacheBlockLocations), 0u);
    }
    CallRig rig({.withService = true, .dataCache = true, .sliceCache = true});
    auto root = s3RootOf(rig);
    auto reply = std::make_shared<pt::NssGetCacheBlockLocationsReplyProto>();
    // The explicit length 13 keeps the embedded NUL; a bare literal would stop at "node-a".
    reply->setLocations(S(std::string("node-a\0node-b", 13)));
    rig.nss->always(kNssCacheBlockLocations, FakeOutcome::reply(*reply->encode()));
    // Small reads are the slice cache's: no locations, nothing sent.
    auto small =
        runOnS3Root<clS3GetBlockLocatonsCall>(root, locationsRequest(rig, 1048576, nullptr));
    EXPECT_EQ(CallRig::code(small), 0);
    EXPECT_FALSE(CallRig::data(small));
    EXPECT_EQ(rig.nss->count(kNssCacheBlockLocations), 0u);
    // A header without credentials goes nowhere.
    auto bare = rig.header();
    // The credentials are removed from a copy of the header, which is refused with 25031 before
    // anything is sent.
    bare->setCredentialsData(nullptr);
    auto refused =
        runOnS3Root<clS3GetBlockLocatonsCall>(root, locationsRequest(rig, 1 << 24, bare));
    EXPECT_EQ(CallRig::code(refused), 25031);
    EXPECT_EQ(rig.nss->count(kNssCacheBlockLocations), 0u);
    auto r = locationsRequest(rig, 1 << 24, nullptr);
    auto call = runOnS3Root<clS3GetBlockLocatonsCall>(root, r);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(*CallRig::data(call), std::string("node-a\0node-b", 13));
    EXPECT_EQ(rig.nss->received(kNssCacheBlockLocations).back().body, *r->_request);
    // The service judges the rest: no permission asked here.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
}

TEST(S3NsCallTest, ListedPathsAreReRootedUnderNamespacePaths) {
    struct Case {
        std::string request;
        std::string url;
        std::string entry;
        std::optional<std::string> expected;
    };
    // Columns are the caller's path, the store URL it maps to, a listed entry, and the expected
    // path, where nullopt means the entry is not below the URL; a slash at the end of either path
    // is not doubled.
    const std::vector<Case> cases = {
        {"vnf://ns1/d", "s3://b/p/d", "s3://b/p/d/a", "vnf://ns1/d/a"},
        {"vnf://ns1/d/", "s3://b/p/d/", "s3://b/p/d/a", "vnf://ns1/d/a"},
        {"vnf://ns1/d/", "s3://b/p/d", "s3://b/p/d/a", "vnf://ns1/d/a"},
        {"vnf://ns1/d", "s3://b/p/d", "s3://b/p/d/", "vnf://ns1/d/"},
        // A sibling sharing the name's start and an entry outside the URL are not below it.
        {"vnf://ns1/d", "s3://b/p/d", "s3://b/p/dx/a", std::nullopt},
        {"vnf://ns1/d", "s3://b/p/d", "s3://b/q", std::nullopt},
        // Other paths keep the store's names.
        {"s3://b/p/d", "s3://b/p/d", "s3://b/p/d/a", "s3://b/p/d/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " " + c.entry);
        // Compared as an optional, so a nullopt result has to match nullopt exactly.
        EXPECT_EQ(mq::rebaseListedPath(c.request, c.url, c.entry), c.expected);
    }
    EXPECT_TRUE(mq::isSelfMarker("vnf://ns1/d", "vnf://ns1/d/"));
    EXPECT_TRUE(mq::isSelfMarker("vnf://ns1/d/", "vnf://ns1/d//"));
    EXPECT_FALSE(mq::isSelfMarker("vnf://ns1/d", "vnf://ns1/d/a"));
}

TEST(S3NsCallTest, TruncateRefusesS3PathsBeforeAnythingIsSent) {
    CallRig rig({.withService = true,
                 .metaCache = true,
                 .dataCache = true,
                 .namespaces = {{"ns1", true, ""}, {"s3ns", true, "", "s3://bkt/prefix"}}});
    auto root = s3RootOf(rig);
    rig.nss->always(kNssCacheTruncate, FakeOutcome::reply(""));
    auto message = std::make_shared<pt::CltTruncateRequestProto>();
    message->setPath(S("vnf://s3ns/f"));
    message->setLength(3);
    auto call = std::make_shared<clS3TruncateObjectCall>(
        root, CallRig::request(message, rig.header("s3ns")));
    EXPECT_EQ(call->getMethodId(), kNssCacheTruncate);
    // Run directly rather than through runOnS3Root, so the method id can be checked first.
    call->execute();
    ASSERT_FALSE(call->_waiter.wait_for(30));
    // The call fails with 28000, and neither the truncate nor a permission question reaches the
    // service.
    EXPECT_EQ(CallRig::code(call), 28000);
    EXPECT_EQ(rig.nss->count(kNssCacheTruncate), 0u);
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
}

TEST(S3NsCallTest, ChecksBeforeAnythingIsSent) {
    CallRig rig({.withService = true, .metaCache = true});
    auto root = s3RootOf(rig);
    auto undecodable = std::make_shared<RecordingRequest>();
    // Bytes that do not decode as any request, shared by the four decode cases.
    undecodable->_request = S("not a request");
    undecodable->_requestHeader = rig.header();
    auto unmapped = std::make_shared<pt::CltDeleteRequestProto>();
    // The namespace "nowhere" is not configured, so this path maps to no store.
    unmapped->setPath(S("vnf://nowhere/f"));
    struct Case {
        const char* what;
        std::function<std::shared_ptr<ClientCallBase>()> run;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"status that does not decode",
         [&] { return runOnS3Root<clS3GetObjectStatusCall>(root, undecodable); }, 23007},
        {"listing that does not decode",
         [&] { return runOnS3Root<clS3ListObjectCall>(root, undecodable); }, 23007},
        {"delete that does not decode",
         [&] { return runOnS3Root<clS3DeleteObjectCall>(root, undecodable); }, 23007},
        {"rename that does not decode",
         [&] { return runOnS3Root<clS3RenameObjectCall>(root, undecodable); }, 23007},
        {"delete of a path that maps nowhere",
         [&] {
             return runOnS3Root<clS3DeleteObjectCall>(root,
                                                      CallRig::request(unmapped, rig.header()));
         },
         23000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CallRig::code(c.run()), c.code);
    }
    // None of the failing calls sent a delete, status, listing or rename to the service.
    EXPECT_TRUE(rig.nss->received(kNssCacheDelete).empty());
    EXPECT_TRUE(rig.nss->received(kNssCacheStatus).empty());
    EXPECT_TRUE(rig.nss->received(kNssCacheListFilelet).empty());
    EXPECT_TRUE(rig.nss->received(kNssCacheRename).empty());
}

}  // namespace s3_ns_call_service
}  // namespace kestrun::testing
