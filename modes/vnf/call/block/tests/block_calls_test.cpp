// The block-mode namespace call family against the fake namespace service: method and call ids,
// the bytes sent, the data handed on (plain or unwrapped), the calls that cannot be sent, failed
// and undecodable replies, and one completion for a caller that drops the call.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/generated/nss_check_progress_reply_proto.h"
#include "common/generated/nss_filelet_create_reply_proto.h"
#include "common/generated/nss_filelet_get_xattr_reply_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_xattrs_reply_proto.h"
#include "common/generated/nss_filelet_open_reply_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_get_filelet_block_locations_reply_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "modes/vnf/call/block/block_calls.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"

namespace kestrun::testing {
namespace {

using namespace kestrun::modes::vnf;

using Make = std::function<std::shared_ptr<ClientCallBase>(std::shared_ptr<LibclientMain>,
                                                           std::shared_ptr<ClientRequestBase>)>;
using MakeByName = std::function<std::shared_ptr<ClientCallBase>(std::shared_ptr<LibclientMain>,
                                                                 StringPtr, StringPtr)>;
// A reply whose first field holds `payload` (or, with an empty payload, no first field).
using Reply = std::function<std::string(const std::string& payload)>;

// Wraps each call type in one function type, so calls of different types can share a row type in
// the table.
template <typename Call>
Make make() {
    return [](auto main, auto request) { return std::make_shared<Call>(main, request); };
}
// Builds a call from a namespace name and address instead of a request, for the tests where no
// connector matches.
template <typename Call>
MakeByName makeByName() {
    return [](auto main, auto ns, auto address) {
        return std::make_shared<Call>(main, ns, address);
    };
}

template <typename Proto, typename Set>
Reply reply(Set set) {
    // Sets the payload only when it is non-empty, and always sets a second field. That way the
    // decoding calls must pick out the payload rather than hand on the whole reply.
    return [set](const std::string& payload) {
        auto r = std::make_shared<Proto>();
        if (!payload.empty()) set(*r, S(payload));
        r->setAttrInt1(7);
        return *r->encode();
    };
}

// method is the method id the call must report and the service must receive. A null decoding marks
// a call whose reply bytes are handed on unchanged.
struct CallCase {
    const char* name;
    int32_t method;
    Make build;
    MakeByName buildByName;
    Reply decoding;  // empty for a plain call
};

// #Call turns the class name into the text shown by SCOPED_TRACE.
#define PLAIN(Call, id) \
    CallCase { #Call, id, make<Call>(), makeByName<Call>(), nullptr }
#define DECODING(Call, id, Proto, setter)                                                  \
    CallCase {                                                                             \
        #Call, id, make<Call>(), makeByName<Call>(),                                       \
            reply<pt::Proto>([](pt::Proto& r, const StringPtr& v) { r.setter(v); })        \
    }

// The last two rows build their replies by hand: the reply holds only the payload field, with no
// second field.
std::vector<CallCase> allCalls() {
    return {
        PLAIN(clBlockDeleteFileletCall, 2005),
        PLAIN(clBlockRenameFileletCall, 2006),
        PLAIN(clBlockFinalizeFileletCall, 2010),
        PLAIN(clBlockSetXattrCall, 2013),
        PLAIN(clBlockRemoveXattrCall, 2015),
        PLAIN(clBlockUncacheFileletCall, 2020),
        PLAIN(clBlockSetStoragePolicyCall, 2021),
        PLAIN(clBlockGetStoragePolicyCall, 2022),
        PLAIN(clBlockSetPermCall, 2023),
        PLAIN(clBlockSetOwnerCall, 2024),
        PLAIN(clBlockCheckPermCall, 2026),
        PLAIN(clBlockFsckBlockletCall, 2027),
        PLAIN(clBlockFsckFileletCall, 2028),
        PLAIN(clBlockCacheFileletCall, 2029),
        PLAIN(clBlockArchiveFileletCall, 2030),
        PLAIN(clBlockUnarchiveFileletCall, 2031),
        PLAIN(clBlockTransitionLeadershipCall, 2032),
        PLAIN(clBlockSetCompressionCall, 2034),
        PLAIN(clBlockGetCompressionCall, 2035),
        PLAIN(clBlockSetCryptoPolicyCall, 2037),
        PLAIN(clBlockGetCryptoPolicyCall, 2038),
        DECODING(clBlockGetFileletStatusCall, 2007, NssFileletStatusReplyProto, setStatusData),
        DECODING(clBlockListFileletCall, 2008, NssFileletListReplyProto, setStatusListData),
        DECODING(clBlockGetContentSummaryCall, 2025, NssFileletSummaryReplyProto,
                 setSummaryListData),
        DECODING(clBlockGetXattrCall, 2012, NssFileletGetXattrReplyProto, setXattrData),
        DECODING(clBlockListXattrsCall, 2014, NssFileletListXattrsReplyProto, setXattrListData),
        DECODING(clBlockGetBlockLocationsCall, 2016, NssGetFileletBlockLocationsReplyProto,
                 setLocations),
        DECODING(clBlockOpenFileletCall, 2017, NssFileletOpenReplyProto, setStatusData),
        CallCase{"clBlockCheckProgressCall", 2033, make<clBlockCheckProgressCall>(),
                 makeByName<clBlockCheckProgressCall>(), [](const std::string& payload) {
                     auto r = std::make_shared<pt::NssCheckProgressReplyProto>();
                     if (!payload.empty()) r->setProgress(S(payload));
                     return *r->encode();
                 }},
        CallCase{"clBlockCreateFileletCall", 2003, make<clBlockCreateFileletCall>(),
                 makeByName<clBlockCreateFileletCall>(), [](const std::string& payload) {
                     auto r = std::make_shared<pt::NssFileletCreateReplyProto>();
                     if (!payload.empty()) r->setStatusData(S(payload));
                     return *r->encode();
                 }},
    };
}

// A finished buffer to carry as a payload (any table will do: the calls do not read it).
std::string payloadBytes() {
    // Used both as the payload a decoding reply carries and as the create call's status data.
    auto inner = std::make_shared<pt::NssFileletStatusRequestProto>();
    inner->setPath(S("vnf://ns1/inner"));
    return *inner->encode();
}

std::shared_ptr<ClientCallBase> runCall(BlockRig& rig, const CallCase& c,
                                        const std::shared_ptr<ClientRequestBase>& request) {
    // Returns the call even when the wait fails, so the checks that follow still report its state.
    auto call = c.build(rig.main, request);
    call->execute();
    EXPECT_FALSE(call->_waiter.wait_for(30)) << c.name << " did not finish";
    return call;
}

TEST(BlockCallFamily, EachCallSendsItsBytesAndHandsOnItsReply) {
    BlockRig rig;
    const std::string payload = payloadBytes();
    for (const auto& c : allCalls()) {
        SCOPED_TRACE(c.name);
        // The bytes are not a request table: the calls send them without reading them.
        const std::string sent = std::string("request-of-") + c.name + std::string(1, '\0') + "x";
        // A decoding call gets a reply that wraps payload and must hand on payload alone. A plain
        // call gets bytes that are not a table and must hand them on as they are.
        const std::string answer = c.decoding ? c.decoding(payload) : std::string("raw \x01 reply");
        rig.nss->always(c.method, FakeOutcome::reply(answer));
        auto request = BlockRig::raw(sent, rig.header());
        auto call = runCall(rig, c, request);
        EXPECT_EQ(c.method, call->getMethodId());
        EXPECT_EQ(0, BlockRig::code(call)) << BlockRig::message(call);
        ASSERT_TRUE(BlockRig::data(call));
        EXPECT_EQ(c.decoding ? payload : answer, *BlockRig::data(call));
        auto received = rig.nss->received(c.method);
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(sent, received[0].body);
        // The call id the service saw must be the call's own request id.
        EXPECT_EQ(call->getRequestId(), received[0].callId);
        EXPECT_EQ(1, request->outcomes.load());
        // The create call also keeps the status data from its reply, beyond handing it on.
        if (c.method == 2003) {
            auto create = std::static_pointer_cast<clBlockCreateFileletCall>(call);
            ASSERT_TRUE(create->_fileletStatusData);
            EXPECT_EQ(payload, *create->_fileletStatusData);
        }
    }
}

TEST(BlockCallFamily, DecodingCallsRefuseEmptyAndCorruptRepliesAndPassAnAbsentField) {
    BlockRig rig;
    for (const auto& c : allCalls()) {
        if (!c.decoding) continue;
        SCOPED_TRACE(c.name);
        // Outcomes are served in order: an empty reply, bytes that are not a table, and then a
        // valid reply without the payload field.
        rig.nss->script(c.method, {FakeOutcome::reply(""), FakeOutcome::reply("not a table"),
                                   FakeOutcome::reply(c.decoding(""))});
        // Rounds 0 and 1 meet the empty and the undecodable reply, and both end with 23007 and the
        // fixed message.
        for (int i = 0; i < 2; ++i) {
            auto request = BlockRig::raw("req", rig.header());
            auto call = runCall(rig, c, request);
            EXPECT_EQ(23007, BlockRig::code(call));
            EXPECT_EQ("Flatbuffer argument empty or corrupted", BlockRig::message(call));
            EXPECT_EQ(1, request->outcomes.load());
        }
        auto request = BlockRig::raw("req", rig.header());
        auto call = runCall(rig, c, request);
        // The third reply decodes, so the call succeeds, and the missing field comes through as
        // null data.
        EXPECT_EQ(0, BlockRig::code(call));
        EXPECT_FALSE(BlockRig::data(call));
    }
}

TEST(BlockCallFamily, PlainCallsHandOnEmptyRepliesUnjudged) {
    BlockRig rig;
    for (const auto& c : allCalls()) {
        if (c.decoding) continue;
        SCOPED_TRACE(c.name);
        rig.nss->always(c.method, FakeOutcome::reply(""));
        auto call = runCall(rig, c, BlockRig::raw("req", rig.header()));
        EXPECT_EQ(0, BlockRig::code(call));
        // An empty reply may arrive as null data or as an empty string; both are accepted.
        EXPECT_TRUE(!BlockRig::data(call) || BlockRig::data(call)->empty());
    }
}

TEST(BlockCallFamily, CallsWithoutConnectorEndInsideExecute) {
    BlockRig rig;
    for (const auto& c : allCalls()) {
        SCOPED_TRACE(c.name);
        // "nosuch" is not registered, so no connector is found. The address is never contacted, as
        // the zero count below confirms.
        auto call = c.buildByName(rig.main, S("nosuch"), S("127.0.0.1:9"));
        auto request = BlockRig::raw("req", rig.header());
        call->setClientRequest(request);
        call->execute();
        // Completed before execute returned: the wait returns at once.
        EXPECT_TRUE(call->_waiter.wait_for(std::chrono::milliseconds(0)) == false);
        EXPECT_EQ(23005, BlockRig::code(call));
        EXPECT_EQ("Namespace Connector is not initialized.", BlockRig::message(call));
        EXPECT_EQ(1, request->outcomes.load());
        EXPECT_EQ(0u, rig.nss->count(c.method));
    }
    // The release-buffer-group call is not in allCalls, so it is checked on its own here.
    auto release = std::make_shared<clBlockReleaseBufferGroupCall>(rig.main, S("nosuch"),
                                                                   S("127.0.0.1:9"));
    release->setClientRequest(BlockRig::raw("req", rig.header()));
    release->execute();
    EXPECT_FALSE(release->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(23005, BlockRig::code(release));
    EXPECT_EQ(kStsReleaseBufferGroup, release->getMethodId());
}

TEST(BlockCallFamily, CallsWhoseConnectorHasNoRpcClientEndInsideExecute) {
    BlockRig rig;
    // A connector without a service address has neither a namespace nor a storage client.
    auto bare = std::make_shared<NamespaceConnector>(rig.main, S(""));
    rig.manager->registerNamespace(S("bare"), bare);
    for (const auto& c : allCalls()) {
        SCOPED_TRACE(c.name);
        auto request = BlockRig::raw("req", rig.header("bare"));
        auto call = c.build(rig.main, request);
        // Checks that the call really chose the bare connector, so the error below comes from its
        // missing client.
        ASSERT_EQ(bare.get(), call->getNamespaceConnector());
        call->execute();
        EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
        EXPECT_EQ(23005, BlockRig::code(call));
        EXPECT_EQ("Namespace RPC client is not initialized for this namespace",
                  BlockRig::message(call));
        EXPECT_EQ(1, request->outcomes.load());
        EXPECT_EQ(0u, rig.nss->count(c.method));
    }
    auto release = std::make_shared<clBlockReleaseBufferGroupCall>(
        rig.main, BlockRig::raw("req", rig.header("bare")));
    release->execute();
    EXPECT_FALSE(release->_waiter.wait_for(std::chrono::milliseconds(0)));
    // This call reports the storage client rather than the namespace client, which shows it goes
    // through the other client.
    EXPECT_EQ(23005, BlockRig::code(release));
    EXPECT_EQ("Storage RPC client is not initialized for this namespace",
              BlockRig::message(release));
}

TEST(BlockCallFamily, ServiceRefusalsReachTheCallerWithTheirText) {
    BlockRig rig;
    for (const auto& c : allCalls()) {
        SCOPED_TRACE(c.name);
        // The service's code must reach the caller unchanged. The text is matched with find, so
        // the call may add words around it.
        rig.nss->always(c.method, FakeOutcome::failure(25002, "no such file"));
        auto request = BlockRig::raw("req", rig.header());
        auto call = runCall(rig, c, request);
        EXPECT_EQ(25002, BlockRig::code(call));
        EXPECT_NE(std::string::npos, BlockRig::message(call).find("no such file"));
        EXPECT_FALSE(BlockRig::data(call));
        EXPECT_EQ(1, request->outcomes.load());
    }
}

TEST(BlockCallFamily, ACallerThatDropsTheCallStillGetsOneCompletion) {
    BlockRig rig;
    for (const auto& c : allCalls()) {
        SCOPED_TRACE(c.name);
        // Decoding calls get a decodable reply and plain calls get plain bytes, so success is
        // expected in both cases. The reply is held back 50 ms.
        FakeOutcome slow = c.decoding ? FakeOutcome::reply(c.decoding(payloadBytes()))
                                      : FakeOutcome::reply("late");
        slow.delayMs = 50;
        rig.nss->always(c.method, slow);
        auto request = BlockRig::raw("req", rig.header());
        {
            auto call = c.build(rig.main, request);
            call->execute();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 5 ms, for up to 30 s, until the first outcome arrives.
        while (request->outcomes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The extra 20 ms gives a second completion time to show up in the count before the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1, request->outcomes.load());
        EXPECT_EQ(0, request->_errorCode);
    }
}

}  // namespace
}  // namespace kestrun::testing
