// The transfer-service download calls against a fake cache node: pre-read hits and misses,
// short replies, closes, random reads and slicelets, with what the node's journal saw.

#include "cache-provider/dist/call/transfer_download_calls.h"

#include <gtest/gtest.h>

#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_get_slicelet_request_proto.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace kestrun::testing::dist {
namespace transfer_calls_test {

namespace pt = kestrun::protocol::type;

StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

class TransferCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeCacheNodeOptions o;
        o.dataDir = dir / "node";
        node = std::make_unique<FakeCacheNode>(o);
        ASSERT_TRUE(node->seedBlocklets({{"b-0", data}, {"b-1", pattern(2000, 5)}}));
        connector = makeConnector("", "");
        auto header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        context = std::make_shared<ReadCacheContext>(nullptr, 0, header, false, 0, nullptr);
        waits.reply = std::chrono::milliseconds(scaledMs(3000));
        waits.close = std::chrono::milliseconds(scaledMs(3000));
    }

    StringPtr location() const { return S(node->address() + "#11"); }

    CacheTestDir dir;
    std::unique_ptr<FakeCacheNode> node;
    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<ReadCacheContext> context;
    TransferWaits waits;
    const std::string data = pattern(5000, 1);
};

TEST_F(TransferCallsTest, DownloadStreamTable) {
    struct Step {
        const char* what;
        bool preRead;  // else getBuffer
        int index;
        int64_t offset, length;
        std::vector<FakeOutcome> script;
        int rc;  // of getBuffer
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t downloads;  // requests the node saw (method 5)
    } cases[] = {
        {"pre-read hit sends nothing new",
         {{"pre", true, 0, 100, 500, {}, 0}, {"get", false, 0, 100, 500, {}, 0}}, 1},
        {"miss waits for the pre-read, then reads the asked range",
         {{"pre", true, 1, 0, 100, {}, 0}, {"get", false, 0, 0, 300, {}, 0}}, 2},
        {"no recorded download reads once", {{"get", false, 0, 4000, 1000, {}, 0}}, 1},
        {"a short pre-read is fetched again",
         {{"pre", true, 0, 0, 10, {}, 0}, {"get", false, 0, 0, 400, {}, 0}}, 2},
        {"a short download fails",
         {{"get", false, 0, 0, 400, {FakeOutcome::reply("tiny")}, -1}}, 1},
        {"a failed download fails", {{"get", false, 0, 0, 400, {FakeOutcome::failure(25002)}, -1}},
         1},
        {"a range past the end fails", {{"get", false, 0, 4900, 200, {}, -1}}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        node->clearReceived();
        auto call = std::make_shared<ClientDownloadCall>(connector, location(), context, waits);
        EXPECT_NE(call->getRequestId(), 0u);
        for (auto& s : c.steps) {
            SCOPED_TRACE(s.what);
            if (!s.script.empty()) node->script(5, s.script);
            const std::string id = "b-" + std::to_string(s.index);
            if (s.preRead) {
                call->preRead(s.index, S(id), s.offset, s.length);
                continue;
            }
            std::string out(static_cast<size_t>(s.length) + 8, '#');
            EXPECT_EQ(call->getBuffer(s.index, S(id), s.offset, s.length, out.data()), s.rc);
            // Never a byte past the asked length.
            EXPECT_EQ(out.substr(static_cast<size_t>(s.length)), "########");
            if (s.rc == 0 && s.index == 0) {
                EXPECT_EQ(out.substr(0, static_cast<size_t>(s.length)),
                          data.substr(static_cast<size_t>(s.offset),
                                      static_cast<size_t>(s.length)));
            }
        }
        call->close();
        auto journal = node->journal();
        size_t downloads = 0;
        bool closed = false;
        for (const auto& j : journal) {
            EXPECT_EQ(j.callId, call->getRequestId());  // one id for the whole stream
            if (j.method == 5) {
                ++downloads;
                EXPECT_TRUE(j.decoded);
                EXPECT_EQ(j.nsName, "ns1");
            }
            if (j.method == 6) closed = true;
        }
        EXPECT_EQ(downloads, c.downloads);
        EXPECT_TRUE(closed);
        auto closes = node->received(6);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_TRUE(closes[0].body.empty());
    }
}

TEST_F(TransferCallsTest, RandomDownloadsAndSlicelets) {
    auto ok = std::make_shared<ClientRandomDownloadCall>(connector, context, S("b-1"), 10, 90,
                                                         location(), true, waits);
    std::string out(90, '\0');
    EXPECT_EQ(ok->getBuffer(out.data()), 0);
    EXPECT_EQ(out, pattern(2000, 5).substr(10, 90));
    auto got = node->journal();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, 7);
    EXPECT_EQ(got[0].offset, 10);
    EXPECT_EQ(got[0].length, 90);
    EXPECT_EQ(got[0].callId, ok->getRequestId());

    auto missing = std::make_shared<ClientRandomDownloadCall>(connector, context, S("zz-0"), 0, 10,
                                                              location(), false, waits);
    EXPECT_EQ(missing->getBuffer(out.data()), -1);
    node->script(7, {FakeOutcome::reply("abc")});
    auto shortRead = std::make_shared<ClientRandomDownloadCall>(connector, context, S("b-1"), 0,
                                                                10, location(), false, waits);
    EXPECT_EQ(shortRead->getBuffer(out.data()), -1);
    auto noNode = std::make_shared<ClientRandomDownloadCall>(connector, context, S("b-1"), 0, 10,
                                                             S("not an address#11"), false, waits);
    EXPECT_EQ(noNode->getBuffer(out.data()), -1);

    // A slicelet: the caller's request, the node's bytes in the call's reply buffer.
    node->seedSlicelet("qor://b/small", "etag1", "slicelet bytes");
    pt::StsGetSliceletRequestProto request;
    request.setPath(S("qor://b/small"));
    request.setEtag(S("etag1"));
    request.setOffset(9);
    request.setLength(5);
    auto slicelet = std::make_shared<clGetSliceletCall>(connector);
    auto ctx = connector->getStreamClient()->initContext(S(node->address()));
    connector->getStreamClient()->getSlicelet(slicelet, request.encode(), ctx);
    ASSERT_TRUE(completes(*slicelet));
    EXPECT_EQ(slicelet->_errorCode, 0);
    EXPECT_EQ(slicelet->reply.to_string(), "bytes");
}

// A reply that comes after the reader gave up fills the call the RPC still holds.
TEST_F(TransferCallsTest, LateReplyAfterTheReaderLeft) {
    FakeOutcome late = FakeOutcome::reply(data.substr(0, 100));
    late.delayMs = scaledMs(300);
    node->script(5, {late});
    TransferWaits quick = waits;
    quick.reply = std::chrono::milliseconds(1);
    std::weak_ptr<ClientDownloadCall> weak;
    {
        auto call = std::make_shared<ClientDownloadCall>(connector, location(), context, quick);
        weak = call;
        std::string out(100, '\0');
        EXPECT_EQ(call->getBuffer(0, S("b-0"), 0, 100, out.data()), -1);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * timeScale());
    while (!weak.expired() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace transfer_calls_test
}  // namespace kestrun::testing::dist
