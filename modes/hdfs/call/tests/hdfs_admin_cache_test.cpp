// The HDFS-mode forwards (archive, unarchive, uncache) and the metadata diff: what reaches the
// namespace service and what the caller reads.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/namespace_manager.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "modes/hdfs/call/hdfs_admin_calls.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::qor::kNssBlockDiffFilelet;
using kestrun::modes::qor::kNssBlockSyncFilelet;
using kestrun::modes::qor::kNssCacheArchiveFilelet;
using kestrun::modes::qor::kNssCacheCheckPermission;
using kestrun::modes::qor::kNssCacheUnarchiveFilelet;
using kestrun::modes::qor::kNssCacheUncacheFilelet;

// Builds a request whose body is not a flatbuffer but whose header comes from the rig, so only the
// body decode can fail; callers count what the service received around it to show that a 23000
// ends the call before anything is sent.
std::shared_ptr<RecordingRequest> garbage(HdfsRig& h) {
    auto request = std::make_shared<RecordingRequest>();
    request->_request = S("this is no flatbuffer");
    request->_requestHeader = h.rig.header();
    return request;
}

// Runs one forward type through three rigs in turn: a decodable request whose bytes reach the
// service unchanged and whose scripted reply comes back as data, an undecodable one that sends
// nothing, and a rig with no namespace service. The caller's shared `h` is reused across call
// types, so every count here is taken per method.
template <typename Call, typename Proto>
void forwardCase(HdfsRig& h, int32_t method) {
    auto message = std::make_shared<Proto>();
    message->setPath(S("vnf://ns1/f"));
    auto request = h.request(message);
    // The reply has an embedded zero byte and is built with an explicit length of 6, so the
    // equality below fails if the reply is cut at the first NUL on its way to the caller.
    h.rig.nss->script(method, {FakeOutcome::reply(std::string("re\0ply", 6))});
    auto call = h.run<Call>(request);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    ASSERT_TRUE(CallRig::data(call));
    EXPECT_EQ(*CallRig::data(call), std::string("re\0ply", 6));
    auto sent = h.rig.nss->received(method);
    ASSERT_EQ(sent.size(), 1u);
    // The body sent must equal the caller's encoded bytes exactly, so a decode-and-re-encode on
    // the way would show up here.
    EXPECT_EQ(sent[0].body, *request->_request);
    // One outcome means the call ended exactly once, with no second completion after the reply.
    EXPECT_EQ(request->outcomes.load(), 1);

    auto bad = h.run<Call>(garbage(h));
    EXPECT_EQ(CallRig::code(bad), 23000);
    // Still one message for this method: the undecodable request was refused before any send.
    EXPECT_EQ(h.rig.nss->received(method).size(), 1u);

    // A default-constructed rig has no namespace service, and the same message then ends with
    // 23005.
    HdfsRig none;  // no namespace service
    auto lone = none.run<Call>(none.request(message));
    EXPECT_EQ(CallRig::code(lone), 23005);
}

TEST(HdfsAdminForwardTest, BytesUnchangedRefusalsAndNoClient) {
    HdfsRig h({.withService = true});
    forwardCase<clHdfsArchiveFileCall, pt::NssFileletArchiveRequestProto>(
        h, kNssCacheArchiveFilelet);
    forwardCase<clHdfsUnarchiveFileCall, pt::NssFileletUnarchiveRequestProto>(
        h, kNssCacheUnarchiveFilelet);
    forwardCase<clHdfsUncacheFileCall, pt::NssFileletUncacheRequestProto>(
        h, kNssCacheUncacheFilelet);
    // None of the three forwards asks for a permission check, unlike the diff test below.
    EXPECT_EQ(h.rig.nss->count(kNssCacheCheckPermission), 0u);
}

TEST(HdfsAdminDiffTest, CheckedThenForwarded) {
    HdfsRig h({.withService = true});
    auto message = std::make_shared<pt::NssFileletDiffRequestProto>();
    message->setPath(S("vnf://ns1/d"));
    // The script is consumed in order: the first check answer denies this run, and the allowing
    // answer is left for the second run.
    h.rig.nss->script(kNssCacheCheckPermission,
                      {FakeOutcome::failure(25016, "Permission denied"), FakeOutcome::reply("")});
    auto denied = h.run<clHdfsMetaDiffCall>(h.request(message));
    EXPECT_EQ(CallRig::code(denied), 25016);
    // A denied check ends the call with the check's own code, and the diff is never sent.
    EXPECT_EQ(h.rig.nss->count(kNssBlockDiffFilelet), 0u);

    h.rig.nss->script(kNssBlockDiffFilelet, {FakeOutcome::reply("")});
    auto request = h.request(message);
    auto call = h.run<clHdfsMetaDiffCall>(request);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto sent = h.rig.nss->received(kNssBlockDiffFilelet);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, *request->_request);
    // Decodes the last check request actually sent, to pin the path, both access values and the
    // operation name the diff asks about.
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(h.rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked->getPath(), "vnf://ns1/d");
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 4);
    EXPECT_EQ(*asked->getOperation(), "FileDiffRequest");

    // Snapshot of the check count, so the undecodable run can be shown to ask no check at all.
    const size_t asks = h.rig.nss->count(kNssCacheCheckPermission);
    EXPECT_EQ(CallRig::code(h.run<clHdfsMetaDiffCall>(garbage(h))), 23000);
    EXPECT_EQ(h.rig.nss->count(kNssCacheCheckPermission), asks);

    HdfsRig none;
    EXPECT_EQ(CallRig::code(none.run<clHdfsMetaDiffCall>(none.request(message))), 23005);
}

}  // namespace
}  // namespace kestrun::testing
