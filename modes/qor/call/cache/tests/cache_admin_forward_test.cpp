// The call skeleton of the cache-management calls, the namespace-service forwards for one file
// and for progress, and the metadata diff and sync.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/handle_ctx.h"
#include "client/cache_connector.h"
#include "client/cache_connector_plugin.h"
#include "common/generated/clt_archive_dir_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_check_progress_reply_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "modes/qor/call/cache/tests/cache_admin_rig.h"

namespace kestrun::testing {
namespace {

// Builds a request whose message of type Proto carries only `path`, under the rig's default
// header; it works for any generated proto that has setPath.
template <typename Proto>
std::shared_ptr<RecordingRequest> forwardRequest(CallRig& rig, const std::string& path) {
    auto message = std::make_shared<Proto>();
    message->setPath(S(path));
    return CallRig::request(message, rig.header());
}

// The body is plain text, not a flatbuffer, while the header is a real one, so any header and
// credential checks pass and decoding the body is what fails.
std::shared_ptr<RecordingRequest> garbageRequest(CallRig& rig) {
    auto request = std::make_shared<RecordingRequest>();
    request->_request = S("this is no flatbuffer");
    request->_requestHeader = rig.header();
    return request;
}

template <typename Call>
void expectCorrupted(CallRig& rig) {
    // Runs Call on an undecodable body and expects the generic corruption error; the
    // archive-directory call reports such a body as 23000 instead (see the table in CodeTable).
    auto call = runAdmin<Call>(rig, garbageRequest(rig));
    EXPECT_EQ(CallRig::code(call), 23007);
    EXPECT_EQ(CallRig::message(call), "Flatbuffer argument empty or corrupted");
}

// The last request under `method`'s body, decoded as the permission question.
pt::nssCheckPermissionRequestProtoPtr permissionAsked(CallRig& rig) {
    // Only requests sent under the permission-check method are looked at; with none received the
    // result is null, which callers assert against before reading fields.
    auto asked = rig.nss->received(kNssCacheCheckPermission);
    if (asked.empty()) return nullptr;
    return pt::nssCheckPermissionRequestProto::fromData(S(asked.back().body));
}

// A connector that refuses every management operation, as one without cache nodes does.
class RefusingCacheConnector : public CacheConnector {
  public:
    // init returns 0 so the connector is created normally; none of the management operations are
    // overridden, so metaSync falls to the base CacheConnector, which the last test shows
    // answering -1.
    int init(std::shared_ptr<CacheConnectorOptions>) override { return 0; }
    void updateNodes(StringPtrListPtr) override {}
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext>) override {
        return nullptr;
    }
};

class RefusingCachePlugin : public CacheConnectorPlugin {
  public:
    // Ignores the name and options and returns a fresh refusing connector each time; it is
    // registered under "refusing" in SyncWithoutOrWithRefusingConnector.
    std::shared_ptr<CacheConnector> factory(StringPtr,
                                            std::shared_ptr<CacheConnectorOptions>) override {
        return std::make_shared<RefusingCacheConnector>();
    }
};

// Each case must be refused by the archive-directory call before it reaches the store or the
// namespace service.
TEST(CacheAdminSkeletonTest, CodeTable) {
    CallRig rig({.withService = true});
    // Permission always succeeds, so every refusal in the table comes from the header, credential
    // or decoding checks alone.
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("d/f", "x");
    // `h` may be null, which is how the case without a request header is built.
    auto dirRequest = [&](const std::shared_ptr<pt::RequestHeaderProto>& h) {
        auto message = std::make_shared<pt::CltArchiveDirRequestProto>();
        message->setPath(S("vnf://ns1/d"));
        message->setStoragePolicy(pt::StoragePolicy::AR);
        return CallRig::request(message, h);
    };
    // Takes the rig's header and replaces its credentials data, so a single field differs between
    // cases.
    auto withCredential = [&](StringPtr credential) {
        auto h = rig.header();
        h->setCredentialsData(credential);
        return h;
    };
    struct Case {
        const char* name;
        std::shared_ptr<RecordingRequest> request;
        int32_t code;
        std::string message;
    };
    auto noHeader = dirRequest(nullptr);
    auto undecodable = garbageRequest(rig);
    std::vector<Case> cases = {
        {"no request header", noHeader, 25030, "Client RequestHeader is null"},
        {"no credentials", dirRequest(withCredential(nullptr)), 25031,
         "Client Credentials is null"},
        {"token flag without token",
         dirRequest(withCredential(CallRig::credentialData(true, false, false))), 25032,
         "Token Credential is invalid."},
        {"provider without provider",
         dirRequest(withCredential(CallRig::credentialData(false, false, false))), 25033,
         "Credential Provider is invalid."},
        {"request that does not decode", undecodable, 23000, "Url error for the path"},
    };
    // Snapshot of the store's request count, compared after the loop to show no refused case
    // reached the store.
    const size_t storeBefore = rig.storeRequests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<clCacheArchiveDirCall> call;
        // A request with no header is driven by hand: the call is built for namespace ns1 and
        // executed directly, then the test checks the waiter and that exactly one outcome reached
        // the request.
        if (c.request->_requestHeader) {
            call = runAdmin<clCacheArchiveDirCall>(rig, c.request);
        } else {
            call = std::make_shared<clCacheArchiveDirCall>(rig.main, S("ns1"), StringPtr());
            call->setClientRequest(c.request);
            call->execute();
            ASSERT_FALSE(call->_waiter.wait_for(10));
            EXPECT_EQ(c.request->outcomes.load(), 1);
        }
        EXPECT_EQ(CallRig::code(call), c.code);
        EXPECT_EQ(CallRig::message(call), c.message);
    }
    // Together with the two counts below, this shows the checks run before any permission question
    // or storage-policy change is sent.
    EXPECT_EQ(rig.storeRequests(), storeBefore) << "a refused call touched the store";
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
    EXPECT_EQ(rig.nss->count(kNssCacheSetStoragePolicy), 0u);

    // Requests that do not decode end with 23007 before anything is sent.
    rig.nss->clearReceived();
    expectCorrupted<clCacheArchiveFileletCall>(rig);
    expectCorrupted<clCacheUnarchiveFileletCall>(rig);
    expectCorrupted<clCacheUncacheFileletCall>(rig);
    expectCorrupted<clCacheCheckProgressCall>(rig);
    expectCorrupted<clCacheMetaDiffCall>(rig);
    expectCorrupted<clCacheMetaSyncCall>(rig);
    expectCorrupted<clCacheCacheFileletCall>(rig);
    // After clearing, only methods 1003 and 1004 may appear among what the service received, so
    // none of the corrupted calls forwarded anything else.
    for (const auto& received : rig.nss->received()) {
        EXPECT_TRUE(received.method == 1003 || received.method == 1004)
            << "sent method " << received.method;
    }
}

// Both ways of lacking a namespace path give 23005, told apart only by the message.
TEST(CacheAdminSkeletonTest, MissingConnectorOrClient) {
    // No namespace service at all: the forward has no connector.
    CallRig bare;
    auto none = runAdmin<clCacheArchiveFileletCall>(
        bare, forwardRequest<pt::NssFileletArchiveRequestProto>(bare, "vnf://ns1/f"));
    EXPECT_EQ(CallRig::code(none), 23005);
    EXPECT_EQ(CallRig::message(none), "Namespace Connector is not initialized.");

    // A connector without namespace RPC client.
    auto connector = std::make_shared<NamespaceConnector>(bare.main, S(""));
    bare.manager->setDefaultNamespaceConnector(connector);
    auto noClient = runAdmin<clCacheUncacheFileletCall>(
        bare, forwardRequest<pt::NssFileletUncacheRequestProto>(bare, "vnf://ns1/f"));
    EXPECT_EQ(CallRig::code(noClient), 23005);
    EXPECT_EQ(CallRig::message(noClient),
              "Namespace RPC client is not initialized for this namespace");
}

// The reply holds an embedded NUL and a 0xff byte with an explicit length of 12, so a forward that
// handled it as a C string or as text would cut or change it.
TEST(CacheAdminForwardTest, FileForwardsByteForByte) {
    CallRig rig({.withService = true});
    const std::string reply("reply\0bytes\xff", 12);
    struct Case {
        int32_t method;
        // `run` fills the request through the reference, so the loop can compare what the service
        // received with the request's own bytes.
        std::function<std::shared_ptr<ClientCallBase>(std::shared_ptr<RecordingRequest>&)> run;
    };
    std::vector<Case> cases = {
        {3014,
         [&](std::shared_ptr<RecordingRequest>& r) {
             r = forwardRequest<pt::NssFileletArchiveRequestProto>(rig, "vnf://ns1/a");
             return runAdmin<clCacheArchiveFileletCall>(rig, r);
         }},
        {3015,
         [&](std::shared_ptr<RecordingRequest>& r) {
             r = forwardRequest<pt::NssFileletUnarchiveRequestProto>(rig, "vnf://ns1/b");
             return runAdmin<clCacheUnarchiveFileletCall>(rig, r);
         }},
        {3013,
         [&](std::shared_ptr<RecordingRequest>& r) {
             r = forwardRequest<pt::NssFileletUncacheRequestProto>(rig, "vnf://ns1/c");
             return runAdmin<clCacheUncacheFileletCall>(rig, r);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method);
        // One scripted reply per method, consumed by the single call in this iteration.
        rig.nss->script(c.method, {FakeOutcome::reply(reply)});
        std::shared_ptr<RecordingRequest> request;
        auto call = c.run(request);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        ASSERT_TRUE(CallRig::data(call));
        EXPECT_EQ(*CallRig::data(call), reply);
        auto sent = rig.nss->received(c.method);
        ASSERT_EQ(sent.size(), 1u);
        // The body sent equals the client's encoded request exactly: the call forwards it without
        // re-encoding.
        EXPECT_EQ(sent[0].body, *request->_request);
    }
    // The service's refusal reaches the caller unchanged.
    rig.nss->script(3014, {FakeOutcome::failure(25002, "File Not Found")});
    auto refused = runAdmin<clCacheArchiveFileletCall>(
        rig, forwardRequest<pt::NssFileletArchiveRequestProto>(rig, "vnf://ns1/a"));
    EXPECT_EQ(CallRig::code(refused), 25002);
    EXPECT_EQ(CallRig::message(refused), "File Not Found");
}

TEST(CacheAdminForwardTest, ProgressReply) {
    CallRig rig({.withService = true});
    // The five replies are scripted in order and each ask() consumes the next one: text, no text,
    // garbage, empty, large.
    auto withText = std::make_shared<pt::NssCheckProgressReplyProto>();
    withText->setProgress(S("12 of 40 files"));
    withText->setAttrInt1(7);
    auto withoutText = std::make_shared<pt::NssCheckProgressReplyProto>();
    withoutText->setAttrInt1(3);
    // Large replies are verified as well; this one is valid.
    auto large = std::make_shared<pt::NssCheckProgressReplyProto>();
    // 0x100000 + 10 is 1048586 bytes of 'p'.
    large->setProgress(S(std::string(0x100000 + 10, 'p')));
    rig.nss->script(
        kNssCacheCheckProgress,
        {FakeOutcome::reply(*withText->encode()), FakeOutcome::reply(*withoutText->encode()),
         FakeOutcome::reply("not a flatbuffer reply"), FakeOutcome::reply(""),
         FakeOutcome::reply(*large->encode())});
    // Each ask builds a fresh progress request carrying the text "task-7" under the rig's header.
    auto ask = [&] {
        auto message = std::make_shared<pt::NssCheckProgressRequestProto>();
        message->setAttrText1(S("task-7"));
        auto request = CallRig::request(message, rig.header());
        return runAdmin<clCacheCheckProgressCall>(rig, request);
    };
    auto first = ask();
    ASSERT_EQ(CallRig::code(first), 0) << CallRig::message(first);
    ASSERT_TRUE(CallRig::data(first));
    // The call's data is the reply's progress text, not the whole encoded reply.
    EXPECT_EQ(*CallRig::data(first), "12 of 40 files");
    auto second = ask();
    EXPECT_EQ(CallRig::code(second), 0);
    EXPECT_FALSE(CallRig::data(second)) << "a reply without text gives no data";
    // The third and fourth replies, garbage and empty, both end with 23007 and no data.
    for (int i = 0; i < 2; ++i) {
        auto bad = ask();
        EXPECT_EQ(CallRig::code(bad), 23007);
        EXPECT_EQ(CallRig::message(bad), "Flatbuffer argument empty or corrupted");
        EXPECT_FALSE(CallRig::data(bad));
    }
    auto big = ask();
    ASSERT_EQ(CallRig::code(big), 0);
    EXPECT_EQ(CallRig::data(big)->size(), 0x100000u + 10);
    // All five calls reach the service, including the two whose replies fail to decode.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckProgress), 5u);
}

TEST(CacheAdminMetaTest, DiffPermissionAndForward) {
    CallRig rig({.withService = true});
    // A single scripted refusal of the permission check; its code and message are passed to the
    // caller and the diff is never sent.
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "Permission denied")});
    auto refused = runAdmin<clCacheMetaDiffCall>(
        rig, forwardRequest<pt::NssFileletDiffRequestProto>(rig, "vnf://ns1/d"));
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(CallRig::message(refused), "Permission denied");
    EXPECT_EQ(rig.nss->count(kNssBlockDiffFilelet), 0u);
    // The permission question carries the path, parent access 0, access 4 and the operation name
    // of the diff.
    auto asked = permissionAsked(rig);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked->getPath(), "vnf://ns1/d");
    EXPECT_EQ(asked->getParentAccess(), 0);
    EXPECT_EQ(asked->getAccess(), 4);
    EXPECT_EQ(*asked->getOperation(), "fileletDiffRequest");

    // From here the permission check always succeeds, so the diff itself is forwarded.
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // The 8-byte reply with an embedded NUL must come back intact as the call's data.
    rig.nss->script(kNssBlockDiffFilelet, {FakeOutcome::reply(std::string("diff\0out", 8))});
    auto request = forwardRequest<pt::NssFileletDiffRequestProto>(rig, "vnf://ns1/d");
    auto diff = runAdmin<clCacheMetaDiffCall>(rig, request);
    ASSERT_EQ(CallRig::code(diff), 0) << CallRig::message(diff);
    EXPECT_EQ(*CallRig::data(diff), std::string("diff\0out", 8));
    auto sent = rig.nss->received(kNssBlockDiffFilelet);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, *request->_request);
}

// A nullopt `progressable` leaves the field unset; `syncFlag` sets attrFlag2, which the fake
// connector records as `flag`.
std::shared_ptr<RecordingRequest> syncRequest(CallRig& rig, std::optional<bool> progressable,
                                              bool syncFlag = false) {
    auto message = std::make_shared<pt::NssFileletSyncRequestProto>();
    message->setPath(S("vnf://ns1/s"));
    message->setAttrFlag2(syncFlag);
    if (progressable) message->setProgressable(*progressable);
    return CallRig::request(message, rig.header());
}

TEST(CacheAdminMetaTest, SyncRoutes) {
    // Installed once before any LogCapture is created in this test.
    LogCapture::install();
    CallRig rig({.withService = true, .cacheType = "fake"});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // Null unless the default namespace connector uses the fake cache type; the fake records each
    // MetaSync it receives.
    auto fake = FakeCacheConnector::of(*rig.manager->getDefaultNamespaceConnector());
    ASSERT_TRUE(fake);

    {
        // Without field 10 the sync is progressable and runs through the cache connector.
        LogCapture log;
        auto call = runAdmin<clCacheMetaSyncCall>(rig, syncRequest(rig, std::nullopt, true));
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        // A sync that succeeds through the connector returns no data.
        EXPECT_FALSE(CallRig::data(call));
        EXPECT_TRUE(log.has("receive progressbale 1"));
        EXPECT_TRUE(log.has("call progressable metaSync Method now"));
    }
    // The single MetaSync shows the path, the flag from attrFlag2 and the user from the header
    // reaching the connector, while the service received no sync.
    auto synced = fake->received(FakeCacheOp::MetaSync);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0].path, "vnf://ns1/s");
    EXPECT_TRUE(synced[0].flag);
    EXPECT_EQ(synced[0].headerUser, "tester");
    EXPECT_EQ(rig.nss->count(kNssBlockSyncFilelet), 0u);
    auto asked = permissionAsked(rig);
    ASSERT_TRUE(asked);
    // Sync asks with parent access 1 and access 2, unlike the diff's 0 and 4.
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 2);
    EXPECT_EQ(*asked->getOperation(), "cacheSyncFileletRequest");

    // The connector's failure reaches the caller unchanged.
    fake->script(FakeCacheOp::MetaSync, {{.code = 25099, .message = "sync failed at the service"}});
    // This failing sync is the second MetaSync the fake counts.
    auto failed = runAdmin<clCacheMetaSyncCall>(rig, syncRequest(rig, true));
    EXPECT_EQ(CallRig::code(failed), 25099);
    EXPECT_EQ(CallRig::message(failed), "sync failed at the service");

    {
        // Not progressable: forwarded unchanged under 2019, the connector is not asked.
        LogCapture log;
        rig.nss->script(kNssBlockSyncFilelet, {FakeOutcome::reply("synced")});
        auto request = syncRequest(rig, false);
        auto call = runAdmin<clCacheMetaSyncCall>(rig, request);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_EQ(*CallRig::data(call), "synced");
        auto sent = rig.nss->received(kNssBlockSyncFilelet);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, *request->_request);
        EXPECT_TRUE(log.has("receive progressbale 0"));
    }
    // Still two: the successful sync and the failed one; the non-progressable forward added none.
    EXPECT_EQ(fake->count(FakeCacheOp::MetaSync), 2u);

    // A permission refusal ends the call before the connector or the service is asked.
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "Permission denied")});
    auto denied = runAdmin<clCacheMetaSyncCall>(rig, syncRequest(rig, true));
    EXPECT_EQ(CallRig::code(denied), 25016);
    // The denied call leaves the connector count unchanged.
    EXPECT_EQ(fake->count(FakeCacheOp::MetaSync), 2u);

    // A header in field 4 that does not decode.
    auto message = std::make_shared<pt::NssFileletSyncRequestProto>();
    message->setPath(S("vnf://ns1/s"));
    // The outer request header is valid, yet the call fails with 25030, so a header set inside the
    // sync message is used in its place.
    message->setRequestHeaderData(S("not a header"));
    auto badHeader = std::make_shared<RecordingRequest>();
    badHeader->_request = message->encode();
    badHeader->_requestHeader = rig.header();
    auto noHeader = runAdmin<clCacheMetaSyncCall>(rig, badHeader);
    EXPECT_EQ(CallRig::code(noHeader), 25030);
    EXPECT_EQ(CallRig::message(noHeader), "Client RequestHeader is null");
    EXPECT_EQ(fake->count(FakeCacheOp::MetaSync), 2u);
}

// The same progressable request fails in two ways: with no connector at all, and with a connector
// that refuses metaSync.
TEST(CacheAdminMetaTest, SyncWithoutOrWithRefusingConnector) {
    {
        // No cache connector: a progressable sync fails with 23005, a forward still goes out.
        CallRig rig({.withService = true});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        // Without a cache connector only the progressable route fails; the forward below still
        // reaches the service once.
        auto call = runAdmin<clCacheMetaSyncCall>(rig, syncRequest(rig, true));
        EXPECT_EQ(CallRig::code(call), 23005);
        rig.nss->script(kNssBlockSyncFilelet, {FakeOutcome::reply("ok")});
        auto forwarded = runAdmin<clCacheMetaSyncCall>(rig, syncRequest(rig, false));
        EXPECT_EQ(CallRig::code(forwarded), 0) << CallRig::message(forwarded);
        EXPECT_EQ(rig.nss->count(kNssBlockSyncFilelet), 1u);
    }
    // The registry is a process-wide singleton, so this registration lasts beyond this test.
    CacheConnectorPluginRegistry::instance().add("refusing",
                                                 std::make_shared<RefusingCachePlugin>());
    CallRig rig({.withService = true, .cacheType = "refusing"});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    auto call = runAdmin<clCacheMetaSyncCall>(rig, syncRequest(rig, true));
    // The refusal comes from the connector: code -1 with the message below.
    EXPECT_EQ(CallRig::code(call), -1);
    EXPECT_EQ(CallRig::message(call), "metaSync is not support for local cache");
}

}  // namespace
}  // namespace kestrun::testing
