// Stream-cache open and create.

#include <gtest/gtest.h>

#include "common/generated/request_header_proto.h"
#include "common/generated/sc2_nss_filelet_open_reply_proto.h"
#include "common/generated/sc2_nss_filelet_open_request_proto.h"
#include "common/generated/sc_filelet_create_request_proto.h"
#include "common/generated/sc_filelet_open_request_proto.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"

namespace kestrun::testing {
namespace {

// Runs two opens and then a create against one namespace-service fake, so the second open consumes
// the next scripted outcome and the create is checked in the same rig state.
TEST(CacheStreamCacheTest, OpenForwardsPathAndArgumentAndCreateEchoesThePayload) {
    CallRig rig({.withService = true});
    // Every permission check gets an empty successful reply, so no call below fails on permission.
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    auto reply = std::make_shared<pt::Sc2NssFileletOpenReplyProto>();
    reply->setResultData(S("opened"));
    // Outcomes are handed out in order: the first open receives the encoded reply, and the second
    // open receives the 25002 failure.
    rig.nss->script(kNssStreamCacheOpen, {FakeOutcome::reply(*reply->encode()),
                                          FakeOutcome::failure(25002, "File Not Found")});

    auto open = std::make_shared<pt::ScFileletOpenRequestProto>();
    open->setPath(S("vnf://ns1/s"));
    open->setOpenContextData(S("arg"));
    auto call = rig.run<clCacheStreamCacheOpenCall>(CallRig::request(open, rig.header()));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(*CallRig::data(call), "opened");
    // Decodes the body the open call forwarded, to show that the path, the open-context argument
    // and the header's user all reached the namespace service.
    auto sent = pt::Sc2NssFileletOpenRequestProto::fromData(
        S(rig.nss->received(kNssStreamCacheOpen).front().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getPath(), "vnf://ns1/s");
    EXPECT_EQ(*sent->getOpenContextData(), "arg");
    EXPECT_EQ(*sent->getRequestHeader()->getUser(), "tester");

    // Sends the same request again; the call reports the scripted failure's code unchanged.
    auto failed = rig.run<clCacheStreamCacheOpenCall>(CallRig::request(open, rig.header()));
    EXPECT_EQ(CallRig::code(failed), 25002);

    auto create = std::make_shared<pt::ScFileletCreateRequestProto>();
    create->setPath(S("vnf://ns1/s"));
    // Built with an explicit length of 8 so the embedded NUL is kept; a payload cut at the NUL
    // would not match the comparison below.
    create->setAttrText3(S(std::string("pay\0load", 8)));
    auto created = rig.run<clCacheStreamCacheCreateCall>(CallRig::request(create, rig.header()));
    ASSERT_EQ(CallRig::code(created), 0) << CallRig::message(created);
    EXPECT_EQ(*CallRig::data(created), std::string("pay\0load", 8));
    // None of the three calls sent a request to the store.
    EXPECT_EQ(rig.storeRequests(), 0u);
}

}  // namespace
}  // namespace kestrun::testing
