// The administrative HTTP calls against the fake namespace service's administrative paths: server
// order, standby servers, trimming, unreachable servers, encoded query values and early stops.

#include <gtest/gtest.h>

#include "common/generated/clt_decommission_reply_proto.h"
#include "common/generated/clt_decommission_request_proto.h"
#include "common/generated/clt_dump_metadata_reply_proto.h"
#include "common/generated/clt_dump_metadata_request_proto.h"
#include "common/generated/clt_meta_status_reply_proto.h"
#include "common/generated/clt_meta_status_request_proto.h"
#include "common/generated/clt_task_status_reply_proto.h"
#include "common/generated/clt_task_status_request_proto.h"
#include "modes/vnf/call/block/block_admin_calls.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"

namespace kestrun::testing {
namespace {

using namespace kestrun::modes::vnf;

// A second namespace server: its own model, in standby unless told otherwise.
struct OtherServer {
    // Registers ns1 in its own model and installs the model into its own fake service, so it
    // answers independently of the rig's server.
    explicit OtherServer(bool standby) {
        model.addNamespace({"ns1", "qor://bkt/prefix", pt::NamespaceMode::BLOCK_MODE, "AKID",
                            "secret"});
        nss = std::make_unique<FakeNamespaceService>(std::make_unique<FakeNamespaceAdmin>(model));
        model.install(*nss);
        model.setStandby(standby);
    }
    FakeBlockNamespace model;
    std::unique_ptr<FakeNamespaceService> nss;
};

// Loopback port 1, used as a server address nothing answers on.
const std::string kDead = "127.0.0.1:1";

// Expects success and returns the decoded reply's result text; the marker strings make a missing
// or undecodable reply show up as a mismatch instead of a crash.
template <typename Reply>
std::string resultOf(const std::shared_ptr<ClientCallBase>& call) {
    EXPECT_EQ(0, BlockRig::code(call)) << BlockRig::message(call);
    auto data = BlockRig::data(call);
    if (!data) return "<no data>";
    auto reply = Reply::fromData(data);
    if (!reply) return "<undecodable>";
    return reply->getResult() ? *reply->getResult() : std::string();
}

// An empty host leaves the field unset, which the call must refuse.
std::shared_ptr<CountingRequest> decommission(BlockRig& rig, const std::string& host) {
    auto r = std::make_shared<pt::CltDecommissionRequestProto>();
    if (!host.empty()) r->setHost(S(host));
    return rig.request(r);
}

// The list has padding and an empty entry between commas; the dead server adds its failure text,
// the standby is asked but decommissions nothing, and only the rig's active server decommissions,
// so the two texts arrive joined in list order. The host's space and "&" check that the query
// value reaches the server whole.
TEST(BlockAdminCallDecommission, AsksEveryServerInOrderAndSkipsStandbys) {
    BlockRig rig;
    OtherServer standby(true);
    const std::string host = "dn 1&x=y";
    rig.setServers(" " + kDead + " ,, " + standby.nss->address() + "," + rig.nss->address());
    auto call = rig.run<clBlockDecommissionCall>(decommission(rig, host));
    EXPECT_EQ("Failed to get decommission " + host + "Successfully decommission host " + host,
              resultOf<pt::CltDecommissionReplyProto>(call));
    EXPECT_EQ(std::vector<std::string>{host}, rig.model.decommissioned());
    EXPECT_TRUE(standby.model.decommissioned().empty());
    // The standby was asked too, with the host exactly as given.
    auto queries = standby.model.adminQueries();
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ(host, queries[0].params["hosts"]);
}

// A list with no active server fails with the dead server's text; outcomes confirms the request
// got exactly one outcome.
TEST(BlockAdminCallDecommission, NoActiveServerIsAFailure) {
    BlockRig rig;
    OtherServer standby(true);
    rig.setServers(standby.nss->address() + "," + kDead);
    auto request = decommission(rig, "dn1");
    auto call = rig.run<clBlockDecommissionCall>(request);
    EXPECT_EQ(23001, BlockRig::code(call));
    EXPECT_EQ("Failed to get decommission dn1", BlockRig::message(call));
    EXPECT_EQ(1, request->outcomes.load());

    // With only a standby the failure message names that standby.
    rig.setServers(standby.nss->address());
    call = rig.run<clBlockDecommissionCall>(decommission(rig, "dn1"));
    EXPECT_EQ(23001, BlockRig::code(call));
    EXPECT_NE(std::string::npos, BlockRig::message(call).find(standby.nss->address()));
}

// Undecodable data gives 23007, a missing host 23000 naming the host, and a list of blanks 23000
// naming the address; none of these reach the model.
TEST(BlockAdminCallDecommission, EarlyStops) {
    BlockRig rig;
    auto call = rig.run<clBlockDecommissionCall>(BlockRig::raw("junk", rig.header()));
    EXPECT_EQ(23007, BlockRig::code(call));
    call = rig.run<clBlockDecommissionCall>(decommission(rig, ""));
    EXPECT_EQ(23000, BlockRig::code(call));
    EXPECT_NE(std::string::npos, BlockRig::message(call).find("host"));
    rig.setServers(" , ");
    call = rig.run<clBlockDecommissionCall>(decommission(rig, "dn1"));
    EXPECT_EQ(23000, BlockRig::code(call));
    EXPECT_NE(std::string::npos, BlockRig::message(call).find("address")) << BlockRig::message(call);
    EXPECT_TRUE(rig.model.adminQueries().empty());
}

std::shared_ptr<CountingRequest> dump(BlockRig& rig, const std::string& ns) {
    auto r = std::make_shared<pt::CltDumpMetadataRequestProto>();
    if (!ns.empty()) r->setNsName(S(ns));
    return rig.request(r);
}

// The standby's "Not Active" line must be the tail, not the start, showing answers are joined in
// list order; the namespace name is passed as the nsName query value.
TEST(BlockAdminCallDump, JoinsTheAnswersInServerOrder) {
    BlockRig rig;
    OtherServer standby(true);
    rig.setServers(rig.nss->address() + "," + standby.nss->address());
    auto call = rig.run<clBlockDumpMetadataCall>(dump(rig, "ns1"));
    const std::string result = resultOf<pt::CltDumpMetadataReplyProto>(call);
    EXPECT_NE(0u, result.find("Not Active")) << "the active server's dump comes first";
    ASSERT_GE(result.size(), std::string("Not Active\n").size());
    EXPECT_EQ("Not Active\n", result.substr(result.size() - 11));
    EXPECT_EQ("ns1", rig.model.adminQueries().at(0).params["nsName"]);
}

// The dead server comes first, so the call ends before the active server is queried at all.
TEST(BlockAdminCallDump, AServerWithoutAnswerEndsTheCall) {
    BlockRig rig;
    rig.setServers(kDead + "," + rig.nss->address());
    auto request = dump(rig, "ns1");
    auto call = rig.run<clBlockDumpMetadataCall>(request);
    EXPECT_EQ(23001, BlockRig::code(call));
    EXPECT_NE(std::string::npos, BlockRig::message(call).find(kDead));
    EXPECT_TRUE(rig.model.adminQueries().empty());
    EXPECT_EQ(1, request->outcomes.load());
    // A missing namespace name is refused with 23000.
    call = rig.run<clBlockDumpMetadataCall>(dump(rig, ""));
    EXPECT_EQ(23000, BlockRig::code(call));
}

// A tab around an entry is trimmed from the section header; every server gets a section in list
// order, the unreachable one with a failure text and the standby with "Not Active" closing the
// result.
TEST(BlockAdminCallMetaStatus, ListsEveryServerUnderItsTrimmedHeader) {
    BlockRig rig;
    OtherServer standby(true);
    rig.setServers(rig.nss->address() + "\t," + kDead + "," + standby.nss->address());
    auto r = std::make_shared<pt::CltMetaStatusRequestProto>();
    auto call = rig.run<clBlockQueryMetaStatusCall>(rig.request(r));
    const std::string result = resultOf<pt::CltMetaStatusReplyProto>(call);
    const std::string first = "==== " + rig.nss->address() + " ====\n";
    const std::string second = "==== " + kDead + " ====\n";
    const std::string third = "==== " + standby.nss->address() + " ====\nNot Active\n";
    const size_t a = result.find(first);
    const size_t b = result.find(second);
    const size_t c = result.find(third);
    EXPECT_EQ(0u, a) << result;
    ASSERT_NE(std::string::npos, b) << result;
    ASSERT_NE(std::string::npos, c) << result;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // More than the header plus one character separates the second and third headers, so the dead
    // server's section holds real text.
    EXPECT_GT(c - b, second.size() + 1) << "a failure text under the unreachable server";
    EXPECT_EQ(c + third.size(), result.size());
    // Meta status asks the server for the non-detailed form.
    EXPECT_EQ("false", rig.model.adminQueries().at(0).params["detailed"]);
}

std::shared_ptr<CountingRequest> tasks(BlockRig& rig, const std::string& ns) {
    auto r = std::make_shared<pt::CltTaskStatusRequestProto>();
    if (!ns.empty()) r->setNsName(S(ns));
    return rig.request(r);
}

// The standby adds nothing and the active server's tasks come one per line; then a dead server
// after the active one still ends the call with an error naming it.
TEST(BlockAdminCallTaskStatus, SkipsStandbysAndStopsOnAnUndecodableAnswer) {
    BlockRig rig;
    OtherServer standby(true);
    rig.model.setTasks("ns1", {"task a", "task b"});
    rig.setServers(standby.nss->address() + "," + rig.nss->address());
    auto call = rig.run<clBlockQueryTaskStatusCall>(tasks(rig, "ns1"));
    EXPECT_EQ("task a\ntask b\n", resultOf<pt::CltTaskStatusReplyProto>(call));

    rig.setServers(rig.nss->address() + "," + kDead);
    auto request = tasks(rig, "ns1");
    call = rig.run<clBlockQueryTaskStatusCall>(request);
    EXPECT_EQ(23001, BlockRig::code(call));
    EXPECT_NE(std::string::npos, BlockRig::message(call).find(kDead));
    EXPECT_EQ(1, request->outcomes.load());

    // A missing namespace name gives 23000 and empty data 23007.
    call = rig.run<clBlockQueryTaskStatusCall>(tasks(rig, ""));
    EXPECT_EQ(23000, BlockRig::code(call));
    call = rig.run<clBlockQueryTaskStatusCall>(BlockRig::raw("", rig.header()));
    EXPECT_EQ(23007, BlockRig::code(call));
}

// For task status and dump an empty server list is a success with an empty result, not an error.
TEST(BlockAdminCallTaskStatus, NoServersGiveAnEmptyReply) {
    BlockRig rig;
    rig.setServers("");
    auto call = rig.run<clBlockQueryTaskStatusCall>(tasks(rig, "ns1"));
    EXPECT_EQ("", resultOf<pt::CltTaskStatusReplyProto>(call));
    auto dumped = rig.run<clBlockDumpMetadataCall>(dump(rig, "ns1"));
    EXPECT_EQ("", resultOf<pt::CltDumpMetadataReplyProto>(dumped));
}

}  // namespace
}  // namespace kestrun::testing
