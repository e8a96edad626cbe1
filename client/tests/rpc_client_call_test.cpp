// The call frame against the fake services: calls that cannot be sent, the retry rule of both
// clients, reply bodies (compressed, empty, corrupt) and replies that come after the caller gave
// up waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/libclient_options.h"
#include "client/tests/call_test_support.h"
#include "common/generated/clt_connect_reply_proto.h"
#include "common/generated/clt_heartbeat_reply_proto.h"
#include "common/generated/clt_heartbeat_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/message_support.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/sts_connect_reply_proto.h"
#include "common/generated/sts_heartbeat_reply_proto.h"
#include "common/generated/sts_heartbeat_request_proto.h"
#include "common/rpc_reply_body.h"
#include "common/tests/capture_sink.h"
#include "common/tests/time_scale.h"
#include "rpc/server.h"
#include "rpc/settings.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing {
namespace {

namespace pt = kestrun::protocol::type;

// An address on which nothing listens.
std::string closedAddress() {
    rpc::Server server;
    // Port 0 lets the system pick a free port; once the server stops and joins, the recorded port
    // has no listener.
    server.Start("127.0.0.1:0", nullptr);
    std::string address = "127.0.0.1:" + std::to_string(server.listen_address().port);
    server.Stop(0);
    server.Join();
    return address;
}

TEST(CallNotSentTest, EachMissingPieceCompletesAtOnceWith23005) {
    TestRuntime rt;
    const std::string closed = closedAddress();
    // Clients built on an address that does not parse have no stub.
    auto noStub = rt.connector("not an address", "not an address");
    auto noClients = rt.connector("", "");
    struct Case {
        const char* name;
        std::shared_ptr<NamespaceConnector> connector;
        bool toStorage;
        const char* text;
    } cases[] = {
        {"no connector, namespace", nullptr, false, "Namespace Connector is not initialized."},
        {"no connector, storage", nullptr, true, "Namespace Connector is not initialized."},
        {"no namespace client", noClients, false,
         "Namespace RPC client is not initialized for this namespace"},
        {"no storage client", noClients, true,
         "Storage RPC client is not initialized for this namespace"},
        {"namespace client without stub", noStub, false, "Failed to get NamespaceVUredaz"},
        {"storage client without stub", noStub, true, "Failed to get StorageVUredaz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // toStorage picks the storage client over the namespace client, so each missing piece is
        // tried on both sides.
        auto call = std::make_shared<GenericCall>(rt.main, c.connector, kNssConnect,
                                                  connectRequestBody(), c.toStorage);
        call->execute();
        // Completed on this thread before execute returned: the wait returns at once.
        EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
        // All six paths end with the same code 23005 and differ only in the message.
        EXPECT_EQ(call->_clientRequest->_errorCode, 23005);
        ASSERT_TRUE(call->_clientRequest->_errorMsg);
        EXPECT_EQ(*call->_clientRequest->_errorMsg, c.text);
    }
}

TEST(CallNotSentTest, AnUndefinedMethodIsRefusedWithoutSending) {
    TestRuntime rt;
    FakeNamespaceService nss;
    FakeStorageService sts;
    auto connector = rt.connector(nss.address(), sts.address());
    for (bool toStorage : {false, true}) {
        // 9999 is not a method either service defines; the call fails with 23005 before anything
        // is sent, on both sides.
        auto call = std::make_shared<GenericCall>(rt.main, connector, 9999, connectRequestBody(),
                                                  toStorage);
        call->execute();
        EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
        EXPECT_EQ(call->_clientRequest->_errorCode, 23005);
    }
    // Empty received lists confirm nothing reached either fake service.
    EXPECT_TRUE(nss.received().empty());
    EXPECT_TRUE(sts.received().empty());
}

TEST(CallNotSentTest, OverriddenProcessErrorReceivesTheFailure) {
    struct Overriding : GenericCall {
        using GenericCall::GenericCall;
        // The failure passes through the virtual processError, so this override sees the code;
        // calling the base keeps the normal completion of the request.
        void processError(int32_t code, StringPtr message) override {
            seen = code;
            GenericCall::processError(code, message);
        }
        int32_t seen = 0;
    };
    TestRuntime rt;
    // A null connector makes the call fail at once with 23005, as in the first test.
    auto call = std::make_shared<Overriding>(rt.main, nullptr, kNssConnect, connectRequestBody());
    call->execute();
    EXPECT_EQ(call->seen, 23005);
}

TEST(CallNotSentTest, ACallNotOwnedBySharedPointerIsNotSent) {
    TestRuntime rt;
    FakeNamespaceService nss;
    auto connector = rt.connector(nss.address(), "");
    GenericCall call(rt.main, connector, kNssConnect, connectRequestBody());
    // execute needs the call to be owned by a shared_ptr; on a stack object it throws
    // std::bad_weak_ptr, and the empty received list shows nothing was sent.
    EXPECT_THROW(call.execute(), std::bad_weak_ptr);
    EXPECT_EQ(nss.received().size(), 0u);
}

TEST(RetryRuleTest, AttemptsByCodeAndService) {
    struct Case {
        int32_t code;
        int nsAttempts;
    } cases[] = {
        {3999, 8}, {4000, 1}, {26999, 1}, {27000, 8}, {27099, 8}, {27100, 1}, {23001, 1},
    };
    TestRuntime rt;
    FakeNamespaceService nss;
    FakeStorageService sts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh RecordingScheduler and connector per case keeps the pauses of one case out of
        // the next.
        auto scheduler = std::make_shared<RecordingScheduler>();
        auto connector = rt.connector(nss.address(), sts.address(), scheduler);
        nss.clearReceived();
        sts.clearReceived();
        // Both services fail every attempt with the case's code, so the attempt count shows the
        // retry rule alone.
        nss.always(kNssConnect, FakeOutcome::failure(c.code, "scripted"));
        sts.always(kStsConnect, FakeOutcome::failure(c.code, "scripted"));

        auto nsCall =
            std::make_shared<GenericCall>(rt.main, connector, kNssConnect, connectRequestBody());
        nsCall->execute();
        ASSERT_TRUE(completes(nsCall));
        EXPECT_EQ(nsCall->_clientRequest->_errorCode, c.code);
        EXPECT_EQ(*nsCall->_clientRequest->_errorMsg, "scripted");
        auto got = nss.received(kNssConnect);
        EXPECT_EQ(static_cast<int>(got.size()), c.nsAttempts);
        // Every attempt carries the call's id, so the service can recognise a retry.
        for (const auto& r : got) {
            EXPECT_TRUE(r.hasCallId);
            EXPECT_EQ(r.callId, nsCall->getRequestId());
        }

        auto stsCall = std::make_shared<GenericCall>(rt.main, connector, kStsConnect,
                                                     connectRequestBody(), true);
        stsCall->execute();
        ASSERT_TRUE(completes(stsCall));
        EXPECT_EQ(stsCall->_clientRequest->_errorCode, c.code);
        // The storage client makes one attempt for every code in the table, even those the
        // namespace client retries.
        EXPECT_EQ(sts.count(kStsConnect), 1u);
    }
}

TEST(RetryRuleTest, PausesGrowFromTheFourthAttemptAndDoNotHoldTheCaller) {
    TestRuntime rt;
    FakeNamespaceService nss;
    auto scheduler = std::make_shared<RecordingScheduler>();
    auto connector = rt.connector(nss.address(), "", scheduler);
    nss.always(kNssConnect, FakeOutcome::failure(27000, "busy"));
    ScopedCaptureLogger capture("%v");

    auto call =
        std::make_shared<GenericCall>(rt.main, connector, kNssConnect, connectRequestBody());
    // With every attempt failing with 27000, the call runs all 8 attempts before it completes.
    call->execute();
    ASSERT_TRUE(completes(call));
    EXPECT_EQ(nss.count(kNssConnect), 8u);

    // Pauses before attempts 4..8 follow calculateSleepTime(3..7): 0.5 to 1.5 times 1000 << n.
    auto backoffs = scheduler->recordedBackoffs();
    ASSERT_EQ(backoffs.size(), 5u);
    // Worked bounds: before attempt 4, n is 3, so 1000 << 3 is 8000 and the pause lies between
    // 4000 and 12000; before attempt 8, n is 7, giving 64000 to 192000.
    for (size_t i = 0; i < backoffs.size(); ++i) {
        const int n = static_cast<int>(i) + 3;
        EXPECT_EQ(backoffs[i].first, n);
        EXPECT_GE(backoffs[i].second, (1000ull << n) / 2);
        EXPECT_LE(backoffs[i].second, (1000ull << n) * 3 / 2);
    }
    // Five delays were handed to the scheduler, one for each recorded backoff.
    EXPECT_EQ(scheduler->recordedDelays().size(), 5u);

    // One retry line per failed attempt but the last: attempts 1 and 2 retry without a pause.
    std::vector<std::string> retries;
    for (const auto& line : capture.lines()) {
        // rfind from position 0 can only match at the start, so this keeps lines that begin with
        // the retry prefix.
        if (line.rfind("cntl error code=27000, text=busy, 127.0.0.1:", 0) == 0) {
            retries.push_back(line);
        }
    }
    // Eight failed attempts give seven retry lines, since the last failure completes the call
    // instead.
    ASSERT_EQ(retries.size(), 7u);
    EXPECT_NE(retries[0].find(", attempt count 1, sleep 0ms and retry."), std::string::npos);
    EXPECT_NE(retries[1].find(", attempt count 2, sleep 0ms and retry."), std::string::npos);
    EXPECT_NE(retries[2].find(", attempt count 3, sleep "), std::string::npos);
    // Attempt 3 is the first whose retry line names a non-zero pause.
    EXPECT_EQ(retries[2].find("sleep 0ms"), std::string::npos);
}

TEST(RetryRuleTest, TheDefaultSchedulerWaitsOnATimerNotOnTheCaller) {
    auto scheduler = RetryScheduler::defaultScheduler();
    std::promise<std::thread::id> ran;
    const auto start = std::chrono::steady_clock::now();
    scheduler->schedule(800, [&ran] { ran.set_value(std::this_thread::get_id()); });
    // A return in under 400 ms shows schedule did not sleep on the caller for the 800 ms delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    // The task ran no earlier than the delay and on a thread other than the test thread.
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(RetryRuleTest, ARefusedConnectionIsTriedEightTimes) {
    TestRuntime rt;
    auto scheduler = std::make_shared<RecordingScheduler>();
    // Nothing listens on the address, so each attempt fails in the RPC layer with a code in the
    // retried range up to 3999.
    auto connector = rt.connector(closedAddress(), "", scheduler);
    auto call =
        std::make_shared<GenericCall>(rt.main, connector, kNssConnect, connectRequestBody());
    call->execute();
    ASSERT_TRUE(completes(call));
    const int32_t code = call->_clientRequest->_errorCode;
    EXPECT_NE(code, 0);
    EXPECT_LE(code, 3999);
    // Five backoffs mean the call went through all 8 attempts.
    EXPECT_EQ(scheduler->recordedBackoffs().size(), 5u);
}

// A body equal to RPC_COMPRESS_MAGIC_TAIL alone is passed through as data, a body ending in it
// after a frame that does not decompress fails with -1 and no data, and an empty body succeeds
// with null data.
TEST(ReplyBodyTest, CompressedEmptyAndCorruptReplies) {
    // The "compressed" case sends this 5000-byte payload with the flag set, and the client must
    // hand back the same bytes.
    const std::string payload(5000, 'p');
    struct Case {
        const char* name;
        FakeOutcome outcome;
        int32_t code;
        bool hasData;
        std::string data;
    } cases[] = {
        {"plain", FakeOutcome::reply("hello"), 0, true, "hello"},
        {"compressed", FakeOutcome::reply(payload, true), 0, true, payload},
        {"only the tail is no compressed reply", FakeOutcome::reply(RPC_COMPRESS_MAGIC_TAIL), 0,
         true, RPC_COMPRESS_MAGIC_TAIL},
        {"corrupt frame before the tail", FakeOutcome::reply("garbage!" + RPC_COMPRESS_MAGIC_TAIL),
         -1, false, ""},
        {"empty", FakeOutcome::reply(""), 0, false, ""},
    };
    TestRuntime rt;
    FakeNamespaceService nss;
    auto connector = rt.connector(nss.address(), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // script gives this case's single outcome to the next heartbeat.
        nss.script(kNssHeartbeat, {c.outcome});
        auto call =
            std::make_shared<GenericCall>(rt.main, connector, kNssHeartbeat, connectRequestBody());
        call->execute();
        ASSERT_TRUE(completes(call));
        const auto& request = call->_clientRequest;
        EXPECT_EQ(request->_errorCode, c.code);
        // -1 is the only failing case here, and it carries the decompression message.
        if (c.code == -1) {
            EXPECT_EQ(*request->_errorMsg, "Failed to decompress rpc attachment data.");
        }
        EXPECT_EQ(request->_data != nullptr, c.hasData);
        if (c.hasData) {
            EXPECT_EQ(*request->_data, c.data);
        }
        // A corrupt body is an error and not retried.
        EXPECT_EQ(nss.count(kNssHeartbeat), 1u);
        // Clearing after each case keeps the count at one per case.
        nss.clearReceived();
    }
}

TEST(LateReplyTest, AReplyAfterTheCallerStoppedWaitingCompletesAndFreesTheCall) {
    // A request that also tells the test when its result was stored.
    struct SignallingRequest : SimpleRequest {
        // Signals only after the base class has stored the data, so a ready future means _data is
        // set.
        void handleDataResult(const StringPtr& data) override {
            SimpleRequest::handleDataResult(data);
            stored.set_value();
        }
        std::promise<void> stored;
    };
    TestRuntime rt;
    FakeNamespaceService nss;
    auto connector = rt.connector(nss.address(), "");
    FakeOutcome slow = FakeOutcome::reply("late");
    slow.delayMs = 300;
    nss.script(kNssHeartbeat, {slow});

    auto call =
        std::make_shared<GenericCall>(rt.main, connector, kNssHeartbeat, connectRequestBody());
    auto request = std::make_shared<SignallingRequest>();
    request->_request = connectRequestBody();
    auto stored = request->stored.get_future();
    call->setClientRequest(request);
    // The weak pointer watches the call without keeping it alive, to see when it is freed.
    std::weak_ptr<ClientCallBase> weak = call;
    call->execute();
    // The caller gives up: the wait times out, and the caller does not read the request.
    EXPECT_TRUE(call->_waiter.wait_for(std::chrono::milliseconds(50)));
    // Dropping the test's shared_ptr leaves only the references held by the RPC in flight.
    call.reset();
    // The RPC kept the call alive: the reply is stored, then the call is let go.
    ASSERT_EQ(stored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(request->_data);
    EXPECT_EQ(*request->_data, "late");
    EXPECT_EQ(request->_errorCode, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the call is freed, bounded at 10 s so a call that is never freed fails the check
    // instead of hanging.
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(weak.expired());
}

TEST(LateReplyTest, AConnectTheServiceNeverAnswersEndsWithTheRpcTimeOut) {
    // The timer waits for a connect until it completes; the RPC time-out is what bounds that.
    TestRuntime rt;
    // The service holds each reply for scaledMs(600) against a time-out of scaledMs(100); the call
    // is expected to end with 1008 after all 8 attempts, with no data.
    rt.main->getLibclientOptions()->set(&LibclientSettings::rpcTimeoutMs, scaledMs(100));
    FakeNamespaceService nss;
    FakeOutcome silent = FakeOutcome::reply("too late");
    silent.delayMs = scaledMs(600);
    nss.always(kNssConnect, silent);
    auto connector = rt.connector(nss.address(), "", std::make_shared<RecordingScheduler>());
    auto call =
        std::make_shared<GenericCall>(rt.main, connector, kNssConnect, connectRequestBody());
    call->execute();
    ASSERT_TRUE(completes(call));
    EXPECT_EQ(call->_clientRequest->_errorCode, 1008);  // the RPC layer's time-out, retried
    EXPECT_EQ(call->_clientRequest->_data, nullptr);
    EXPECT_EQ(nss.count(kNssConnect), 8u);
}

TEST(FakeServiceTest, ConnectAndHeartbeatAnswerWithTheConfiguredView) {
    TestRuntime rt;
    FakeNamespaceService nss;
    FakeStorageService sts;
    FakeClusterView view;
    // makeConfiguration builds version 7 with one namespace; the connect reply must carry it, with
    // the storage node list in order.
    view.configuration = FakeNamespaceService::makeConfiguration(7, {{"ns1", "qor://bucket/"}});
    view.storageNodes = {"10.0.0.1:9000", "10.0.0.2:9000"};
    view.startTime = 1234;
    view.clientId = 42;
    // The same view is given to both fakes, so each reply reflects the same configuration, nodes,
    // start time and client id.
    nss.setView(view);
    sts.setView(view);
    auto connector = rt.connector(nss.address(), sts.address());

    auto connect =
        std::make_shared<GenericCall>(rt.main, connector, kNssConnect, connectRequestBody());
    connect->execute();
    ASSERT_TRUE(completes(connect));
    ASSERT_EQ(connect->_clientRequest->_errorCode, 0);
    auto reply = pt::CltConnectReplyProto::fromData(connect->_clientRequest->_data);
    ASSERT_TRUE(reply);
    auto config = reply->getConfiguration();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->getVersion(), 7);
    ASSERT_EQ(config->getNamespaces()->size(), 1u);
    EXPECT_EQ(*config->getNamespaces()->at(0)->getName(), "ns1");
    // Storage nodes keep their order: index 1 is the second address set in the view.
    ASSERT_EQ(reply->getStorageNodes()->size(), 2u);
    EXPECT_EQ(*reply->getStorageNodes()->at(1), "10.0.0.2:9000");

    auto stsConnect =
        std::make_shared<GenericCall>(rt.main, connector, kStsConnect, connectRequestBody(), true);
    stsConnect->execute();
    ASSERT_TRUE(completes(stsConnect));
    ASSERT_EQ(stsConnect->_clientRequest->_errorCode, 0);
    auto stsReply = pt::StsConnectReplyProto::fromData(stsConnect->_clientRequest->_data);
    ASSERT_TRUE(stsReply);
    // The storage connect reply carries the client id and start time of the view.
    EXPECT_EQ(stsReply->getClientId(), 42);
    EXPECT_EQ(stsReply->getStartTime(), 1234);

    // What crossed the wire: the request bytes as built, with the call's id.
    auto got = nss.received(kNssConnect);
    ASSERT_EQ(got.size(), 1u);
    // The received body equals connectRequestBody byte for byte, and the id matches getRequestId.
    EXPECT_EQ(got[0].body, *connectRequestBody());
    EXPECT_EQ(got[0].callId, connect->getRequestId());
}

TEST(FakeServiceTest, HeartbeatsAnswerWithTheConfiguredView) {
    TestRuntime rt;
    FakeNamespaceService nss;
    FakeStorageService sts;
    FakeClusterView view;
    view.configuration = FakeNamespaceService::makeConfiguration(3, {{"a", "qor://a/"}});
    view.storageNodes = {"10.0.0.9:9000"};
    view.startTime = 777;
    nss.setView(view);
    sts.setView(view);
    auto connector = rt.connector(nss.address(), sts.address());
    // superUserHeaderData supplies the request header that both heartbeats carry.
    const StringPtr header = ClientCallBase::superUserHeaderData();

    auto nsBeat = std::make_shared<pt::CltHeartbeatRequestProto>();
    nsBeat->setRequestHeaderData(header);
    nsBeat->setMetrics(S("{}"));
    auto nsCall =
        std::make_shared<GenericCall>(rt.main, connector, kNssHeartbeat, nsBeat->encode());
    nsCall->execute();
    ASSERT_TRUE(completes(nsCall));
    auto nsReply = pt::CltHeartbeatReplyProto::fromData(nsCall->_clientRequest->_data);
    ASSERT_TRUE(nsReply);
    ASSERT_TRUE(nsReply->getConfiguration());
    EXPECT_EQ(nsReply->getConfiguration()->getVersion(), 3);
    EXPECT_EQ(*nsReply->getStorageNodes()->at(0), "10.0.0.9:9000");

    auto stsBeat = std::make_shared<pt::StsHeartbeatRequestProto>();
    stsBeat->setRequestHeaderData(header);
    // The storage call here uses method 1002 with the encoded heartbeat request; the fake records
    // it under that number.
    auto stsCall = std::make_shared<GenericCall>(rt.main, connector, 1002, stsBeat->encode(), true);
    stsCall->execute();
    ASSERT_TRUE(completes(stsCall));
    auto stsReply = pt::StsHeartbeatReplyProto::fromData(stsCall->_clientRequest->_data);
    ASSERT_TRUE(stsReply);
    EXPECT_EQ(stsReply->getStartTime(), 777);
    ASSERT_TRUE(stsReply->getConfiguration());
    EXPECT_EQ(*stsReply->getConfiguration()->getNamespaces()->at(0)->getName(), "a");
    // What the fake recorded under 1002 equals the encoded request.
    EXPECT_EQ(sts.received(1002).at(0).body, *stsBeat->encode());
}

TEST(ChannelSetupTest, AnAddressThatNeverInitialisesLeavesTheClientWithoutStub) {
    TestRuntime rt;
    ScopedCaptureLogger capture("%v");
    NamespaceChannelSetup setup;
    // Three attempts with a 20 ms pause between them take at least 40 ms, two pauses, which the
    // elapsed-time check below requires.
    setup.attempts = 3;
    setup.pause = std::chrono::milliseconds(20);
    const auto start = std::chrono::steady_clock::now();
    NamespaceRpcClient client(rt.main, S("not an address"), setup);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    // Without a stub, calls made through this client fail like those on the noStub connector in
    // the first test.
    EXPECT_FALSE(client.hasStub());
    size_t fatal = 0;
    for (const auto& line : capture.lines()) {
        // Adding a bool counts exact matches; the failure must be logged once, not once per
        // attempt.
        fatal += line == "Fail to init sub channel: not an address, is the configuration correct?";
    }
    EXPECT_EQ(fatal, 1u);
}

// The RPC settings of the options reach the clients: the call time-out, and the body size as
// the limit of the RPC layer and of message decoding.
TEST(ChannelSetupTest, OptionsDriveTheClients) {
    struct EnvSet {
        // Saves the old value and whether the variable was set, then overrides it for the scope.
        EnvSet(const char* n, const char* v) : name(n) {
            const char* old = getenv(n);
            if (old) saved = old;
            had = old != nullptr;
            setenv(n, v, 1);
        }
        // Restores the saved value, or unsets the variable when it was not set before.
        ~EnvSet() { had ? (void)setenv(name, saved.c_str(), 1) : (void)unsetenv(name); }
        const char* name;
        std::string saved;
        bool had = false;
    };
    // The RPC body limit and the message size limit are process-wide, so both are saved here and
    // put back at the end.
    const int64_t oldBody = rpc::GetSettings().max_body_size;
    const uint64_t oldMessage = pt::maxMessageSize();
    // The body size variable spans both blocks, while each block sets its own time-out.
    EnvSet body("CLIENT_RPC_BODY_SIZE", "1048576");
    {
        EnvSet timeout("CLIENT_RPC_TIMEOUT_MILLISECOND", "100");
        TestRuntime rt;
        ASSERT_TRUE(rt.main->getLibclientOptions()->loadConfig());
        FakeStorageService sts;
        auto connector = rt.connector("", sts.address());
        // After loadConfig and building the connector, both limits equal the 1048576 from the
        // variable.
        EXPECT_EQ(rpc::GetSettings().max_body_size, 1048576);
        EXPECT_EQ(pt::maxMessageSize(), 1048576u);

        FakeOutcome slow = FakeOutcome::reply("too late");
        slow.delayMs = 1000;
        sts.script(kStsConnect, {slow});
        auto call = std::make_shared<GenericCall>(rt.main, connector, kStsConnect,
                                                  connectRequestBody(), true);
        const auto start = std::chrono::steady_clock::now();
        call->execute();
        ASSERT_TRUE(completes(call));
        // The reply is held for 1000 ms against a 100 ms time-out, so finishing under 900 ms shows
        // the option's time-out was applied.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        const int32_t code = call->_clientRequest->_errorCode;
        EXPECT_NE(code, 0);
        EXPECT_LE(code, 3999);
        // The storage client made one attempt, matching the retry rule above.
        EXPECT_EQ(sts.count(kStsConnect), 1u);
    }
    {
        // A small compressed reply that declares more than the body size is refused unread.
        // A time-out long enough for a slow (sanitizer) build keeps this part about the size.
        EnvSet timeout("CLIENT_RPC_TIMEOUT_MILLISECOND", "8000");
        TestRuntime rt;
        ASSERT_TRUE(rt.main->getLibclientOptions()->loadConfig());
        FakeStorageService sts;
        auto connector = rt.connector("", sts.address());
        // Two MiB of zero bytes, sent with the compression flag, exceed the 1048576 limit once
        // expanded, and the call must end with -1.
        sts.script(kStsConnect, {FakeOutcome::reply(std::string(2 * 1048576, '\0'), true)});
        auto big = std::make_shared<GenericCall>(rt.main, connector, kStsConnect,
                                                 connectRequestBody(), true);
        big->execute();
        ASSERT_TRUE(completes(big));
        EXPECT_EQ(big->_clientRequest->_errorCode, -1);
        EXPECT_EQ(*big->_clientRequest->_errorMsg, "Failed to decompress rpc attachment data.");
    }
    rpc::GetSettings().max_body_size = oldBody;
    pt::setMaxMessageSize(oldMessage);
}

TEST(FakeServiceTest, AConnectWithoutHeaderIsRefused) {
    TestRuntime rt;
    FakeNamespaceService nss;
    auto connector = rt.connector(nss.address(), "");
    // A body that is not an encoded request carries no header for the fake to read, and the call
    // ends with 23002.
    auto call = std::make_shared<GenericCall>(rt.main, connector, kNssConnect, S("not a buffer"));
    call->execute();
    ASSERT_TRUE(completes(call));
    EXPECT_EQ(call->_clientRequest->_errorCode, 23002);
}

}  // namespace
}  // namespace kestrun::testing
