// The S3 calls' permission question and namespace-service helpers against the fake namespace
// service.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/generated/nss_check_permission_request_proto.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/s3/call/s3_call_common.h"
#include "modes/s3/call/s3_check_permission_call.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::s3::clS3CallCommon;
using kestrun::modes::s3::clS3CheckPermissionCall;

// A calling call over a request whose header names `headerNs`.
std::shared_ptr<ClientCallBase> caller(CallRig& rig, const std::string& headerNs) {
    // The path set here is never what gets checked: checkPermission is handed its own path, and
    // the routing test below finds that path, not this one, in the question it sends.
    auto message = std::make_shared<pt::nssCheckPermissionRequestProto>();
    message->setPath(S("s3://bucket/key"));
    auto r = CallRig::request(message, rig.header(headerNs));
    return std::make_shared<SimpleClient2NssCall>(rig.main, r);
}

TEST(S3CallPermissionTest, RoutingByNamespaceAndPath) {
    // Per the cases below, a namespace is asked about when its flag is true or its third field is
    // exactly "ranger". "Ranger" and "Ranger " do not match. Namespaces missing from this table
    // (cache_ns, empty_ns, undescribed) are never asked about.
    CallRig rig({.withService = true,
                 .namespaces = {{"ns1", true, ""},
                                {"nsRanger", false, "ranger"},
                                {"nsCase", false, "Ranger"},
                                {"nsBlank", false, "Ranger "},
                                {"nsPlain", false, ""}}});
    // Every question gets the same refusal, so an asked case shows up twice: as a count of one and
    // as code 25016. An unasked case returns code 0 without any call to the service.
    rig.nss->always(kNssCacheCheckPermission,
                    FakeOutcome::failure(25016, "Has no permission to the file (or directory)"));
    struct Case {
        std::string headerNs;
        std::string path;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"ns1", "s3://bucket/key", true},
        {"nsRanger", "s3://bucket/key", true},
        {"nsCase", "s3://bucket/key", false},
        {"nsBlank", "s3://bucket/key", false},
        {"nsPlain", "s3://bucket/key", false},
        {"cache_ns", "s3://bucket/key", false},
        {"empty_ns", "s3://bucket/key", false},
        {"undescribed", "s3://bucket/key", false},
        // A namespace path is asked about in the namespace it names, not the header's.
        {"empty_ns", "vnf://ns1/key", true},
        {"nsPlain", "vnf://nsRanger/key", true},
        {"ns1", "vnf://nsPlain/key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headerNs + " " + c.path);
        // Clearing per case makes the count and front() below refer to this case's question only.
        rig.nss->clearReceived();
        // The 1 and 4 come back as parentAccess and access in the encoded question, and the
        // operation name comes back as operation, as the checks below confirm.
        auto done = clS3CallCommon::checkPermission(caller(rig, c.headerNs), S(c.path), false, 1, 4,
                                                    S("cacheReadObjectRequest"));
        EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), c.asked ? 1u : 0u);
        EXPECT_EQ(CallRig::code(done), c.asked ? 25016 : 0);
        if (!c.asked) continue;
        // The refusal arrives unchanged, and the question carries what was asked.
        EXPECT_EQ(CallRig::message(done), "Has no permission to the file (or directory)");
        auto sent = pt::nssCheckPermissionRequestProto::fromData(
            S(rig.nss->received(kNssCacheCheckPermission).front().body));
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent->getPath(), c.path);
        EXPECT_EQ(sent->getParentAccess(), 1);
        EXPECT_EQ(sent->getAccess(), 4);
        EXPECT_EQ(*sent->getOperation(), "cacheReadObjectRequest");
        // The user comes from the header that rig.header built, so the question carries the
        // caller's identity and not the service's.
        EXPECT_EQ(*sent->getRequestHeader()->getUser(), "tester");
    }
}

TEST(S3CallPermissionTest, FailsClosedWithAServiceAndGrantsWithout) {
    {
        // A namespace service is configured but its table never arrives: refused.
        CallRig rig({.deadService = true});
        // The dead-service rig keeps the call waiting on a namespace table that never comes. It
        // ends with kNoAnswerCode and is not granted.
        auto done = clS3CallCommon::checkPermission(caller(rig, "ns1"), S("s3://bucket/key"), false,
                                                    1, 4, S("op"));
        EXPECT_EQ(CallRig::code(done), kNoAnswerCode);
    }
    {
        // No namespace service: the store's credentials decide.
        CallRig rig;
        // A default rig has no namespace service, so code 0 means granted without asking.
        auto done = clS3CallCommon::checkPermission(caller(rig, "ns1"), S("s3://bucket/key"), false,
                                                    1, 4, S("op"));
        EXPECT_EQ(CallRig::code(done), 0);
    }
}

TEST(S3CallPermissionTest, ASilentServiceEndsInTheBoundedWait) {
    // With a 1000 ms RPC timeout and a lost reply, the call has to give up on its own. The 8 s
    // limit only proves the wait is bounded, not its exact length.
    CallRig rig({.withService = true, .rpcTimeoutMs = 1000});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::lost());
    const auto start = std::chrono::steady_clock::now();
    auto done = clS3CallCommon::checkPermission(caller(rig, "ns1"), S("s3://bucket/key"), false, 1,
                                                4, S("op"));
    EXPECT_EQ(CallRig::code(done), kNoAnswerCode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(S3CallPermissionTest, RequestsWithoutHeaderAreRefused) {
    CallRig rig({.withService = true});
    // Both replies are set to succeed, so any request that reached the service would pass. The
    // zero counts further down are what prove that nothing was sent.
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.nss->always(kNssCacheFinalize, FakeOutcome::reply(""));
    // Namespace "ns1" but a null header: a headerless request that would otherwise be routed to an
    // asking namespace.
    auto headerless = std::make_shared<SimpleClient2NssCall>(rig.main, S("ns1"), StringPtr());
    headerless->setClientRequest(std::make_shared<SimpleRequest>());
    InodeInfo info;
    EXPECT_EQ(CallRig::code(clS3CallCommon::nssFinalizeFilelet(headerless, "s3://b/k", info)),
              25030);
    EXPECT_EQ(CallRig::code(
                  clS3CallCommon::checkPermission(headerless, S("s3://b/k"), false, 1, 4, S("op"))),
              25030);
    // The binding's form over the root: a request without header is refused when the call is
    // built, so it is never granted.
    auto root = std::make_shared<LibS3Main>();
    root->bind(rig.main);
    auto request = std::make_shared<SimpleRequest>();
    // The body is a check-permission message with no embedded header, and the constructor rejects
    // it with invalid_argument.
    request->_request = std::make_shared<pt::nssCheckPermissionRequestProto>()->encode();
    EXPECT_THROW(std::make_shared<clS3CheckPermissionCall>(root, request), std::invalid_argument);
    // These counts cover both helper calls above and the failed construction, so none of the three
    // sent anything.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
    EXPECT_EQ(rig.nss->count(kNssCacheFinalize), 0u);
    // The explicit super-user header decodes to "cache_ns".
    auto header = pt::RequestHeaderProto::fromData(kestrun::modes::s3::makeRequestHeaderData());
    ASSERT_TRUE(header);
    EXPECT_EQ(*header->getNsName(), "cache_ns");
}

}  // namespace
}  // namespace kestrun::testing
