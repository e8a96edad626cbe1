// Status, checksum and listing calls on both roads (the namespace service with the metadata cache,
// and the local Qor store), the iterated and filelet listings, and the path rules of listings.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/generated/clt_get_file_checksum_reply_proto.h"
#include "common/generated/clt_get_file_checksum_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_init_iterate_list_request_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_request_proto.h"
#include "client/status_list_request.h"
#include "common/inode_info_summary.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"

namespace kestrun::testing {
namespace {

// Builds a status request for `path` with the rig's default header; `lsExtended` stays false
// unless asked. The namespace-service case table sets it to true and then checks that the request
// bytes reach the service unchanged.
std::shared_ptr<RecordingRequest> statusRequest(CallRig& rig, const std::string& path,
                                                bool lsExtended = false) {
    auto message = std::make_shared<pt::CltStatusRequestProto>();
    message->setPath(S(path));
    message->setLsExtended(lsExtended);
    return CallRig::request(message, rig.header());
}

// Builds a listing request for `path` with the rig's default header. It is non-recursive unless
// `recursive` is set.
std::shared_ptr<RecordingRequest> listRequest(CallRig& rig, const std::string& path,
                                              bool recursive = false) {
    auto message = std::make_shared<pt::CltListRequestProto>();
    message->setPath(S(path));
    message->setRecursive(recursive);
    return CallRig::request(message, rig.header());
}

// A missing or undecodable status records a failure through EXPECT and does not abort. The caller
// then gets a default InodeInfo, so later checks on its fields fail too instead of crashing.
InodeInfo decodeStatus(const StringPtr& data) {
    InodeInfo info;
    EXPECT_TRUE(data && info.convert(pt::FileletStatusProto::fromData(data)));
    return info;
}

// The names of a FileletStatusList reply.
std::vector<std::string> listedNames(const StringPtr& data) {
    // Collects each entry's decoded name in reply order, so callers can check both membership and
    // order.
    std::vector<std::string> names;
    auto list = pt::FileletStatusListProto::fromData(data);
    EXPECT_TRUE(list);
    // An undecodable reply yields an empty vector after the failed EXPECT. A decodable list with
    // no files yields an empty vector with no failure, which the empty-directory listing relies
    // on.
    if (!list || !list->getFiles()) return names;
    for (const auto& status : *list->getFiles()) {
        InodeInfo info;
        EXPECT_TRUE(info.convert(status));
        // A nameless entry becomes "<null>" so it shows up in the failure output and is never
        // dereferenced.
        names.push_back(info.fileName ? *info.fileName : "<null>");
    }
    return names;
}

// Encodes a FileletStatusListProto whose entries carry only the given names and a size of 7. It
// serves as canned namespace-service data, and later tests compare the call's output byte for byte
// with this encoding.
std::string statusListOf(const std::vector<std::string>& names) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& name : names) {
        InodeInfo info;
        info.fileName = S(name);
        info.size = 7;
        files->push_back(info.toFileletStatusProto());
    }
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    return *list->encode();
}

// With the service present but no metadata cache, status comes from the store. Permission checks
// are always granted until the refusal step re-scripts them.
TEST(CacheStatusTest, ObjectStoreRoad) {
    CallRig rig({.withService = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // The five bytes of "hello" give the size of 5 checked below.
    rig.put("dir/f", "hello");

    // The request object is kept so the store's request id written back into it can be inspected
    // after the call.
    auto asked = statusRequest(rig, "vnf://ns1/dir/f");
    auto call = rig.run<clCacheGetObjectStatusCall>(asked);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // The store's request id is left in the request.
    ASSERT_TRUE(asked->getBackendRequestId());
    EXPECT_FALSE(asked->getBackendRequestId()->empty());
    auto info = decodeStatus(CallRig::data(call));
    // Named as the caller named it, not by the backend URL.
    EXPECT_EQ(*info.fileName, "vnf://ns1/dir/f");
    EXPECT_EQ(info.size, 5);
    // The test expects type 1 for the object and type 0 for the directory below.
    EXPECT_EQ(info.type, 1);
    auto sent = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getOperation(), "cacheGetObjectStatusRequest");

    // Only "dir/f" exists and "dir" has no object of its own, yet its status must still come back
    // as a directory. The namespace service's status method is never used on this road.
    auto dir = rig.run<clCacheGetObjectStatusCall>(statusRequest(rig, "vnf://ns1/dir"));
    ASSERT_EQ(CallRig::code(dir), 0) << CallRig::message(dir);
    EXPECT_EQ(decodeStatus(CallRig::data(dir)).type, 0);
    EXPECT_EQ(rig.nss->count(kNssCacheStatus), 0u);

    // A path with no object fails with a non-zero code and leaves no reply data.
    auto missing = rig.run<clCacheGetObjectStatusCall>(statusRequest(rig, "vnf://ns1/nothing"));
    EXPECT_NE(CallRig::code(missing), 0);
    EXPECT_FALSE(CallRig::data(missing));

    // A refusal ends the call before the store is asked.
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "denied")});
    // The store's request count is taken before the refused call, so equality afterwards proves
    // the store was never contacted.
    const size_t before = rig.storeRequests();
    auto refused = rig.run<clCacheGetObjectStatusCall>(statusRequest(rig, "vnf://ns1/dir/f"));
    // The permission failure's code and message reach the caller unchanged.
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(CallRig::message(refused), "denied");
    EXPECT_EQ(rig.storeRequests(), before);
}

// With the metadata cache on, status is answered by the namespace service. Each case scripts one
// answer and checks how the call turns it into a code and data.
TEST(CacheStatusTest, NamespaceServiceRoad) {
    CallRig rig({.withService = true, .metaCache = true});
    InodeInfo known;
    known.fileName = S("vnf://ns1/known");
    known.size = 42;
    // These exact bytes are placed in the service reply and expected back as the call's data, so
    // the status is passed through without re-encoding.
    const StringPtr statusBytes = known.encodeForRpc();
    auto reply = std::make_shared<pt::NssFileletStatusReplyProto>();
    reply->setStatusData(statusBytes);
    // An empty status reply has no status data. The "no status" case expects success with null or
    // empty data.
    auto empty = std::make_shared<pt::NssFileletStatusReplyProto>();

    struct Case {
        const char* name;
        FakeOutcome answer;
        int32_t code;
        StringPtr data;
    };
    const std::vector<Case> cases = {
        {"known", FakeOutcome::reply(*reply->encode()), 0, statusBytes},
        {"unknown", FakeOutcome::failure(25002, "File Not Found"), 25002, nullptr},
        {"no status in the reply", FakeOutcome::reply(*empty->encode()), 0, nullptr},
        {"undecodable reply", FakeOutcome::reply("\x01garbage"), kBadRequestCode, nullptr},
    };
    // Taken once before all cases. The final check shows that no case on this road touched the
    // store.
    const size_t storeBefore = rig.storeRequests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Received requests are cleared per case, so the single-request check below counts only
        // this case's send.
        rig.nss->clearReceived();
        rig.nss->script(kNssCacheStatus, {c.answer});
        // lsExtended is set so its presence inside the forwarded bytes is covered by the body
        // comparison.
        auto r = statusRequest(rig, "vnf://ns1/known", true);
        auto call = rig.run<clCacheGetObjectStatusCall>(r);
        EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        if (c.code == 25002) {
            EXPECT_EQ(CallRig::message(call), "File Not Found");
        }
        if (c.data) {
            ASSERT_TRUE(CallRig::data(call));
            EXPECT_EQ(*CallRig::data(call), *c.data);
        } else if (c.code == 0) {
            EXPECT_TRUE(!CallRig::data(call) || CallRig::data(call)->empty());
        }
        // The request goes as received (lsExtended inside it); no permission check of ours.
        auto sent = rig.nss->received(kNssCacheStatus);
        ASSERT_EQ(sent.size(), 1u);
        // The body sent to the service equals the client's raw request bytes.
        EXPECT_EQ(sent.front().body, *r->_request);
        EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
    }
    EXPECT_EQ(rig.storeRequests(), storeBefore);

    // An unmapped path fails the same way on both roads.
    auto unmapped = rig.run<clCacheGetObjectStatusCall>(statusRequest(rig, "vnf://nowhere/a"));
    // A namespace with no mapping fails with 23000 and this message. The checksum and object-store
    // tests use a mapped namespace instead.
    EXPECT_EQ(CallRig::code(unmapped), 23000);
    EXPECT_EQ(CallRig::message(unmapped), "Url error for the path");
}

// Even with the metadata cache on, checksums must come from the store and be permission-checked
// like a read. "missing" must fail.
TEST(CacheChecksumTest, AlwaysFromTheStore) {
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("sum", "abc", "998877");
    rig.put("plain", "abc");
    struct Case {
        std::string key;
        bool ok;
    };
    // Three cases, each making one permission check, give the count of 3 asserted after the loop.
    // The missing key is also checked, so the check precedes the store lookup.
    for (const auto& c : std::vector<Case>{{"sum", true}, {"plain", true}, {"missing", false}}) {
        SCOPED_TRACE(c.key);
        auto message = std::make_shared<pt::CltGetFileChecksumRequestProto>();
        message->setPath(S("vnf://ns1/" + c.key));
        auto call = rig.run<clCacheGetFileChecksumCall>(CallRig::request(message, rig.header()));
        if (!c.ok) {
            EXPECT_NE(CallRig::code(call), 0);
            continue;
        }
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto reply = pt::CltGetFileChecksumReplyProto::fromData(CallRig::data(call));
        // Both the object put with a third argument and the plain one must yield a reply with a
        // checksum.
        ASSERT_TRUE(reply && reply->getChecksum());
    }
    // Checked like a read, and never answered from the metadata cache.
    EXPECT_EQ(rig.nss->count(kNssCacheStatus), 0u);
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 3u);

    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "denied")});
    // After a refusal the store request count must not change: the checksum is never fetched.
    const size_t before = rig.storeRequests();
    auto message = std::make_shared<pt::CltGetFileChecksumRequestProto>();
    message->setPath(S("vnf://ns1/sum"));
    auto refused = rig.run<clCacheGetFileChecksumCall>(CallRig::request(message, rig.header()));
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(rig.storeRequests(), before);
}

// The store holds a zero-byte "dir/" marker, two direct children, a nested object and a
// marker-only "empty/" folder.
TEST(CacheListTest, ObjectStoreRoadRebasesAndDropsTheMarker) {
    CallRig rig({.withService = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("dir/", "");
    rig.put("dir/a", "1");
    rig.put("dir/b", "22");
    rig.put("dir/sub/c", "333");
    rig.put("empty/", "");

    auto call = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/dir"));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto names = listedNames(CallRig::data(call));
    std::set<std::string> got(names.begin(), names.end());
    // The marker "dir/" must not appear among the listed children once names are rebased into vnf
    // form.
    EXPECT_EQ(got.count("vnf://ns1/dir/"), 0u) << "the directory's own marker is listed";
    EXPECT_TRUE(got.count("vnf://ns1/dir/a"));
    EXPECT_TRUE(got.count("vnf://ns1/dir/b"));
    for (const auto& n : names) EXPECT_EQ(n.rfind("vnf://ns1/dir/", 0), 0u) << n;

    // With a trailing slash the children keep one slash.
    auto slash = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/dir/"));
    ASSERT_EQ(CallRig::code(slash), 0) << CallRig::message(slash);
    for (const auto& n : listedNames(CallRig::data(slash))) {
        EXPECT_EQ(n.find("//", 6), std::string::npos) << n;
    }

    // A recursive listing must reach the nested "dir/sub/c".
    auto recursive = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/dir", true));
    ASSERT_EQ(CallRig::code(recursive), 0);
    auto deep = listedNames(CallRig::data(recursive));
    EXPECT_NE(std::find(deep.begin(), deep.end(), "vnf://ns1/dir/sub/c"), deep.end());

    // A folder holding only its marker lists as empty, because the marker itself is dropped.
    auto empty = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/empty"));
    ASSERT_EQ(CallRig::code(empty), 0) << CallRig::message(empty);
    EXPECT_TRUE(listedNames(CallRig::data(empty)).empty());

    auto sent = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(sent);
    // The last permission request recorded is the listing's own. It asks for access 5 on the path,
    // none on the parent, under this operation name.
    EXPECT_EQ(sent->getParentAccess(), 0);
    EXPECT_EQ(sent->getAccess(), 5);
    EXPECT_EQ(*sent->getOperation(), "cacheListObjectRequest");

    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "denied")});
    const size_t before = rig.storeRequests();
    // A refused listing neither reaches the store nor falls back to the namespace service's
    // filelet listing.
    auto refused = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/dir"));
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(rig.storeRequests(), before);
    EXPECT_EQ(rig.nss->count(kNssCacheListFilelet), 0u);
}

// Three scripted service answers are consumed in order by the three listings below: a list, a
// permission failure, and an empty reply.
TEST(CacheListTest, NamespaceServiceRoad) {
    CallRig rig({.withService = true, .metaCache = true});
    const std::string list = statusListOf({"vnf://ns1/d/x", "vnf://ns1/d/y"});
    auto reply = std::make_shared<pt::NssFileletListReplyProto>();
    reply->setStatusListData(S(list));
    rig.nss->script(
        kNssCacheListFilelet,
        {FakeOutcome::reply(*reply->encode()), FakeOutcome::failure(25016, "Has no permission"),
         FakeOutcome::reply(*std::make_shared<pt::NssFileletListReplyProto>()->encode())});
    const size_t storeBefore = rig.storeRequests();

    auto call = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/d", true));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    ASSERT_TRUE(CallRig::data(call));
    // The status list data inside the service reply becomes the call's data byte for byte.
    EXPECT_EQ(*CallRig::data(call), list);
    auto sent = pt::NssFileletListRequestProto::fromData(
        S(rig.nss->received(kNssCacheListFilelet).front().body));
    ASSERT_TRUE(sent);
    // The forwarded request keeps the caller's path, recursion and header user, with these fixed
    // values of attribute flags 3, 4 and 5.
    EXPECT_EQ(*sent->getPath(), "vnf://ns1/d");
    EXPECT_TRUE(sent->getRecursive());
    EXPECT_FALSE(sent->getAttrFlag3());
    EXPECT_FALSE(sent->getAttrFlag4());
    EXPECT_TRUE(sent->getAttrFlag5());
    EXPECT_EQ(*sent->getRequestHeader()->getUser(), "tester");

    auto refused = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/d"));
    EXPECT_EQ(CallRig::code(refused), 25016);
    // The service's failure code and message pass through to the caller.
    EXPECT_EQ(CallRig::message(refused), "Has no permission");

    auto bare = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/d"));
    EXPECT_EQ(CallRig::code(bare), 0);
    // An empty service reply still succeeds, with null or empty data.
    EXPECT_TRUE(!CallRig::data(bare) || CallRig::data(bare)->empty());

    // On this road neither a permission check of ours nor any store request is made.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
    EXPECT_EQ(rig.storeRequests(), storeBefore);
}

// A caller in this process that takes the records gets the same entries as the encoded reply,
// and no encoded reply; where the listing comes from the namespace service, it gets the reply.
TEST(CacheListTest, InProcessCallerTakesTheRecords) {
    // The same objects as the object-store listing test, so the marker drop and rebasing can be
    // compared between the encoded and the taken forms.
    CallRig rig({.withService = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("dir/", "");
    rig.put("dir/a", "1");
    rig.put("dir/b", "22");
    rig.put("dir/sub/c", "333");

    // The header is encoded into the message itself. StatusListRequest is built from the message
    // directly, not through CallRig::request.
    auto listed = [&rig](const std::string& path) {
        auto message = std::make_shared<pt::CltListRequestProto>();
        message->setPath(S(path));
        message->setRecursive(false);
        message->setRequestHeaderData(rig.header()->encode());
        return std::make_shared<StatusListRequest>(message);
    };
    // The ordinary encoded listing is the baseline for the records taken below.
    auto encoded = rig.run<clCacheListObjectCall>(listRequest(rig, "vnf://ns1/dir"));
    ASSERT_EQ(CallRig::code(encoded), 0) << CallRig::message(encoded);
    auto list = pt::FileletStatusListProto::fromData(CallRig::data(encoded));
    ASSERT_TRUE(list && list->getFiles());

    auto request = listed("vnf://ns1/dir");
    auto taken = rig.run<clCacheListObjectCall>(request);
    ASSERT_EQ(CallRig::code(taken), 0) << CallRig::message(taken);
    // When the records are taken, no encoded reply is produced at all.
    EXPECT_EQ(request->_data, nullptr);
    ASSERT_TRUE(request->statuses);
    // The records are compared index by index with the encoded list, so both must have the same
    // count and order. Name, type, size, mtime, state and etag must all match.
    ASSERT_EQ(request->statuses->size(), list->getFiles()->size());
    std::set<std::string> names;
    for (size_t i = 0; i < request->statuses->size(); ++i) {
        InodeInfo mine;
        InodeInfo theirs;
        ASSERT_TRUE(mine.convert((*request->statuses)[i]));
        ASSERT_TRUE(theirs.convert((*list->getFiles())[i]));
        EXPECT_EQ(*mine.fileName, *theirs.fileName);
        EXPECT_EQ(mine.type, theirs.type);
        EXPECT_EQ(mine.size, theirs.size);
        EXPECT_EQ(mine.mtime, theirs.mtime);
        EXPECT_EQ(mine.state, theirs.state);
        ASSERT_TRUE(mine.etag && theirs.etag);
        EXPECT_EQ(*mine.etag, *theirs.etag);
        names.insert(*mine.fileName);
    }
    EXPECT_TRUE(names.count("vnf://ns1/dir/a"));
    EXPECT_TRUE(names.count("vnf://ns1/dir/b"));
    // The directory's own marker is dropped from the taken records too.
    EXPECT_FALSE(names.count("vnf://ns1/dir/"));

    // A failure reaches the caller as with any request.
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "denied")});
    auto refusedRequest = listed("vnf://ns1/dir");
    auto refused = rig.run<clCacheListObjectCall>(refusedRequest);
    EXPECT_EQ(CallRig::code(refused), 25016);
    // A refused call leaves the record pointer null, and the error code reaches the request.
    EXPECT_EQ(refusedRequest->statuses, nullptr);

    // A second rig with the metadata cache sends the listing to the service. The service's bytes
    // are then returned as encoded data, not as records.
    CallRig remote({.withService = true, .metaCache = true});
    const std::string reply = statusListOf({"vnf://ns1/d/x"});
    auto wrapped = std::make_shared<pt::NssFileletListReplyProto>();
    wrapped->setStatusListData(S(reply));
    remote.nss->script(kNssCacheListFilelet, {FakeOutcome::reply(*wrapped->encode())});
    auto message = std::make_shared<pt::CltListRequestProto>();
    message->setPath(S("vnf://ns1/d"));
    message->setRequestHeaderData(remote.header()->encode());
    auto viaService = std::make_shared<StatusListRequest>(message);
    auto done = remote.run<clCacheListObjectCall>(viaService);
    ASSERT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    EXPECT_EQ(viaService->statuses, nullptr);
    ASSERT_TRUE(viaService->_data);
    EXPECT_EQ(*viaService->_data, reply);
}

// The rebase function takes the requested path, the backend URL it maps to and one listed entry.
// It returns the caller-facing name, or nothing when the entry lies outside the URL.
TEST(CacheListTest, VnfRebaseTable) {
    struct Case {
        std::string request, url, entry;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"vnf://ns/dir", "qor://bucket/base/dir", "qor://bucket/base/dir/a", "vnf://ns/dir/a"},
        {"vnf://ns/dir/", "qor://bucket/base/dir", "qor://bucket/base/dir/a", "vnf://ns/dir/a"},
        {"vnf://ns/dir/", "qor://bucket/base/dir/", "qor://bucket/base/dir/a", "vnf://ns/dir/a"},
        {"vnf://ns/dir", "qor://bucket/base/dir", "qor://bucket/base/dir/", "vnf://ns/dir/"},
        {"vnf://ns/dir", "qor://bucket/base/dir", "qor://bucket/base/dir/s/t", "vnf://ns/dir/s/t"},
        // Not under the listed URL (shorter, or another prefix): not rebased into the tree.
        {"vnf://ns/dir", "qor://bucket/base/dir", "qor://bucket/ba", std::nullopt},
        {"vnf://ns/dir", "qor://bucket/base/dir", "qor://bucket/other/dir/a", std::nullopt},
        // Other paths keep what the backend listed.
        {"qor://bucket/base/dir", "qor://bucket/base/dir", "qor://bucket/base/dir/a",
         "qor://bucket/base/dir/a"},
        {"s3://b/dir", "s3://b/dir", "s3://b/dir/a", "s3://b/dir/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " | " + c.url + " | " + c.entry);
        // The comparison is of optionals, so an entry expected to be dropped must give exactly
        // nullopt.
        EXPECT_EQ(rebaseListedPath(c.request, c.url, c.entry), c.expected);
    }
}

TEST(CacheListTest, SelfMarkerTable) {
    struct Case {
        std::string request, entry;
        bool self;
    };
    const std::vector<Case> cases = {
        {"vnf://ns/dir", "vnf://ns/dir/", true},
        {"vnf://ns/dir", "vnf://ns/dir", false},
        {"vnf://ns/dir", "vnf://ns/dir/a", false},
        {"vnf://ns/dir", "vnf://ns/dirx/", false},
        // A path with a trailing slash is compared with a doubled slash: nothing is its marker.
        {"vnf://ns/dir/", "vnf://ns/dir/", false},
        {"vnf://ns/dir/", "vnf://ns/dir//", true},
        {"qor://b/dir", "qor://b/dir/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " | " + c.entry);
        EXPECT_EQ(isSelfMarker(c.request, c.entry), c.self);
    }
}

// Four scripted init answers are consumed in order by the four opens: a full reply, one without a
// task id, one without a summary, and a not-found failure.
TEST(CacheIterateListTest, OpenBatchesAndFailures) {
    CallRig rig({.withService = true, .metaCache = true});
    auto summary = std::make_shared<pt::FileletSummaryProto>();
    summary->setPath(S("vnf://ns1/t"));
    summary->setLength(100);
    summary->setFileCount(3);
    summary->setDirectoryCount(1);
    auto opened = std::make_shared<pt::NssInitIterateListReplyProto>();
    opened->setTaskId(S("task-1"));
    opened->setSummaryData(summary->encode());
    auto noTask = std::make_shared<pt::NssInitIterateListReplyProto>();
    noTask->setSummaryData(summary->encode());
    auto noSummary = std::make_shared<pt::NssInitIterateListReplyProto>();
    noSummary->setTaskId(S("task-2"));
    rig.nss->script(
        kNssCacheInitIterateList,
        {FakeOutcome::reply(*opened->encode()), FakeOutcome::reply(*noTask->encode()),
         FakeOutcome::reply(*noSummary->encode()), FakeOutcome::failure(25002, "File Not Found")});

    // Each call is built and executed directly rather than through rig.run. Its waiter's
    // wait_for(10) must return false before the result is read.
    auto open = [&] {
        auto message = std::make_shared<pt::NssInitIterateListRequestProto>();
        message->setPath(S("vnf://ns1/t"));
        auto call = std::make_shared<clCacheInitIterateListCall>(
            rig.main, CallRig::request(message, rig.header()));
        call->execute();
        EXPECT_FALSE(call->_waiter.wait_for(10));
        return call;
    };
    auto first = open();
    ASSERT_EQ(CallRig::code(first), 0) << CallRig::message(first);
    ASSERT_TRUE(first->taskId);
    EXPECT_EQ(*first->taskId, "task-1");
    ASSERT_TRUE(first->pathSummary);
    // The file count comes from the summary encoded into the reply, here 3.
    EXPECT_EQ(first->pathSummary->fileCount, 3);
    auto second = open();
    EXPECT_EQ(CallRig::code(second), 0);
    // A reply without a task id still succeeds, leaving taskId null.
    EXPECT_FALSE(second->taskId);
    EXPECT_NE(CallRig::code(open()), 0) << "a reply without summary is a failure";
    EXPECT_EQ(CallRig::code(open()), 25002);
    // All four opens reached the service, including the two that failed.
    EXPECT_EQ(rig.nss->received(kNssCacheInitIterateList).size(), 4u);

    // Three batch answers follow in order: two entries, a finished batch with an empty list, and a
    // reply carrying no files data.
    auto batch = std::make_shared<pt::NssIterateListReplyProto>();
    batch->setFilesData(S(statusListOf({"vnf://ns1/t/1", "vnf://ns1/t/2"})));
    auto last = std::make_shared<pt::NssIterateListReplyProto>();
    last->setFinished(true);
    last->setFilesData(S(statusListOf({})));
    rig.nss->script(
        kNssCacheIterateList,
        {FakeOutcome::reply(*batch->encode()), FakeOutcome::reply(*last->encode()),
         FakeOutcome::reply(*std::make_shared<pt::NssIterateListReplyProto>()->encode())});
    auto next = [&] {
        auto message = std::make_shared<pt::NssIterateListRequestProto>();
        message->setTaskId(S("task-1"));
        message->setBatchSize(2);
        auto call = std::make_shared<clCacheIterateListCall>(
            rig.main, CallRig::request(message, rig.header()));
        call->execute();
        EXPECT_FALSE(call->_waiter.wait_for(10));
        return call;
    };
    auto b1 = next();
    ASSERT_EQ(CallRig::code(b1), 0) << CallRig::message(b1);
    EXPECT_FALSE(b1->finished);
    ASSERT_TRUE(b1->fileStatuses);
    ASSERT_EQ(b1->fileStatuses->size(), 2u);
    InodeInfo entry;
    // Entry order is kept: index 1 is the second name of the scripted batch.
    ASSERT_TRUE(entry.convert(b1->fileStatuses->at(1)));
    EXPECT_EQ(*entry.fileName, "vnf://ns1/t/2");
    auto b2 = next();
    ASSERT_EQ(CallRig::code(b2), 0);
    EXPECT_TRUE(b2->finished);
    ASSERT_TRUE(b2->fileStatuses);
    // The finished batch decodes to a present but empty list, unlike the failed batch, whose list
    // stays null.
    EXPECT_TRUE(b2->fileStatuses->empty());
    auto b3 = next();
    EXPECT_NE(CallRig::code(b3), 0) << "a batch without its list is a failure";
    // A batch without its list fails and leaves fileStatuses null.
    EXPECT_FALSE(b3->fileStatuses);
}

TEST(CacheIterateListTest, NoConnectorFailsAtOnce) {
    CallRig rig;  // no namespace service: no connector serves the namespace
    auto message = std::make_shared<pt::NssFileletListRequestProto>();
    message->setPath(S("vnf://ns1/t"));
    auto call =
        std::make_shared<clCacheListFileletCall>(rig.main, CallRig::request(message, rig.header()));
    call->execute();
    ASSERT_FALSE(call->_waiter.wait_for(10));
    // The call fails at once with 23005, without waiting on any service.
    EXPECT_EQ(CallRig::code(call), 23005);
}

}  // namespace
}  // namespace kestrun::testing
