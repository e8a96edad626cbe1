// The three RPC clients of the distributed cache against the fake namespace service and a fake
// cache node: attempts per code, reply tails, clients without a channel, the context cache and
// the lifetimes of calls.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cache-provider/dist/nss_rpc_client.h"
#include "cache-provider/dist/stream_rpc_client.h"
#include "cache-provider/dist/sts_rpc_client.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "common/rpc_reply_body.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace cache_rpc_clients_test {

constexpr int32_t kAsk = 1005;        // a namespace method
constexpr int32_t kBlacklist = 2012;  // a storage method
constexpr int32_t kDownload = 5;      // transfer data
constexpr int32_t kCloseDl = 6;       // transfer control

NamespaceChannelSetup quickSetup() {
    NamespaceChannelSetup s;
    s.attempts = 1;
    s.pause = std::chrono::milliseconds(1);
    return s;
}

struct NodeRig {
    CacheTestDir dir;
    std::unique_ptr<FakeCacheNode> node;
    NodeRig() {
        FakeCacheNodeOptions o;
        o.dataDir = dir / "node";
        node = std::make_unique<FakeCacheNode>(o);
    }
};

// How often each client sends a failing call: the namespace client three times for codes the
// retry rule takes, once otherwise; the storage and transfer clients always once.
TEST(NssRpcClientTest, AttemptsByCodeAndClient) {
    FakeNamespaceService nss;
    FakeStorageService sts;
    NodeRig rig;
    NssRpcClient nssClient(std::make_shared<std::string>(nss.address()), 10000, quickSetup());
    StsRpcClient stsClient(std::make_shared<std::string>(sts.address()), 10000);
    StreamRpcClient stream(10000);
    auto context = stream.initContext(std::make_shared<std::string>(rig.node->address()));
    ASSERT_TRUE(context);

    struct Case {
        int32_t code;
        size_t nssAttempts;
    } cases[] = {{1008, 3}, {23001, 1}, {27050, 3}, {25002, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        nss.clearReceived();
        sts.clearReceived();
        rig.node->clearReceived();
        nss.always(kAsk, FakeOutcome::failure(c.code, "scripted"));
        sts.always(kBlacklist, FakeOutcome::failure(c.code, "scripted"));
        rig.node->always(kDownload, FakeOutcome::failure(c.code, "scripted"));
        rig.node->always(kCloseDl, FakeOutcome::failure(c.code, "scripted"));

        auto a = std::make_shared<RawCacheCall>(kAsk, "req");
        nssClient.doCall(a);
        ASSERT_TRUE(completes(*a));
        EXPECT_EQ(a->_errorCode, c.code);
        EXPECT_EQ(*a->_errorMsg, "scripted");
        EXPECT_EQ(nss.count(kAsk), c.nssAttempts);

        auto b = std::make_shared<RawCacheCall>(kBlacklist, "req");
        stsClient.doCall(b);
        ASSERT_TRUE(completes(*b));
        EXPECT_EQ(b->_errorCode, c.code);
        EXPECT_EQ(sts.count(kBlacklist), 1u);

        auto d = std::make_shared<RawCacheCall>(kDownload, "", 77);
        stream.download(d, std::make_shared<std::string>("req"), context);
        ASSERT_TRUE(completes(*d));
        EXPECT_EQ(d->_errorCode, c.code);
        auto e = std::make_shared<RawCacheCall>(kCloseDl, "", 77);
        stream.closeDownload(e, context);
        ASSERT_TRUE(completes(*e));
        EXPECT_EQ(e->_errorCode, c.code);
        EXPECT_EQ(rig.node->count(kDownload), 1u);
        EXPECT_EQ(rig.node->count(kCloseDl), 1u);
    }
}

// Reply tails: exactly the 10-byte tail is no compressed reply; a valid frame before it is
// decompressed; a broken one fails with -1; data replies reach the call as they came.
TEST(StsRpcClientTest, ReplyTailTable) {
    FakeStorageService sts;
    NodeRig rig;
    StsRpcClient stsClient(std::make_shared<std::string>(sts.address()), 10000);
    StreamRpcClient stream(10000);
    auto context = stream.initContext(std::make_shared<std::string>(rig.node->address()));
    const std::string payload(3000, 'p');
    struct Case {
        const char* name;
        FakeOutcome outcome;
        int32_t code;
        bool hasReply;
        std::string reply;
    } cases[] = {
        {"exactly the tail", FakeOutcome::reply(RPC_COMPRESS_MAGIC_TAIL), 0, true,
         RPC_COMPRESS_MAGIC_TAIL},
        {"valid frame", FakeOutcome::reply(payload, true), 0, true, payload},
        {"broken frame", FakeOutcome::reply("garbage!" + RPC_COMPRESS_MAGIC_TAIL), -1, false, ""},
        {"empty", FakeOutcome::reply(""), 0, false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sts.script(kBlacklist, {c.outcome});
        auto call = std::make_shared<RawCacheCall>(kBlacklist, "");
        stsClient.doCall(call);
        ASSERT_TRUE(completes(*call));
        EXPECT_EQ(call->_errorCode, c.code);
        if (c.code == -1) {
            EXPECT_EQ(*call->_errorMsg, RPC_DECOMPRESS_ERROR_TEXT);
        }
        EXPECT_EQ(call->_reply != nullptr, c.hasReply);
        if (c.hasReply) {
            EXPECT_EQ(*call->_reply, c.reply);
        }

        // The same outcome as a download reply: untouched, tail and all.
        rig.node->script(kDownload, {c.outcome});
        auto d = std::make_shared<RawCacheCall>(kDownload, "", 5);
        stream.download(d, std::make_shared<std::string>("x"), context);
        ASSERT_TRUE(completes(*d));
        EXPECT_EQ(d->_errorCode, 0);
        EXPECT_EQ(d->blockletReplies, 1);
        if (!c.outcome.compress) {
            EXPECT_EQ(d->blockletData, c.outcome.body);
        } else {
            EXPECT_GT(d->blockletData.size(), RPC_COMPRESS_MAGIC_TAIL.size());
            EXPECT_EQ(d->blockletData.substr(d->blockletData.size() - 10),
                      RPC_COMPRESS_MAGIC_TAIL);
        }
    }
}

// Clients without a channel complete at once, on the caller's thread, with 23005 and their text;
// the stream client refuses to send on an empty context.
TEST(NssRpcClientTest, NoStubCompletesSynchronously) {
    NssRpcClient nssClient(std::make_shared<std::string>("not an address"), 1000, quickSetup());
    StsRpcClient stsClient(std::make_shared<std::string>("not an address"), 1000);
    EXPECT_FALSE(nssClient.hasStub());
    EXPECT_FALSE(stsClient.hasStub());
    auto a = std::make_shared<RawCacheCall>(kAsk, "req");
    nssClient.doCall(a);
    EXPECT_FALSE(a->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(a->_errorCode, 23005);
    EXPECT_EQ(*a->_errorMsg, "Failed to get CacheNssRpcClient");
    auto b = std::make_shared<RawCacheCall>(kBlacklist, "req");
    stsClient.doCall(b);
    EXPECT_FALSE(b->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(b->_errorCode, 23005);
    EXPECT_EQ(*b->_errorMsg, "Failed to get CacheStsVUredaz");

    StreamRpcClient stream(1000);
    auto none = stream.initContext(std::make_shared<std::string>("not an address"));
    EXPECT_FALSE(none);
    EXPECT_EQ(stream.cachedContexts(), 0u);
    auto c = std::make_shared<RawCacheCall>(kDownload, "");
    try {
        stream.download(c, std::make_shared<std::string>("x"), none);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize channel");
    }
    EXPECT_THROW(stream.closeDownload(c, none), std::runtime_error);
    EXPECT_THROW(stream.transmit(c, rpc::IOBuf(), none), std::runtime_error);
}

// An address that cannot be set up is logged and skipped; the others serve the client, with
// blanks around the commas dropped.
TEST(NssRpcClientTest, AnUnusableAddressIsSkipped) {
    FakeNamespaceService nss;
    nss.always(kAsk, FakeOutcome::reply("ok"));
    NssRpcClient client(std::make_shared<std::string>("not an address , " + nss.address()), 10000,
                        quickSetup());
    ASSERT_TRUE(client.hasStub());
    for (int i = 0; i < 3; ++i) {
        auto call = std::make_shared<RawCacheCall>(kAsk, "req");
        client.doCall(call);
        ASSERT_TRUE(completes(*call));
        EXPECT_EQ(call->_errorCode, 0);
    }
    EXPECT_EQ(nss.count(kAsk), 3u);
}

// One context per address, the 100 most recent; an evicted context that a call still holds
// keeps working, and a failed set-up is not cached.
TEST(StreamRpcClientTest, ContextCacheAt100) {
    NodeRig rig;
    StreamRpcClient stream(10000);
    const auto nodeAddress = std::make_shared<std::string>(rig.node->address());
    auto held = stream.initContext(nodeAddress);
    ASSERT_TRUE(held);
    EXPECT_EQ(stream.initContext(nodeAddress), held);
    for (int i = 0; i < 100; ++i) {
        auto ctx = stream.initContext(
            std::make_shared<std::string>("127.0.0.1:" + std::to_string(20000 + i)));
        ASSERT_TRUE(ctx);
    }
    EXPECT_EQ(stream.cachedContexts(), 100u);
    // The node's context was the least recent: evicted, a new one is made on the next use.
    auto again = stream.initContext(nodeAddress);
    EXPECT_NE(again, held);
    EXPECT_FALSE(stream.initContext(std::make_shared<std::string>("bad address")));
    EXPECT_EQ(stream.cachedContexts(), 100u);

    rig.node->script(kDownload, {FakeOutcome::reply("bytes")});
    auto call = std::make_shared<RawCacheCall>(kDownload, "", 9);
    stream.download(call, std::make_shared<std::string>("x"), held);
    ASSERT_TRUE(completes(*call));
    EXPECT_EQ(call->blockletData, "bytes");
    auto got = rig.node->received(kDownload);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].callId, 9u);
    EXPECT_EQ(got[0].body, "x");
}

// A reply that comes after the caller stopped waiting and dropped the call fills the call the
// RPC still holds; nothing is touched after it is freed.
TEST(NssRpcClientTest, LateReplyAfterTheCallerLeft) {
    FakeNamespaceService nss;
    NssRpcClient client(std::make_shared<std::string>(nss.address()), 10000, quickSetup());
    FakeOutcome late = FakeOutcome::reply("late");
    late.delayMs = scaledMs(200);
    nss.script(kAsk, {late});
    std::weak_ptr<RawCacheCall> weak;
    {
        auto call = std::make_shared<RawCacheCall>(kAsk, "req");
        weak = call;
        client.doCall(call);
        EXPECT_TRUE(call->_waiter.wait_for(std::chrono::milliseconds(1)));
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * timeScale());
    while (!weak.expired() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(nss.count(kAsk), 1u);
}

// Many threads share one client; each call completes once with its own reply.
TEST(NssRpcClientTest, ConcurrentCalls) {
    FakeNamespaceService nss;
    nss.always(kAsk, FakeOutcome::reply("ok"));
    NssRpcClient client(std::make_shared<std::string>(nss.address() + "," + nss.address()),
                        10000, quickSetup());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto call = std::make_shared<RawCacheCall>(kAsk, "req");
                client.doCall(call);
                if (completes(*call) && call->_errorCode == 0 && call->_reply &&
                    *call->_reply == "ok") {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 100);
    EXPECT_EQ(nss.count(kAsk), 100u);
}

}  // namespace cache_rpc_clients_test
}  // namespace kestrun::testing::dist
