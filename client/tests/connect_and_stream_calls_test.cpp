// The connect calls and the blocklet stream calls against the fake services.

#include <gtest/gtest.h>

#include "client/blocklet_stream_calls.h"
#include "client/connect_calls.h"
#include "client/kestrun_client.h"
#include "client/tests/call_test_support.h"
#include "common/generated/clt_connect_reply_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_flush_request_proto.h"
#include "common/generated/sts_connect_request_proto.h"
#include "common/tests/capture_sink.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing {
namespace {

namespace pt = kestrun::protocol::type;

// Client id 17 and a storagePort of -1 make up the identity that both connect calls must send
// unchanged.
std::shared_ptr<KestrunClient> identity() {
    auto client = std::make_shared<KestrunClient>();
    client->setClientId(17);
    client->setOptions(S("{\"storagePort\": \"-1\"}"));
    return client;
}

TEST(ConnectCallsTest, BothConnectsSendTheSuperUserHeaderAndTheIdentityAsBuilt) {
    TestRuntime rt;
    FakeNamespaceService nss;
    FakeStorageService sts;
    FakeClusterView view;
    // The fake namespace service returns this node in its connect reply, which the call stores as
    // its data.
    view.storageNodes = {"10.1.1.1:9000"};
    nss.setView(view);
    auto connector = rt.connector(nss.address(), sts.address());
    auto client = identity();
    // These bytes are captured before the id is changed below, so they are the identity the calls
    // were built with.
    const StringPtr sent = client->toFbString();

    auto nsCall = std::make_shared<clConnect2NssCall>(rt.main, connector, client);
    auto stsCall = std::make_shared<clConnect2StsCall>(rt.main, connector, client);
    // A later change of the identity does not change calls already built.
    client->setClientId(99);
    nsCall->execute();
    stsCall->execute();
    // completes waits for each call to finish before its reply or error is checked.
    ASSERT_TRUE(completes(nsCall));
    ASSERT_TRUE(completes(stsCall));
    // On failure the error text is streamed with the assertion.
    ASSERT_EQ(nsCall->_clientRequest->_errorCode, 0) << *nsCall->_clientRequest->_errorMsg;
    ASSERT_EQ(stsCall->_clientRequest->_errorCode, 0) << *stsCall->_clientRequest->_errorMsg;
    auto reply = pt::CltConnectReplyProto::fromData(nsCall->_clientRequest->_data);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->getStorageNodes()->at(0), "10.1.1.1:9000");

    // 1003 is the namespace connect method; exactly one request must arrive, carrying the call's
    // own request id.
    auto nsGot = nss.received(1003);
    ASSERT_EQ(nsGot.size(), 1u);
    EXPECT_EQ(nsGot[0].callId, nsCall->getRequestId());
    auto nsRequest = pt::CltConnectRequestProto::fromData(S(nsGot[0].body));
    ASSERT_TRUE(nsRequest);
    // The body holds the id-17 identity even though the client now says 99.
    EXPECT_EQ(*nsRequest->getClientletInfoData(), *sent);
    auto header = nsRequest->getRequestHeader();
    ASSERT_TRUE(header);
    // The namespace connect header names user hadoop and namespace empty_ns and leaves the qor
    // endpoint unset.
    EXPECT_EQ(*header->getUser(), "hadoop");
    EXPECT_EQ(*header->getNsName(), "empty_ns");
    EXPECT_EQ(header->getQorEndpoint(), nullptr);

    auto stsGot = sts.received(1001);
    ASSERT_EQ(stsGot.size(), 1u);
    EXPECT_EQ(stsGot[0].callId, stsCall->getRequestId());
    auto stsRequest = pt::StsConnectRequestProto::fromData(S(stsGot[0].body));
    ASSERT_TRUE(stsRequest);
    EXPECT_EQ(*stsRequest->getClientletInfoData(), *sent);
    // The storage connect sends the super-user header as the same bytes that superUserHeaderData
    // returns.
    EXPECT_EQ(*stsRequest->getRequestHeaderData(), *ClientCallBase::superUserHeaderData());
}

// With an empty storage address the connector has no storage client, so the call must fail inside
// execute with 23005 and send nothing.
TEST(ConnectCallsTest, AStorageConnectWithoutStorageClientFailsAtOnce) {
    TestRuntime rt;
    FakeNamespaceService nss;
    auto connector = rt.connector(nss.address(), "");
    auto call = std::make_shared<clConnect2StsCall>(rt.main, connector, identity());
    call->execute();
    // The waiter returns true while still pending, so false after a zero wait means the call has
    // already completed.
    EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(call->_clientRequest->_errorCode, 23005);
    EXPECT_EQ(*call->_clientRequest->_errorMsg,
              "Storage RPC client is not initialized for this namespace");
    EXPECT_TRUE(nss.received().empty());
}

// Each test gets a connector registered as "vnf1" and canned replies: flush (2036) answers
// "flushed" and finalize (2010) answers empty.
struct StreamFixture : ::testing::Test {
    StreamFixture() {
        connector = rt.connector(nss.address(), "");
        rt.manager->registerNamespace(S("vnf1"), connector);
        nss.always(2036, FakeOutcome::reply("flushed"));
        nss.always(2010, FakeOutcome::reply(""));
    }
    // A request whose header was received as `headerBytes` and not changed since.
    std::shared_ptr<SimpleRequest> receivedRequest(const StringPtr& headerBytes) {
        auto request = std::make_shared<SimpleRequest>();
        // The header is decoded from the given bytes and left untouched, so the call sees what a
        // received request would hold.
        request->_requestHeader = pt::RequestHeaderProto::fromData(headerBytes);
        return request;
    }

    TestRuntime rt;
    FakeNamespaceService nss;
    std::shared_ptr<NamespaceConnector> connector;
};

TEST_F(StreamFixture, FlushSettingsFromTheHeader) {
    // A header without these settings gives false flags and -1 for the counts and timeouts.
    auto plain = std::make_shared<BlockletWriterFlushCall>(
        rt.main, receivedRequest(ClientCallBase::make_request_header_data(kSuperUser, S("vnf1"))));
    EXPECT_FALSE(plain->settings.useSLD);
    EXPECT_FALSE(plain->settings.enableHttps);
    EXPECT_EQ(plain->settings.retryCount, -1);
    EXPECT_EQ(plain->settings.requestTimeoutMs, -1);
    EXPECT_EQ(plain->settings.connectionTimeoutMs, -1);

    // Each setting put in the header must come out in the call's settings unchanged.
    auto header = ClientCallBase::make_request_header(kSuperUser, S("vnf1"));
    header->setUseSLD(true);
    header->setEnableHttps(true);
    header->setRetryCount(3);
    header->setTimeout(1000);
    header->setConnectionTimeout(200);
    auto withSettings =
        std::make_shared<BlockletWriterFlushCall>(rt.main, receivedRequest(header->encode()));
    EXPECT_TRUE(withSettings->settings.useSLD);
    EXPECT_TRUE(withSettings->settings.enableHttps);
    EXPECT_EQ(withSettings->settings.retryCount, 3);
    EXPECT_EQ(withSettings->settings.requestTimeoutMs, 1000);
    EXPECT_EQ(withSettings->settings.connectionTimeoutMs, 200);
    EXPECT_EQ(withSettings->getMethodId(), 2036);
}

TEST_F(StreamFixture, FlushSendsTheReceivedHeaderBytesAndLeavesOutAMissingPath) {
    const StringPtr headerBytes = ClientCallBase::make_request_header_data(kSuperUser, S("vnf1"));
    auto call = std::make_shared<BlockletWriterFlushCall>(rt.main, receivedRequest(headerBytes));
    // The call finds the connector registered under the namespace its header names.
    EXPECT_EQ(call->getNamespaceConnector(), connector.get());
    call->inodeId = S("inode-7");
    call->size = 0;
    call->execute();
    ASSERT_TRUE(completes(call));
    ASSERT_EQ(call->_clientRequest->_errorCode, 0);
    EXPECT_EQ(*call->_clientRequest->_data, "flushed");

    auto got = nss.received(2036);
    ASSERT_EQ(got.size(), 1u);
    auto sent = pt::NssFileletFlushRequestProto::fromData(S(got[0].body));
    ASSERT_TRUE(sent);
    // The header bytes are forwarded as received, and a path never set is left out instead of sent
    // empty.
    EXPECT_EQ(*sent->getRequestHeaderData(), *headerBytes);
    EXPECT_EQ(sent->getPath(), nullptr);
    EXPECT_EQ(*sent->getInodeId(), "inode-7");
    EXPECT_EQ(sent->getSize(), 0);
}

TEST_F(StreamFixture, FinalizeByDefaultReachesTheServiceAndLogsTheRequest) {
    ScopedCaptureLogger capture("%v");
    auto request = receivedRequest(ClientCallBase::make_request_header_data(kSuperUser, S("vnf1")));
    auto call = std::make_shared<BlockletWriterFinalizeCall>(rt.main, request);
    // The namespace name is taken from the request header.
    EXPECT_EQ(*call->nsName, "vnf1");
    call->path = S("/dir/file");
    call->inodeId = S("i-1");
    call->size = 4096;
    call->execute();  // does nothing: the writer decides
    EXPECT_TRUE(nss.received(2010).empty());
    // executeDefault is what sends the finalize request (method 2010) and logs the path, inode and
    // size.
    call->executeDefault();
    ASSERT_TRUE(completes(call));
    EXPECT_EQ(call->_clientRequest->_errorCode, 0);
    auto got = nss.received(2010);
    ASSERT_EQ(got.size(), 1u);
    auto sent = pt::NssFileletFinalizeRequestProto::fromData(S(got[0].body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getPath(), "/dir/file");
    EXPECT_EQ(sent->getSize(), 4096);
    // The log text must match exactly, including the path, inode and size 4096.
    EXPECT_EQ(countContaining(capture.lines(),
                              "Received finalize default filelet request /dir/file inode i-1, "
                              "size = 4096"),
              1u);
}

// No namespace is registered as "nobody" and the default connector is cleared, so no connector can
// be found.
TEST_F(StreamFixture, FinalizeWithoutConnectorFailsAndLogsTheTime) {
    ScopedCaptureLogger capture("%v");
    rt.manager->setDefaultNamespaceConnector(nullptr);
    auto call = std::make_shared<BlockletWriterFinalizeCall>(rt.main, S("nobody"), S(""));
    call->executeDefault();
    // The call completes at once; with no client request attached, the failure goes only to the
    // log.
    EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(call->_clientRequest, nullptr);
    EXPECT_EQ(countContaining(capture.lines(), "Failed to finalize path, time taken "), 1u);

    // With a request (the mount client sets one), the code and text land in it.
    auto withRequest = std::make_shared<BlockletWriterFinalizeCall>(rt.main, S("nobody"), S(""));
    // Once a request is attached, the failure's code and text are written into it.
    withRequest->setClientRequest(std::make_shared<SimpleRequest>());
    withRequest->executeDefault();
    EXPECT_EQ(withRequest->_clientRequest->_errorCode, 23005);
    EXPECT_EQ(*withRequest->_clientRequest->_errorMsg, "Namespace Connector is not initialized.");
}

TEST_F(StreamFixture, ReadAndWriteCallsAreCompletedByTheReaderOrWriter) {
    auto read = std::make_shared<BlockletReaderReadCall>(rt.main, S("vnf1"), S(""));
    read->setClientRequest(std::make_shared<SimpleRequest>());
    read->execute();
    // Nothing is sent and nothing completes the call but its reader.
    EXPECT_TRUE(read->_waiter.wait_for(std::chrono::milliseconds(20)));
    EXPECT_TRUE(nss.received().empty());
    // processReply stores the bytes as the request data and completes the call.
    read->processReply(S("bytes"));
    EXPECT_FALSE(read->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(*read->_clientRequest->_data, "bytes");

    auto write = std::make_shared<BlockletWriterWriteCall>(rt.main, S("vnf1"), S(""));
    write->setClientRequest(std::make_shared<SimpleRequest>());
    // A new write call has writeFlag -1.
    EXPECT_EQ(write->writeFlag, -1);
    // processError writes the given code into the attached request.
    write->processError(24007, S("closed"));
    EXPECT_EQ(write->_clientRequest->_errorCode, 24007);
}

}  // namespace
}  // namespace kestrun::testing
