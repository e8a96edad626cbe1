// The S3 open calls: the store branch, the metadata-cache forward and the data-cache step.

#include <gtest/gtest.h>

#include <string>

#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/sc2_nss_filelet_open_reply_proto.h"
#include "common/generated/sc2_nss_filelet_open_request_proto.h"
#include "common/generated/sc_filelet_create_request_proto.h"
#include "common/generated/sc_filelet_open_request_proto.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::s3::clS3OpenObjectCall;
using kestrun::modes::s3::clS3OpenObjectCall4Fuse;
using kestrun::modes::s3::clS3StreamCacheCreateCall;
using kestrun::modes::s3::clS3StreamCacheOpenCall;

std::shared_ptr<RecordingRequest> openRequest(CallRig& rig, const std::string& key) {
    auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    return CallRig::request(message, rig.header());
}

// An S3 root bound to the rig's runtime. Destroying a root that holds a runtime stops the
// runtime, so a test keeps one root for all its calls.
std::shared_ptr<LibS3Main> boundRoot(CallRig& rig) {
    auto root = std::make_shared<LibS3Main>();
    root->bind(rig.main);
    return root;
}

// Built over the S3 root (the binding's form), run and waited for.
template <typename Call>
std::shared_ptr<ClientCallBase> runOverRoot(const std::shared_ptr<LibS3Main>& root,
                                            const std::shared_ptr<ClientRequestBase>& r) {
    // Builds the call over the bound root, runs it and waits; a hung call fails the expectation
    // instead of blocking.
    auto call = std::make_shared<Call>(root, r);
    call->execute();
    EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
    return call;
}

TEST(S3CallOpenTest, StoreBranchCarriesTheStoresRequestId) {
    CallRig rig({.withService = true});
    auto root = boundRoot(rig);
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // A 1234-byte object, whose size the status below must report.
    rig.put("f", std::string(1234, 'x'));
    auto r = openRequest(rig, "f");
    auto call = runOverRoot<clS3OpenObjectCall>(root, r);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto status = pt::FileletStatusProto::fromData(CallRig::data(call));
    ASSERT_TRUE(status && status->getInode());
    // The status names the file by the vnf path it was opened with.
    EXPECT_EQ(*status->getInode()->getFileName(), "vnf://ns1/f");
    EXPECT_EQ(status->getInode()->getSize(), 1234);
    ASSERT_TRUE(r->getBackendRequestId());
    EXPECT_FALSE(r->getBackendRequestId()->empty());
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 4);
    // With the metadata cache off, the open goes to the store and sends no metadata-cache open.
    EXPECT_EQ(rig.nss->count(kNssCacheOpen), 0u);

    auto missing = openRequest(rig, "nope");
    EXPECT_NE(CallRig::code(runOverRoot<clS3OpenObjectCall4Fuse>(root, missing)), 0);
}

TEST(S3CallOpenTest, MetadataCacheForwardsUnder3004) {
    CallRig rig({.withService = true, .metaCache = true});
    auto root = boundRoot(rig);
    auto inode = std::make_shared<pt::InodeStatusProto>();
    inode->setFileName(S("vnf://ns1/m"));
    inode->setSize(77);
    auto status = std::make_shared<pt::FileletStatusProto>();
    status->setInodeData(inode->encode());
    auto reply = std::make_shared<pt::NssCacheFileletOpenReplyProto>();
    reply->setStatusData(status->encode());
    // The scripted reply nests the encoded inode in a status, and the status in the open reply.
    rig.nss->always(kNssCacheOpen, FakeOutcome::reply(*reply->encode()));
    auto r = openRequest(rig, "m");
    auto call = runOverRoot<clS3OpenObjectCall>(root, r);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // The call's data is the status bytes taken out of the reply, not the whole reply.
    EXPECT_EQ(*CallRig::data(call), *status->encode());
    auto sent = rig.nss->received(kNssCacheOpen);
    ASSERT_EQ(sent.size(), 1u);
    // The request is forwarded byte for byte.
    EXPECT_EQ(sent.front().body, *r->_request);
    // With the metadata cache on, the store is not touched at all.
    EXPECT_EQ(rig.storeRequests(), 0u);
}

TEST(S3CallOpenTest, AFailedFileIdStillOpens) {
    CallRig rig({.withService = true, .dataCache = true, .cacheType = "fake"});
    auto root = boundRoot(rig);
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("f", "payload");
    // Reaches the fake cache connector through ns1's namespace connector so that its file-id step
    // can be scripted.
    auto connector = rig.manager->getNamespaceConnector(S("ns1"), StringPtr());
    auto* cache = dynamic_cast<FakeCacheConnector*>(connector->getCacheConnector().get());
    ASSERT_TRUE(cache);
    // The file-id lookup fails with -1; the open must still succeed, having tried that step
    // exactly once.
    cache->script(FakeCacheOp::GetFileId, {{-1, "no cache node"}});
    auto call = runOverRoot<clS3OpenObjectCall4Fuse>(root, openRequest(rig, "f"));
    EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(cache->count(FakeCacheOp::GetFileId), 1u);
}

TEST(S3CallOpenTest, StreamCacheOpenForwardsAndCreateEchoes) {
    CallRig rig({.withService = true});
    auto root = boundRoot(rig);
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    auto reply = std::make_shared<pt::Sc2NssFileletOpenReplyProto>();
    reply->setResultData(S("opened"));
    rig.nss->always(kNssStreamCacheOpen, FakeOutcome::reply(*reply->encode()));
    auto open = std::make_shared<pt::ScFileletOpenRequestProto>();
    open->setPath(S("vnf://ns1/s"));
    // The open context has to reach the namespace service unchanged.
    open->setOpenContextData(S("arg"));
    auto call = runOverRoot<clS3StreamCacheOpenCall>(root, CallRig::request(open, rig.header()));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(*CallRig::data(call), "opened");
    auto sent = pt::Sc2NssFileletOpenRequestProto::fromData(
        S(rig.nss->received(kNssStreamCacheOpen).front().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getOpenContextData(), "arg");
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    // The stream-cache open asks for the same parent access (1) as a read.
    EXPECT_EQ(asked->getParentAccess(), 1);

    auto create = std::make_shared<pt::ScFileletCreateRequestProto>();
    create->setPath(S("vnf://ns1/s"));
    // Eight bytes with an embedded NUL; the explicit length keeps both halves, and the create call
    // must hand them back unchanged.
    create->setAttrText3(S(std::string("pay\0load", 8)));
    auto created =
        runOverRoot<clS3StreamCacheCreateCall>(root, CallRig::request(create, rig.header()));
    ASSERT_EQ(CallRig::code(created), 0) << CallRig::message(created);
    EXPECT_EQ(*CallRig::data(created), std::string("pay\0load", 8));
}

}  // namespace
}  // namespace kestrun::testing
