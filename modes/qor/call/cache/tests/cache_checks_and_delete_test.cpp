// The checks every cache-mode call runs, the permission routing, and delete against the fake
// namespace service and the local Qor store.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"

#include "modes/qor/call/cache/cache_check_permission_call.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"

namespace kestrun::testing {
namespace {

std::shared_ptr<RecordingRequest> putRequest(const std::string& path,
                                             const std::shared_ptr<pt::RequestHeaderProto>& h,
                                             std::string_view body) {
    // The request points at the body's bytes, so the body must outlive it (a literal does).
    auto message = std::make_shared<pt::CltWriteRequestProto>();
    message->setPath(S(path));
    auto r = CallRig::request(message, h);
    r->_buffer = const_cast<char*>(body.data());
    r->_bufferLength = body.size();
    return r;
}

// The "no header, corrupt body" case gets 25030 rather than 23000, which shows that the header
// check runs before the body is decoded.
TEST(CacheCallChecksTest, HeaderCredentialAndPathCodes) {
    CallRig rig({.withService = true});
    // Permission is always granted, so only the checks that run before the permission can fail a
    // case.
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // The three credential flags are passed straight to CallRig::credentialData. They either
    // choose the token or provider path, or put a token and a provider into the credential data.
    struct Case {
        const char* name;
        bool header;
        bool credentials;
        bool useToken, withToken, withProvider;
        std::string path;
        bool corruptBody;
        int32_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no header", false, true, true, true, false, "vnf://ns1/a", false, 25030,
         "Client RequestHeader is null"},
        {"no header, corrupt body", false, true, true, true, false, "vnf://ns1/a", true, 25030,
         "Client RequestHeader is null"},
        {"no credentials", true, false, true, true, false, "vnf://ns1/a", false, 25031,
         "Client Credentials is null"},
        {"token flag, provider only", true, true, true, false, true, "vnf://ns1/a", false, 25032,
         "Token Credential is invalid."},
        {"provider flag, token only", true, true, false, true, false, "vnf://ns1/a", false, 25033,
         "Credential Provider is invalid."},
        {"corrupt body", true, true, true, true, false, "vnf://ns1/a", true, 23000,
         "The request message is missing or invalid"},
        {"unknown namespace", true, true, true, true, false, "vnf://nowhere/a", false, 23000,
         "Url error for the path"},
        {"granted", true, true, true, true, false, "vnf://ns1/a", false, 0, ""},
    };
    // Every case reuses one rig. The "granted" case is the only one whose put reaches the store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the fake's journal makes the permission count below cover only the current
        // case.
        rig.nss->clearReceived();
        auto h = rig.header();
        // Without credentials, a new header that holds only a user and a namespace replaces
        // rig.header(), so no credential data is set at all.
        if (!c.credentials) {
            h = std::make_shared<pt::RequestHeaderProto>();
            h->setUser(S("tester"));
            h->setNsName(S("ns1"));
        } else {
            // A mismatch gives its own code. The token flag with only a provider present gives
            // 25032, and the provider flag with only a token gives 25033.
            h->setCredentialsData(CallRig::credentialData(c.useToken, c.withToken, c.withProvider));
        }
        auto r = putRequest(c.path, h, "abc");
        // The encoded message bytes are overwritten with bytes that do not decode. This makes the
        // body check fail once the header and credential checks have passed.
        if (c.corruptBody) r->_request = S("\x05garbage bytes that are no message");
        // The header is removed after the request is built, so the request still has a valid path
        // and body.
        if (!c.header) r->_requestHeader = nullptr;
        auto call = rig.run<clCachePutObjectCall>(r);
        EXPECT_EQ(CallRig::code(call), c.code);
        EXPECT_EQ(CallRig::message(call), c.message);
        // Nothing is asked of the service unless every check before the permission passed.
        EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), c.code == 0 ? 1u : 0u);
    }
    // Only the granted case wrote "a", so the store holds the three body bytes from that case.
    EXPECT_EQ(rig.get("a"), "abc");
}

// A calling call whose request names `ns`, for the permission helper.
std::shared_ptr<ClientCallBase> caller(CallRig& rig, const std::string& ns) {
    // The put call only carries the request and header for checkPermission. Its path must name ns
    // so that the helper routes by that namespace.
    auto message = std::make_shared<pt::CltWriteRequestProto>();
    message->setPath(S("vnf://" + ns + "/x"));
    auto r = CallRig::request(message, rig.header(ns));
    return std::make_shared<clCachePutObjectCall>(rig.main, r);
}

// Only ns1 (flag set) and nsRanger (description exactly "ranger") reach the service. nsCase
// differs only in letter case and is not asked, and every other name is granted with code 0
// without any service call.
TEST(CachePermissionTest, RoutingByNamespaceDescription) {
    CallRig rig({.withService = true,
                 .namespaces = {{"ns1", true, ""},
                                {"nsRanger", false, "ranger"},
                                {"nsCase", false, "Ranger"},
                                {"nsPlain", false, ""}}});
    // Every check that reaches the service fails with 25016. A routed case therefore shows up in
    // the result code as well as in the call count.
    rig.nss->always(kNssCacheCheckPermission,
                    FakeOutcome::failure(25016, "Has no permission to the file (or directory)"));
    struct Case {
        std::string ns;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"ns1", true},       {"nsRanger", true},  {"nsCase", false},     {"nsPlain", false},
        {"cache_ns", false}, {"empty_ns", false}, {"undescribed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        rig.nss->clearReceived();
        // In the message sent, the arguments 3 and 0 become the parent access and the access, and
        // the last string becomes the operation. The asserts below check this.
        auto done = clCacheCallCommon::checkPermission(caller(rig, c.ns), S("vnf://" + c.ns + "/x"),
                                                       false, 3, 0, S("deleteRequest"));
        EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), c.asked ? 1u : 0u);
        EXPECT_EQ(CallRig::code(done), c.asked ? 25016 : 0);
        if (c.asked) {
            EXPECT_EQ(CallRig::message(done), "Has no permission to the file (or directory)");
            // The body the fake received is decoded to confirm that the helper forwards the
            // caller's header (user "tester"), not just the path.
            auto sent = pt::nssCheckPermissionRequestProto::fromData(
                S(rig.nss->received(kNssCacheCheckPermission).front().body));
            ASSERT_TRUE(sent);
            EXPECT_EQ(*sent->getPath(), "vnf://" + c.ns + "/x");
            EXPECT_EQ(sent->getParentAccess(), 3);
            EXPECT_EQ(sent->getAccess(), 0);
            EXPECT_EQ(*sent->getOperation(), "deleteRequest");
            EXPECT_EQ(*sent->getRequestHeader()->getUser(), "tester");
        }
    }
}

TEST(CachePermissionTest, UnreachableServiceRefusesAndNoServiceGrants) {
    {
        // A namespace service is configured but its table never arrives: refused.
        CallRig rig({.deadService = true});
        // A configured service whose table never arrives gives kNoAnswerCode rather than a grant.
        auto done = clCacheCallCommon::checkPermission(caller(rig, "ns1"), S("vnf://ns1/x"), false,
                                                       0, 4, S("cacheReadObjectRequest"));
        EXPECT_EQ(CallRig::code(done), kNoAnswerCode);
    }
    {
        // A bucket mounted without namespace service: the store's credentials decide.
        CallRig rig;
        // The default rig has no namespace service, so the helper grants with code 0 and sends
        // nothing.
        auto done = clCacheCallCommon::checkPermission(caller(rig, "ns1"), S("vnf://ns1/x"), false,
                                                       0, 4, S("cacheReadObjectRequest"));
        EXPECT_EQ(CallRig::code(done), 0);
    }
    {
        // The permission call built by the mount front end takes the header's namespace.
        CallRig rig({.withService = true});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::failure(25016, "no"));
        auto message = std::make_shared<pt::nssCheckPermissionRequestProto>();
        message->setPath(S("vnf://ns1/x"));
        // The call gets namespace "ns1" and an empty second string. Its request, with the rig's
        // header, is attached afterwards through setClientRequest.
        auto call = std::make_shared<clCacheCheckPermissionCall>(rig.main, S("ns1"), StringPtr());
        call->setClientRequest(CallRig::request(message, rig.header()));
        call->execute();
        // The code is read only after the call's waiter has been waited on for 10.
        ASSERT_FALSE(call->_waiter.wait_for(10));
        // The service's 25016 reaches the call unchanged.
        EXPECT_EQ(CallRig::code(call), 25016);
    }
}

TEST(CachePermissionTest, HelpersRefuseARequestWithoutHeader) {
    CallRig rig({.withService = true});
    // A finalize reply is configured, so a zero count shows that the helper stopped on its own and
    // was not held back by the fake.
    rig.nss->always(kNssCacheFinalize, FakeOutcome::reply(""));
    auto call = std::make_shared<clCachePutObjectCall>(rig.main, S("ns1"), StringPtr());
    // A SimpleRequest carries no request header, so nssFinalizeFilelet refuses with 25030 before
    // it builds any service message.
    call->setClientRequest(std::make_shared<SimpleRequest>());
    InodeInfo info;
    auto done = clCacheCallCommon::nssFinalizeFilelet(call, "vnf://ns1/x", info);
    EXPECT_EQ(CallRig::code(done), 25030);
    EXPECT_EQ(rig.nss->count(kNssCacheFinalize), 0u);
}

// Builds a delete request for a key under ns1, with the rig's standard header.
std::shared_ptr<RecordingRequest> deleteRequest(CallRig& rig, const std::string& key) {
    auto message = std::make_shared<pt::CltDeleteRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    return CallRig::request(message, rig.header());
}

// With the metadata cache on, the delete is forwarded to the service byte for byte. The local
// object is removed only when the service answers with success.
TEST(CacheDeleteTest, MetadataCacheAnswers) {
    struct Case {
        const char* name;
        FakeOutcome answer;
        int32_t code;
        bool deleted;
    };
    FakeOutcome silent = FakeOutcome::reply("");
    silent.delayMs = 3500;  // beyond the RPC time-out of the rig
    const std::vector<Case> cases = {
        {"success", FakeOutcome::reply(""), 0, true},
        {"no permission", FakeOutcome::failure(25016, "Has no permission"), 25016, false},
        {"not found", FakeOutcome::failure(25002, "File Not Found"), 25002, false},
        {"not connected", FakeOutcome::failure(23005, "not initialized"), 23005, false},
    };
    // The permission is always granted here, so each case's result comes only from the scripted
    // delete answer.
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The object is written again in each case, so every case starts with "d" present,
        // including the one after the successful delete.
        rig.put("d", "payload");
        rig.nss->clearReceived();
        // Each case scripts exactly one answer, which the single delete call consumes.
        rig.nss->script(kNssCacheDelete, {c.answer});
        auto r = deleteRequest(rig, "d");
        auto call = rig.run<clCacheDeleteObjectCall>(r, kNssCacheDelete);
        EXPECT_EQ(CallRig::code(call), c.code);
        EXPECT_EQ(rig.get("d") == "<missing>", c.deleted);
        // The permission is checked in every case, before the service forgets the path.
        EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 1u);
        auto sent = rig.nss->received(kNssCacheDelete);
        ASSERT_EQ(sent.size(), 1u);
        // The service receives the client's encoded request unchanged, not a rebuilt message.
        EXPECT_EQ(sent.front().body, *r->_request);
    }
    {
        SCOPED_TRACE("no answer");
        rig.put("d", "payload");
        // The delay of 3500 ms outlasts the rig's RPC time-out, so the call gives up without an
        // answer.
        rig.nss->script(kNssCacheDelete, {silent});
        auto call = rig.run<clCacheDeleteObjectCall>(deleteRequest(rig, "d"), kNssCacheDelete);
        // Any non-zero code is accepted, and the object must survive.
        EXPECT_NE(CallRig::code(call), 0);
        EXPECT_EQ(rig.get("d"), "payload");
    }
}

// With the data cache on, a "File Not Found" from the cache counts as success and the store object
// is deleted. Every other failure keeps the object and passes its code through.
TEST(CacheDeleteTest, DataCacheAnswers) {
    // The RPC time-out is raised to 20 s, so the 6 s silence trips the data-cache delete's own 5 s
    // bound and gives kNoAnswerCode.
    CallRig rig({.withService = true, .dataCache = true, .rpcTimeoutMs = 20000});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    struct Case {
        const char* name;
        FakeOutcome answer;
        int32_t code;
        bool deleted;
    };
    FakeOutcome silent = FakeOutcome::reply("");
    silent.delayMs = 6000;  // beyond the 5 s bound of the data-cache delete
    const std::vector<Case> cases = {
        {"not found at the cache", FakeOutcome::failure(25002, "File Not Found"), 0, true},
        {"no permission", FakeOutcome::failure(25016, "Has no permission"), 25016, false},
        {"not connected", FakeOutcome::failure(23005, "not initialized"), 23005, false},
        {"no answer", silent, kNoAnswerCode, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.put("d", "payload");
        rig.nss->script(kNssCacheDelete, {c.answer});
        auto call = rig.run<clCacheDeleteObjectCall>(deleteRequest(rig, "d"), kNssCacheDelete);
        EXPECT_EQ(CallRig::code(call), c.code);
        EXPECT_EQ(rig.get("d") == "<missing>", c.deleted);
    }
}

// A denied permission stops the delete before the store and before the service. After that, a
// recursive delete of a directory path removes the object under it.
TEST(CacheDeleteTest, DeniedPermissionTouchesNothingAndFlagsReachTheStore) {
    CallRig rig({.withService = true});
    rig.put("dir/a", "1");
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "denied")});
    // DELETE requests to the store are counted before the call, so the comparison ignores any
    // deletes made while the rig was set up.
    const size_t before = rig.storeRequests("DELETE");
    auto call = rig.run<clCacheDeleteObjectCall>(deleteRequest(rig, "dir/a"), kNssCacheDelete);
    EXPECT_EQ(CallRig::code(call), 25016);
    EXPECT_EQ(CallRig::message(call), "denied");
    EXPECT_EQ(rig.storeRequests("DELETE"), before);
    EXPECT_EQ(rig.nss->count(kNssCacheDelete), 0u);

    // The permission is switched to always-grant, since the denial was scripted for one call only.
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    auto message = std::make_shared<pt::CltDeleteRequestProto>();
    message->setPath(S("vnf://ns1/dir"));
    // With the recursive flag set, deleting "dir" removes "dir/a". The call must still succeed,
    // and its message is printed if it fails.
    message->setRecursive(true);
    auto done =
        rig.run<clCacheDeleteObjectCall>(CallRig::request(message, rig.header()), kNssCacheDelete);
    EXPECT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    EXPECT_EQ(rig.get("dir/a"), "<missing>");
}

}  // namespace
}  // namespace kestrun::testing
