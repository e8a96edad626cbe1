// The namespace-service cache calls against the fake namespace service with its cache methods:
// what each request carries (checked in the service's journal) and how each reply variant ends
// the call.

#include "cache-provider/dist/call/cache_ns_calls.h"

#include <gtest/gtest.h>

#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/client_call_base.h"
#include "common/generated/nss_async_meta_sync_request_proto.h"
#include "common/generated/nss_atomic_cache_reply_proto.h"
#include "common/generated/nss_atomic_cache_request_proto.h"
#include "common/generated/nss_data_cache_filelet_open_request_proto.h"
#include "common/generated/nss_get_blocklet_reply_proto.h"
#include "common/generated/nss_get_blocklet_request_proto.h"
#include "common/generated/nss_proxy_nodes_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/simple_blocklet_info_list_proto.h"
#include "common/generated/simple_blocklet_info_proto.h"
#include "common/inode_info.h"
#include "testing/fake_services/fake_cache_namespace.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace cache_ns_calls_test {

namespace pt = kestrun::protocol::type;

// S wraps a string in a shared pointer, because the call constructors and the proto setters below
// take StringPtr rather than plain strings.
StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

// A blocklet reply with `n` records.
std::string blockletReply(int n) {
    // The list is encoded first and set into the reply as bytes, so the reply carries the list
    // nested as encoded data. Every record has the same location, and n = 0 gives a reply whose
    // list is empty.
    auto list = std::make_shared<pt::SimpleBlockletInfoListProto>();
    auto infos = std::make_shared<std::vector<pt::SimpleBlockletInfoProtoPtr>>();
    for (int i = 0; i < n; ++i) {
        auto info = std::make_shared<pt::SimpleBlockletInfoProto>();
        info->setLocations(S("10.0.0.1:1#11"));
        infos->push_back(info);
    }
    list->setBlocklets(infos);
    pt::NssGetBlockletReplyProto reply;
    reply.setBlockletsData(list->encode());
    return *reply.encode();
}

// Each test gets a fresh fake namespace service with the cache model installed, a connector whose
// only address is that service (the second address is empty), and a header for user alice in
// namespace ns1, which the request checks later read back through getNsName().
class CacheNsCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model.install(nss);
        connector = makeConnector(nss.address(), "");
        header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
    }

    // The call is returned so the test can read its result fields. completes() is checked with
    // EXPECT, so a call that hangs is reported but the remaining checks of the case still run.
    template <typename Call>
    std::shared_ptr<Call> run(std::shared_ptr<Call> call) {
        call->execute();
        EXPECT_TRUE(completes(*call));
        return call;
    }

    FakeNamespaceService nss;
    FakeCacheNamespace model;
    std::shared_ptr<DistCacheConnector> connector;
    CacheRequestHeaderPtr header;
};

TEST_F(CacheNsCallsTest, AskBlockletsRequestAndReplies) {
    // A case gives the window, an optional scripted reply, the error code expected and, on
    // success, the number of records. With the model answering, window 2..5 yields 3 records and
    // 4..4 yields 0 records with code 0. A scripted 1-record reply for window 0..3 fails with
    // 23001. A 0-record reply for the reversed window 3..1 is refused as well.
    struct Case {
        const char* name;
        int start, end;
        std::vector<FakeOutcome> script;  // empty: the model answers
        int32_t code;
        size_t records;
    } cases[] = {
        {"valid window", 2, 5, {}, 0, 3},
        {"empty window", 4, 4, {}, 0, 0},
        {"partial reply", 0, 3, {FakeOutcome::reply(blockletReply(1))}, 23001, 0},
        {"empty reply", 0, 1, {FakeOutcome::reply("")}, 23001, 0},
        {"undecodable reply", 0, 1, {FakeOutcome::reply("not a buffer at all")}, 23001, 0},
        {"reversed window never matches", 3, 1, {FakeOutcome::reply(blockletReply(0))}, 23001, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal is cleared for each case so that received() below holds only this case's
        // request and the size check of 1 means exactly that.
        nss.clearReceived();
        if (!c.script.empty()) nss.script(kNssAskBlocklets, c.script);
        auto call = run(std::make_shared<cacheAskBlockletsCall>(connector, S("blob-7"), c.start,
                                                                c.end, header));
        // Success and failure are all or nothing: on code 0 both blockletInfos and _reply are set,
        // and on 23001 both are cleared and the message is the fixed parse text.
        EXPECT_EQ(call->_errorCode, c.code);
        if (c.code == 0) {
            ASSERT_TRUE(call->blockletInfos);
            EXPECT_EQ(call->blockletInfos->size(), c.records);
            EXPECT_TRUE(call->_reply);
        } else {
            EXPECT_FALSE(call->blockletInfos);
            EXPECT_EQ(*call->_errorMsg, "Failed to parse blocklet reply");
            EXPECT_FALSE(call->_reply);
        }
        // The request is checked in every case, the failing ones included. There is one request
        // per call, so a 23001 reply is not retried, and its call id is 0.
        auto got = nss.received(kNssAskBlocklets);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].callId, 0u);
        // The start and end indices reach the service exactly as given, the reversed window
        // included, so the window is not reordered before sending.
        auto request = pt::NssGetBlockletRequestProto::fromData(S(got[0].body));
        ASSERT_TRUE(request);
        EXPECT_EQ(*request->getInodeId(), "blob-7");
        EXPECT_EQ(request->getStartIndex(), c.start);
        EXPECT_EQ(request->getEndIndex(), c.end);
        ASSERT_TRUE(request->getRequestHeader());
        EXPECT_EQ(*request->getRequestHeader()->getNsName(), "ns1");
    }
}

TEST_F(CacheNsCallsTest, DataOpenProxyNodesAtomicAndMetaSyncReplies) {
    // The model answers proxy queries with these two nodes; the call joins them with ';' (checked
    // below).
    model.setProxyNodes({"10.0.0.1:1", "10.0.0.2:2"});
    // Only fileName is set on the inode, and that is the only field the open request is checked
    // for.
    auto inode = std::make_shared<InodeInfo>();
    inode->fileName = S("/dir/file");

    // Valid replies.
    auto open = run(std::make_shared<cacheDataOpenCall>(connector, inode, header));
    EXPECT_EQ(open->_errorCode, 0);
    ASSERT_TRUE(open->fileInfo);
    ASSERT_TRUE(open->fileInfo->fileId);
    // back() reads the latest request of this method, since the journal is not cleared in this
    // test.
    auto sent = pt::NssDataCacheFileletOpenRequestProto::fromData(
        S(nss.received(kNssDataCacheOpen).back().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getFileName(), "/dir/file");
    EXPECT_TRUE(sent->getStatus());

    auto proxy = run(std::make_shared<cacheProxyNodesCall>(connector, header, S("me:9")));
    EXPECT_EQ(proxy->_errorCode, 0);
    ASSERT_TRUE(proxy->proxyNodes);
    EXPECT_EQ(*proxy->proxyNodes, "10.0.0.1:1;10.0.0.2:2");
    auto proxySent =
        pt::NssProxyNodesRequestProto::fromData(S(nss.received(kNssProxyNodes).back().body));
    ASSERT_TRUE(proxySent);
    EXPECT_EQ(*proxySent->getLocalNode(), "me:9");

    // The atomic call takes a prebuilt request instead of the header, so the test encodes the
    // header into it itself.
    auto step = std::make_shared<pt::NssAtomicCacheRequestProto>();
    step->setRequestHeaderData(header->encode());
    step->setOperation(0);
    step->setPath(S("/dir"));
    auto atomic = run(std::make_shared<cacheAtomicCacheCall>(connector, step));
    EXPECT_EQ(atomic->_errorCode, 0);
    ASSERT_TRUE(atomic->atomicCacheReply);
    EXPECT_TRUE(atomic->atomicCacheReply->getTaskId());

    // The false argument arrives as syncFlag false, and the request's operation is "add".
    auto sync = run(std::make_shared<cacheMetaSyncCall>(connector, S("/dir"), false, header));
    EXPECT_EQ(sync->_errorCode, 0);
    ASSERT_TRUE(sync->syncId);
    auto syncSent =
        pt::NssAsyncMetaSyncRequestProto::fromData(S(nss.received(kNssAsyncMetaSync).back().body));
    ASSERT_TRUE(syncSent);
    EXPECT_EQ(*syncSent->getOperation(), "add");
    EXPECT_EQ(*syncSent->getPath(), "/dir");
    EXPECT_FALSE(syncSent->getSyncFlag());
    // Every request sent by the four calls above carries call id 0.
    for (const auto& r : nss.received()) {
        EXPECT_EQ(r.callId, 0u);
    }

    // Empty and undecodable replies: 23001 where the caller would read the missing message,
    // success without nodes for the proxy nodes.
    for (const std::string& bad : {std::string(), std::string("not a buffer at all")}) {
        SCOPED_TRACE(bad.empty() ? "empty" : "undecodable");
        nss.script(kNssDataCacheOpen, {FakeOutcome::reply(bad)});
        auto o = run(std::make_shared<cacheDataOpenCall>(connector, inode, header));
        EXPECT_EQ(o->_errorCode, 23001);
        EXPECT_FALSE(o->fileInfo);

        nss.script(kNssProxyNodes, {FakeOutcome::reply(bad)});
        auto p = run(std::make_shared<cacheProxyNodesCall>(connector, header, S("me:9")));
        // Unlike the other calls, a bad proxy-nodes reply still ends with code 0, and only the
        // missing proxyNodes shows it.
        EXPECT_EQ(p->_errorCode, 0);
        EXPECT_FALSE(p->proxyNodes);

        nss.script(kNssAtomicCache, {FakeOutcome::reply(bad)});
        auto a = run(std::make_shared<cacheAtomicCacheCall>(connector, step));
        EXPECT_EQ(a->_errorCode, 23001);
        EXPECT_FALSE(a->atomicCacheReply);

        // The script holds two replies because both calls below are expected to consume one each.
        nss.script(kNssAsyncMetaSync, {FakeOutcome::reply(bad), FakeOutcome::reply(bad)});
        auto m = run(std::make_shared<cacheMetaSyncCall>(connector, S("/dir"), true, header));
        EXPECT_EQ(m->_errorCode, 23001);
        EXPECT_FALSE(m->syncId);
        auto q = run(std::make_shared<cacheMetaSyncProgressCall>(connector, S("sync-1"), header));
        EXPECT_EQ(q->_errorCode, 23001);
        EXPECT_FALSE(q->finished);
    }
}

// A call through a connector without a namespace client ends at once with 23005; a failing
// service's code reaches the call after the client's three attempts.
TEST_F(CacheNsCallsTest, UnsentAndFailedCalls) {
    auto bare = std::make_shared<DistCacheConnector>();  // never initialised: no clients
    auto call = std::make_shared<cacheProxyNodesCall>(bare, header, S("me:9"));
    call->execute();
    // The code and message are already set when execute() returns, without waiting on the call.
    EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(call->_errorCode, 23005);
    EXPECT_EQ(*call->_errorMsg, "Failed to get CacheNssRpcClient");

    // The generic call with method 1006 fails the same way through the connector's missing
    // namespace client.
    auto simple = std::make_shared<SimpleCache2NssCall>(bare, S("x"), 1006);
    simple->execute();
    EXPECT_EQ(simple->_errorCode, 23005);

    // The call ends with the service's own code 1009, not a client code. The count of 3 shows that
    // the client retries this code before giving up.
    nss.always(kNssProxyNodes, FakeOutcome::failure(1009, "down"));
    auto failed = run(std::make_shared<cacheProxyNodesCall>(connector, header, S("me:9")));
    EXPECT_EQ(failed->_errorCode, 1009);
    EXPECT_EQ(nss.count(kNssProxyNodes), 3u);
}

}  // namespace cache_ns_calls_test
}  // namespace kestrun::testing::dist
