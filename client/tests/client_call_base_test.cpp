// The call base: which connector serves a call, what the requests hold, and how completions
// land in the request.

#include "client/client_call_base.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "client/tests/call_test_support.h"
#include "common/generated/nss_filelet_flush_request_proto.h"
#include "common/generated/request_header_proto.h"

namespace kestrun::testing {
namespace {

namespace pt = kestrun::protocol::type;

// Smallest concrete call type: execute only forwards to rpcCall2Nss, and the tests below never
// call it, so each one covers only what the base constructors choose and store.
class HeaderCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override { rpcCall2Nss(); }
};

// Builds a super-user header for the given namespace name; a handle of 0 leaves the connector
// pointer unset, so the choice goes by name only.
ClientCallBase::RequestHeaderPtr header(const char* nsName, int64_t handle = 0) {
    auto h = ClientCallBase::make_request_header(kSuperUser, S(nsName));
    if (handle != 0) {
        h->setConnectorPtr(handle);
    }
    return h;
}

// Registers a default connector and one connector each for "one" and "two"; the handles returned
// by registerNamespace are the values a header can carry to name a connector directly.
struct ChoiceFixture : ::testing::Test {
    ChoiceFixture() {
        defaultConnector = rt.connector("", "");
        nsOne = rt.connector("", "");
        nsTwo = rt.connector("", "");
        rt.manager->setDefaultNamespaceConnector(defaultConnector);
        oneHandle = rt.manager->registerNamespace(S("one"), nsOne);
        twoHandle = rt.manager->registerNamespace(S("two"), nsTwo);
    }
    // Builds a temporary call from the header and returns the connector it picked. The raw pointer
    // outlives that call only because the fixture's shared pointers keep the connectors alive.
    NamespaceConnector* chosen(const ClientCallBase::RequestHeaderPtr& h) {
        return HeaderCall(rt.main, h).getNamespaceConnector();
    }

    TestRuntime rt;
    std::shared_ptr<NamespaceConnector> defaultConnector, nsOne, nsTwo;
    int64_t oneHandle = 0, twoHandle = 0;
};

// The cases fix the order of choice: empty_ns and cache_ns always get the default whatever the
// handle; otherwise a registered handle wins over the name; an unregistered handle (987654 was
// never returned) falls back to the name; an unknown name falls back to the default.
TEST_F(ChoiceFixture, ConnectorFromTheHeader) {
    struct Case {
        const char* name;
        const char* nsName;
        int64_t handle;
        NamespaceConnector* expected;
    } cases[] = {
        {"empty_ns ignores the handle", "empty_ns", twoHandle, defaultConnector.get()},
        {"cache_ns ignores the handle", "cache_ns", twoHandle, defaultConnector.get()},
        {"by name with handle 0", "one", 0, nsOne.get()},
        {"the handle wins over the name", "one", twoHandle, nsTwo.get()},
        {"a handle never issued falls back to the name", "one", 987654, nsOne.get()},
        {"unknown name falls back to the default", "nobody", 0, defaultConnector.get()},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, since all cases run in one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosen(header(c.nsName, c.handle)), c.expected);
    }
}

TEST_F(ChoiceFixture, TheRequestFormChoosesFromItsHeaderAndKeepsTheRequest) {
    auto request = std::make_shared<SimpleRequest>();
    request->_requestHeader = header("two");
    // The conversion to shared_ptr<ClientRequestBase> selects the request constructor rather than
    // the one taking a header.
    HeaderCall call(rt.main, std::shared_ptr<ClientRequestBase>(request));
    EXPECT_EQ(call.getNamespaceConnector(), nsTwo.get());
    // Compared by pointer: the call keeps the very request object it was given.
    EXPECT_EQ(call.getClientRequest(), request);
}

// Unlike the header form, an unknown name in this form gives no connector at all instead of the
// default.
TEST_F(ChoiceFixture, NameAndAddressForm) {
    EXPECT_EQ(HeaderCall(rt.main, S("one"), S("")).getNamespaceConnector(), nsOne.get());
    EXPECT_EQ(HeaderCall(rt.main, S("cache_ns"), S("")).getNamespaceConnector(),
              defaultConnector.get());
    // A name nobody serves leaves the call without connector; it fails when executed.
    auto call = std::make_shared<HeaderCall>(rt.main, S("nobody"), S(""));
    EXPECT_EQ(call->getNamespaceConnector(), nullptr);
}

// Each constructor form checks its input: a request without header, a null header, an empty
// namespace name and a header with no name set all throw std::invalid_argument.
TEST(ClientCallBaseTest, RequestsWithoutHeaderOrNamespaceAreRefused) {
    TestRuntime rt;
    auto noHeader = std::make_shared<SimpleRequest>();
    EXPECT_THROW(HeaderCall(rt.main, std::shared_ptr<ClientRequestBase>(noHeader)),
                 std::invalid_argument);
    EXPECT_THROW(HeaderCall(rt.main, ClientCallBase::RequestHeaderPtr()), std::invalid_argument);
    EXPECT_THROW(HeaderCall(rt.main, header("")), std::invalid_argument);
    auto noName = std::make_shared<pt::RequestHeaderProto>();
    noName->setUser(kSuperUser);
    EXPECT_THROW(HeaderCall(rt.main, noName), std::invalid_argument);

    // A wrapper whose header bytes do not decode.
    auto flush = std::make_shared<pt::NssFileletFlushRequestProto>();
    flush->setRequestHeaderData(S("not a header"));
    // SimpleRequest decodes the wrapper's header bytes in its constructor, so bytes that do not
    // decode throw there.
    EXPECT_THROW(SimpleRequest{flush}, std::invalid_argument);
}

TEST(ClientCallBaseTest, SimpleRequestFromAWrapper) {
    auto flush = std::make_shared<pt::NssFileletFlushRequestProto>();
    // The header bytes are a real encoded header, so the decode in the constructor succeeds and
    // exposes the name "one".
    flush->setRequestHeaderData(ClientCallBase::make_request_header_data(kSuperUser, S("one")));
    flush->setPath(S("/a"));
    SimpleRequest request(flush);
    EXPECT_EQ(*request.prepareRequest(), *flush->encode());
    EXPECT_EQ(*request._requestHeader->getNsName(), "one");
    // Preset to a non-null value that is never dereferenced, so the check below proves
    // getWriteBuffer overwrote it with nullptr.
    const char* out = reinterpret_cast<const char*>(1);
    EXPECT_EQ(request.getWriteBuffer(out), 0u);
    EXPECT_EQ(out, nullptr);
    char* in = reinterpret_cast<char*>(1);
    EXPECT_EQ(request.getReadBuffer(in), 0u);
    EXPECT_EQ(in, nullptr);
}

TEST(ClientCallBaseTest, CompletionsStoreTheResultInTheRequest) {
    TestRuntime rt;
    auto call = std::make_shared<GenericCall>(rt.main, nullptr, 1003, S("x"));
    call->processReply(S("reply"));
    // The zero timeout keeps the check from ever blocking the test.
    EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(*call->_clientRequest->_data, "reply");
    EXPECT_EQ(call->_clientRequest->_errorCode, 0);

    // Taking over another call's failure copies its code and text and keeps the own data.
    auto failed = std::make_shared<GenericCall>(rt.main, nullptr, 1003, S("x"));
    failed->processError(25002, S("not found"));
    call->processError(std::static_pointer_cast<ClientCallBase>(failed));
    EXPECT_FALSE(call->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(call->_clientRequest->_errorCode, 25002);
    EXPECT_EQ(*call->_clientRequest->_errorMsg, "not found");
    EXPECT_EQ(*call->_clientRequest->_data, "reply");

    // An empty reply: code 0 and no data.
    auto empty = std::make_shared<GenericCall>(rt.main, nullptr, 1003, S("x"));
    // A null reply leaves the data null rather than an empty string, with code 0.
    empty->processReply(nullptr);
    EXPECT_EQ(empty->_clientRequest->_errorCode, 0);
    EXPECT_EQ(empty->_clientRequest->_data, nullptr);
}

// The decoded header holds user and namespace only; connector pointer 0 and retry count -1 are the
// values of fields that were never set.
TEST(ClientCallBaseTest, SuperUserHeaderCarriesOnlyUserAndNamespace) {
    auto decoded = pt::RequestHeaderProto::fromData(ClientCallBase::superUserHeaderData());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded->getUser(), "hadoop");
    EXPECT_EQ(*decoded->getNsName(), "empty_ns");
    EXPECT_EQ(decoded->getCredentialsData(), nullptr);
    EXPECT_EQ(decoded->getQorEndpoint(), nullptr);
    EXPECT_EQ(decoded->getConnectorPtr(), 0);
    EXPECT_EQ(decoded->getRetryCount(), -1);
}

TEST(ClientCallBaseTest, RequestIdsDrawnOnManyThreadsDiffer) {
    TestRuntime rt;
    // 8 threads × 200 ids = 1600 slots; each thread writes only its own range t*200 to t*200+199,
    // so the vector needs no lock.
    std::vector<uint64_t> ids(8 * 200);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes; rt and ids are captured by
        // reference and stay valid because every thread is joined before they go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ids[t * 200 + i] = GenericCall(rt.main, nullptr, 1003, S("x")).getRequestId();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The set drops duplicates, so an equal size proves all 1600 ids differ.
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
}  // namespace kestrun::testing
