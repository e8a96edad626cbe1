/*
 * Exercises QorHttpClient against a local Qor store run by the QorStoreEnv fixture. Each test
 * builds a client, sends requests through the fixture's send helper, then checks the returned
 * status against the store's journal of requests that actually arrived. Faults injected through
 * the store's controls make chosen requests fail or stall. A SleepLog installed as the client's
 * sleeper records each pause between attempts, so retry counts and back-off can be checked. The
 * journal, faults and sleep log are fixture state, so table-driven tests reset them before every
 * case. The last test covers QorClientFactory, which hands out one shared client per cache key.
 */
#include "qor/qor_http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "qor/qor_client_factory.h"
#include "qor/qor_request_options.h"
#include "qor/tests/qor_test_env.h"
#include "rpc/host_resolver.h"
#include "testing/qor_store/qor_store_controls.h"

using namespace qortest;
using kestrun::testing::FaultRule;

namespace {

// Builds a credential from an id and a secret, with an empty StringPtr as the third field; the
// tests treat this as a static key. MissingKeysAreNotSent passes an empty secret here to provoke
// kNoCredentials.
DezevCredentialInfoPtr staticKey(const std::string& id = "AKID",
                                 const std::string& secret = "secret") {
    return std::make_shared<DezevCredentialInfo>(S(id), S(secret), StringPtr());
}

class QorHttpClientTest : public QorStoreEnv {
  protected:
    // Each call makes a fresh client on the fixture endpoint with its own retry count and
    // time-out, but all clients record into the one sleeps_. TransportFailures lowers timeoutMs to
    // 300 so that a 700 ms server delay becomes a time-out.
    std::unique_ptr<QorHttpClient> client(int retries, DezevCredentialInfoPtr cred = staticKey(),
                                          int timeoutMs = 5000) {
        auto c =
            std::make_unique<QorHttpClient>(S(endpoint_), cred, retries, timeoutMs, 1000, 30000);
        c->setSleeper(sleeps_.sleeper());
        return c;
    }
    // Counts journal entries for one key whatever their method, so it measures requests that
    // reached the store; EmptyObjectAfterFailedAttempt therefore counts its put as well as both
    // gets, giving 3.
    int attempts(const std::string& key) {
        int n = 0;
        for (const auto& e : server_->controls().Journal()) n += e.key == key ? 1 : 0;
        return n;
    }
    SleepLog sleeps_;
};

TEST_F(QorHttpClientTest, PutAndGetPathStyle) {
    auto c = client(3);
    // The key contains a space; journal[1].key matching "dir/a b" shows the path-style request
    // carried it intact.
    auto put = request(PUT, "dir/a b");
    put->setBody(S("hello"));
    auto r = send(*c, put);
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    EXPECT_EQ(*r->getStatus()->hostId, endpoint_);
    EXPECT_FALSE(r->getRequestId()->empty());
    // The status holds the same request id as the response, so the status alone identifies the
    // reply.
    EXPECT_EQ(r->getStatus()->requestId, r->getRequestId());

    auto get = send(*c, request(GET, "dir/a b"));
    ASSERT_EQ(get->getStatus()->code, 0) << get->getStatus()->toString();
    EXPECT_EQ(body(get), "hello");
    const auto journal = server_->controls().Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].key, "dir/a b");
    EXPECT_EQ(journal[1].Header("user-agent"), "Pyx VornelFS 3.7.3");
    // rfind with position 0 can only match at the start, making this a prefix test: the signature
    // header begins with the QOR scheme and the access key id.
    EXPECT_EQ(journal[1].Header("Authorization").rfind("QOR AKID:", 0), 0u);
    // Both requests succeed at the first try, so no pause is recorded.
    EXPECT_TRUE(sleeps_.taken().empty());
}

TEST_F(QorHttpClientTest, VirtualHostAddressing) {
    rpc::ScopedLoopbackHostsForTesting hosts({"qor.test"});
    auto c = client(1);
    auto put = request(PUT, "v");
    put->setEndpoint(S("qor.test:" + std::to_string(server_->port())));
    // With second-level-domain addressing off, the bucket moves into the host name, as
    // journal[0].bucket and the Host header bkt.qor.test:<port> show. The scoped hosts object
    // lives until the test ends.
    put->setSecondLevelDomain(false);
    put->setBody(S("virtual"));
    auto r = send(*c, put);
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    const auto journal = server_->controls().Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].bucket, "bkt");
    EXPECT_EQ(journal[0].Header("Host"), "bkt.qor.test:" + std::to_string(server_->port()));
    // The get is built without an endpoint override; reading back "virtual" shows that the
    // virtual-host put stored the object in bucket bkt.
    auto get = send(*c, request(GET, "v"));
    EXPECT_EQ(body(get), "virtual");
}

// The retry table: which failures are final, how many attempts and which pauses follow.
TEST_F(QorHttpClientTest, RetryRules) {
    // Read from the cases: retries is the total number of attempts, so 0 and 1 both make exactly
    // one. Pauses start at 500 ms and double. 500 and 503 are retried, while 400, 404 and every
    // 403 end after one try, whether the cause is a bad signature, an expired token or a bare
    // denial.
    struct Case {
        const char* name;
        int retries;
        FaultRule fault;  // status 0: no fault (a real reply)
        std::string key;
        int wantCode;
        int wantAttempts;
        std::vector<int64_t> wantSleeps;
    };
    // In "503 once" the fault's last field is 1, so it fires once. The second attempt then reaches
    // the store, which answers 404 for the absent key. That gives two attempts and one 500 ms
    // pause.
    const std::vector<Case> cases = {
        {"500 every time",
         3,
         {"", "", "r500", "", 500, "InternalError", "", 0, 100},
         "r500",
         500,
         3,
         {500, 1000}},  // no pause after the last attempt
        {"retry 0", 0, {"", "", "r0", "", 500, "InternalError", "", 0, 100}, "r0", 500, 1, {}},
        {"retry 1", 1, {"", "", "r1", "", 500, "InternalError", "", 0, 100}, "r1", 500, 1, {}},
        {"503 once", 5, {"", "", "once", "", 503, "SlowDown", "", 0, 1}, "once", 404, 2, {500}},
        {"missing key is final", 5, {}, "missing", 404, 1, {}},
        {"static key refused is final",
         5,
         {"", "", "sig", "", 403, "SignatureDoesNotMatch", "", 0, 100},
         "sig",
         403,
         1,
         {}},
        {"403 without keyword",
         2,
         {"", "", "deny", "", 403, "", "denied", 0, 100},
         "deny",
         403,
         1,
         {}},
        {"400 is final", 5, {"", "", "bad", "", 400, "", "nope", 0, 100}, "bad", 400, 1, {}},
        {"expired token with a static key is final",
         2,
         {"", "", "exp", "", 403, "SecurityTokenExpired", "", 0, 100},
         "exp",
         403,
         1,
         {}},
    };
    // Faults, journal and sleep log carry over between cases, so each is reset first. A new client
    // per case applies that case's retry count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->controls().ClearFaults();
        server_->controls().ClearJournal();
        sleeps_.ms.clear();
        // Only the missing-key case leaves status 0, so the store answers with its own 404 for the
        // absent key.
        if (c.fault.status != 0) server_->controls().Inject(c.fault);
        auto cl = client(c.retries);
        auto r = send(*cl, request(GET, c.key));
        EXPECT_EQ(r->getStatus()->code, c.wantCode) << r->getStatus()->toString();
        EXPECT_EQ(attempts(c.key), c.wantAttempts);
        EXPECT_EQ(sleeps_.taken(), c.wantSleeps);
    }
}

// Both failures happen below HTTP, so they end in kQorOpError rather than a status code. With
// retries 2, each pauses once for 500 ms, the same as a retried 500.
TEST_F(QorHttpClientTest, TransportFailures) {
    struct Case {
        const char* name;
        std::string endpoint;
        int delayMs;
        int retries;
    };
    // A port with nothing behind it: take one from a server that is stopped at once.
    kestrun::testing::QorStoreServerOptions o;
    o.root = dir_ + "/other";
    auto other = std::make_unique<kestrun::testing::QorStoreServer>(o);
    std::string error;
    ASSERT_TRUE(other->Start(&error)) << error;
    const std::string closed = "127.0.0.1:" + std::to_string(other->port());
    // Destroying the server frees its port, so connections to closed are refused.
    other.reset();
    const std::vector<Case> cases = {
        {"connection refused", closed, 0, 2},
        {"time-out", endpoint_, 700, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->controls().ClearFaults();
        server_->controls().ClearJournal();
        sleeps_.ms.clear();
        if (c.delayMs) {
            FaultRule slow;
            slow.key_prefix = "slow";
            slow.delay_ms = c.delayMs;
            // times 100 keeps the delay in force for the retry as well, so both attempts run past
            // the 300 ms client time-out.
            slow.times = 100;
            server_->controls().Inject(slow);
        }
        auto cl = client(c.retries, staticKey(), 300);
        auto req = request(GET, "slow");
        req->setEndpoint(S(c.endpoint));
        auto r = send(*cl, req);
        EXPECT_EQ(r->getStatus()->code, ErrorCode::kQorOpError) << r->getStatus()->toString();
        EXPECT_EQ(sleeps_.taken(), (std::vector<int64_t>{500}));
    }
}

// A failed attempt's error document never shows as the body of a later empty reply.
TEST_F(QorHttpClientTest, EmptyObjectAfterFailedAttempt) {
    auto c = client(3);
    // The put has no body, so the stored object is empty.
    auto put = request(PUT, "empty");
    ASSERT_EQ(send(*c, put)->getStatus()->code, 0);
    FaultRule once;
    once.method = "GET";
    once.key_prefix = "empty";
    once.status = 500;
    once.error_code = "InternalError";
    // Going by the expected count of three requests, this rule fails only the first get, and the
    // retry fetches the empty object.
    server_->controls().Inject(once);
    auto r = send(*c, request(GET, "empty"));
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    // The body must exist and be empty; a body carried over from the 500 reply would hold the
    // InternalError document instead.
    ASSERT_NE(r->getRespBody(), nullptr);
    EXPECT_EQ(body(r), "");
    EXPECT_EQ(attempts("empty"), 3);  // the put, the failed get, the good get
}

TEST_F(QorHttpClientTest, MissingKeysAreNotSent) {
    struct Case {
        const char* name;
        DezevCredentialInfoPtr cred;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"static key without secret", staticKey("AKID", ""),
         "Failed to get QOR access key from configuration.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client(0, c.cred);
        auto r = send(*cl, request(GET, "k"));
        EXPECT_EQ(r->getStatus()->code, ErrorCode::kNoCredentials);
        EXPECT_EQ(*r->getStatus()->message, c.message);
    }
    // Checked once after all cases: none of them reached the store.
    EXPECT_TRUE(server_->controls().Journal().empty());
}

TEST_F(QorHttpClientTest, OversizedQueryIsNotSent) {
    auto c = client(3);
    auto r = request(GET, "");
    // A 1025-character marker value makes the query too long. The request is refused with
    // kInvalidArguments before sending, and the empty sleep log shows the refusal is not retried.
    r->setQueryParas(S("marker"), S(std::string(1025, 'm')));
    auto resp = send(*c, r);
    EXPECT_EQ(resp->getStatus()->code, ErrorCode::kInvalidArguments);
    EXPECT_TRUE(server_->controls().Journal().empty());
    EXPECT_TRUE(sleeps_.taken().empty());
}

TEST_F(QorHttpClientTest, ConcurrentRequestsShareAPoolOfTransports) {
    auto c = client(1);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 12; ++i) {
        // Twelve threads share one client at once, so several plain transports are in use
        // together.
        threads.emplace_back([&, i] {
            auto put = request(PUT, "p" + std::to_string(i));
            put->setBody(S(std::string(100, 'x')));
            if (send(*c, put)->getStatus()->code != 0) ++failed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Afterwards the idle plain transports number at least one and at most kPoolSize. Passing true
    // counts TLS transports instead, and none exist because no request here asked for TLS.
    EXPECT_LE(c->idleTransports(false), QorHttpClient::kPoolSize);
    EXPECT_GE(c->idleTransports(false), 1u);
    EXPECT_EQ(c->idleTransports(true), 0u);
}

// Verbose records name headers and URLs, never a secret, token, signature or secret header.
TEST_F(QorHttpClientTest, VerboseRecordsCarryNoSecrets) {
    // The store is given the same id, secret and token, so the signed request is accepted and
    // logging runs along the success path.
    server_->credentials().Put({"TID", "tsecret-value", "ttoken-value", 0});
    auto c = client(
        1, std::make_shared<DezevCredentialInfo>(S("TID"), S("tsecret-value"), S("ttoken-value")));
    auto put = request(PUT, "v");
    put->setBody(S("b"));
    auto user = std::make_shared<QorStringMap>();
    (*user)["x-qor-meta-password"] = S("pw-value");
    (*user)["x-qor-meta-color"] = S("blue");
    put->setUserRequestHeaders(user);
    kestrun::testing::ScopedCaptureLogger capture;
    const int saved = FLAGS_v;
    // Verbosity 99 turns on every verbose record; the old level is restored before any assertion.
    FLAGS_v = 99;
    auto r = send(*c, put);
    FLAGS_v = saved;
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    bool sawColor = false;
    for (const auto& line : capture.lines()) {
        // The list covers the secret, the token, a secret-named user header value and the
        // signature prefix of the Authorization header.
        for (const char* secret : {"tsecret-value", "ttoken-value", "pw-value", "QOR TID:"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        sawColor = sawColor || line.find("blue") != std::string::npos;
    }
    // Seeing the harmless header value proves headers were logged at all, so the absence checks
    // are not passing on an empty capture.
    EXPECT_TRUE(sawColor);
    // The secret header still reaches the store; it is only kept out of the logs.
    EXPECT_EQ(server_->controls().Journal().back().Header("x-qor-meta-password"), "pw-value");
}

// Two credentials never share a client; settings outside the key do.
TEST(QorClientFactoryTest, CacheKeys) {
    // provider builds a credential from an endpoint and a format, keys from id, secret and token;
    // the last case compares the two kinds.
    auto provider = [](const std::string& endpoint, const std::string& format) {
        return std::make_shared<DezevCredentialInfo>(S(endpoint), S(format));
    };
    auto keys = [](const std::string& id, const std::string& secret, const std::string& token) {
        return std::make_shared<DezevCredentialInfo>(S(id), S(secret), S(token));
    };
    struct Case {
        const char* name;
        std::shared_ptr<QorRequestOptions> a;
        std::shared_ptr<QorRequestOptions> b;
        bool same;
    };
    auto opts = [](DezevCredentialInfoPtr c, int retry = 5, int timeout = 30000) {
        return std::make_shared<QorRequestOptions>(S("e1"), c, retry, timeout, 5000);
    };
    // other changes endpoint, idle time-out, HTTPS and addressing style. Its provider format is
    // also JSON where the first case uses PLAIN, yet the key must still match.
    auto other = opts(provider("http://127.0.0.1:1/c", "JSON"));
    other->setEndpoint(S("e2"));
    other->setIdleTimeout(1);
    other->setEnableHttps(true);
    other->setSecondLevelDomain(true);
    // Worked example: plain concatenation would turn both "ab"+"c" and "a"+"bc" into "abc". The
    // expected false means the fields stay apart, and the same holds for retry and time-out pairs
    // 1,23 against 12,3. An empty token and a null token count as equal.
    const std::vector<Case> cases = {
        {"endpoint, idle, https and style do not count",
         opts(provider("http://127.0.0.1:1/c", "PLAIN")), other, true},
        {"id and secret split elsewhere", opts(keys("ab", "c", "")), opts(keys("a", "bc", "")),
         false},
        {"secret and token split elsewhere", opts(keys("a", "bc", "d")), opts(keys("a", "b", "cd")),
         false},
        {"empty and missing token", opts(keys("a", "b", "")),
         opts(std::make_shared<DezevCredentialInfo>(S("a"), S("b"), StringPtr())), true},
        {"numbers split elsewhere", opts(keys("a", "b", ""), 1, 23),
         opts(keys("a", "b", ""), 12, 3), false},
        {"keys versus provider word", opts(keys("PYX", "", "")), opts(provider("PYX", "JSON")),
         false},
    };
    // The factory is shared by every caller, so the new key below uses an id that no earlier case
    // used, which guarantees the client it gets is new.
    auto factory = QorClientFactory::getInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*c.a->getCacheKey() == *c.b->getCacheKey(), c.same);
        EXPECT_EQ(factory->getHttpClient(c.a) == factory->getHttpClient(c.b), c.same);
    }
    // Many threads asking at once for a new key get one client.
    auto fresh = opts(keys("many", "threads", ""));
    std::vector<std::shared_ptr<QorHttpClient>> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { got[i] = factory->getHttpClient(fresh); });
    }
    for (auto& t : threads) t.join();
    // Every thread must get the very same shared pointer, so concurrent first requests for one key
    // create a single client.
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
