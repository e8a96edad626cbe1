// The HTTP/1.1 exchange and the keep-alive pool against a real loopback server.
#include "rpc/http_host_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "rpc/error_code.h"
#include "rpc/http_connection_pool.h"
#include "rpc/tests/http_test_server.h"

namespace rpc {
namespace {

using rpc_test::HttpTestServer;
using rpc_test::RecordedRequest;
using rpc_test::TestReply;
using namespace std::chrono_literals;

// Outcome of one call as the fixture records it: success flag, parsed reply head, body gathered
// through a string sink, error on failure, and the wall time, which the timeout and no-hang tests
// bound.
struct Result {
    bool ok = false;
    HttpReplyData reply;
    std::string body;
    HttpExchangeError error;
    std::chrono::milliseconds elapsed{0};
};

class HttpHostClientTest : public ::testing::Test {
  protected:
    // Ten seconds is the baseline the keep-alive test measures with its fake clock; tests that
    // need faster expiry set their own value after SetUp.
    void SetUp() override { pool_.set_idle_timeout(10s); }

    // Every client a test creates is bound to the fixture's single pool, so they draw from and
    // return to the same idle connections; the error text is printed if creation fails.
    std::unique_ptr<HttpHostClient> Client(int port) {
        std::unique_ptr<HttpHostClient> c;
        std::string err;
        EXPECT_EQ(0, HttpHostClient::Create("127.0.0.1", port, &pool_, &c, &err)) << err;
        return c;
    }

    Result Call(HttpHostClient& c, const std::string& method, const std::string& target,
                HttpCallLimits limits = {}) {
        // A zero timeout means none was chosen and becomes two seconds, so no call made through
        // this helper can wait without bound on a silent server.
        if (limits.timeout_ms == 0) limits.timeout_ms = 2000;
        HttpRequestData req;
        req.method = method;
        req.target = target;
        // The Host value comes from the client itself; the PUT test builds its request by hand and
        // sets its own.
        req.headers = {{"Host", c.host_header()}};
        Result r;
        StringBodySink sink(&r.body);
        // Only the Call is timed, on the steady clock so the measurement cannot jump; tests
        // compare elapsed against timeout bounds.
        auto start = std::chrono::steady_clock::now();
        r.ok = c.Call(req, limits, &r.reply, &sink, &r.error);
        r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return r;
    }

    // IdleCount on this pool shows the connections handed back after each finished call.
    HttpConnectionPool pool_;
};

TEST_F(HttpHostClientTest, RepliesOfEveryFramingAreReadWhole) {
    const std::string big(300 * 1000, 'x');
    // Each target uses one way of delimiting a reply body: Content-Length, chunked (300000 bytes
    // in 7777-byte chunks gives 38 full chunks and a 4474-byte last one), empty chunked, HEAD with
    // a declared length, an interim reply, close-delimited, and 204.
    HttpTestServer server([&](const RecordedRequest& r) {
        TestReply t;
        if (r.target == "/plain") t.body = "hello";
        if (r.target == "/chunked") {
            t.body = big;
            t.chunk_size = 7777;
        }
        if (r.target == "/empty-chunked") t.chunk_size = 10;
        if (r.target == "/head") t.headers = {{"Content-Length", "12345"}};
        if (r.target == "/continue") {
            // The 100 Continue head comes before the final reply, so the client must skip it and
            // report status 200 with body "ok".
            t.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        }
        if (r.target == "/no-length") {
            // With no length and no chunking the body runs until the server closes, so this
            // connection cannot be reused.
            t.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
            t.close_after = true;
        }
        if (r.target == "/204") {
            t.status = 204;
            t.body = "";
        }
        return t;
    });
    auto c = Client(server.port());
    struct Case {
        std::string method, target, body;
        int status;
    } cases[] = {
        {"GET", "/plain", "hello", 200},    {"GET", "/chunked", big, 200},
        {"GET", "/empty-chunked", "", 200}, {"HEAD", "/head", "", 200},
        {"GET", "/continue", "ok", 200},    {"GET", "/no-length", "until the end", 200},
        {"DELETE", "/204", "", 204},        {"GET", "/plain", "hello", 200},
    };
    // Cases run in order on one client; the close-delimited reply is sixth, so the DELETE and the
    // final /plain travel on a second connection, which is why exactly two are counted.
    for (const Case& tc : cases) {
        Result r = Call(*c, tc.method, tc.target);
        ASSERT_TRUE(r.ok) << tc.target << ": " << r.error.text;
        EXPECT_EQ(tc.status, r.reply.status) << tc.target;
        EXPECT_EQ(tc.body, r.body) << tc.target;
    }
    // The HEAD reply announced a body it did not send; the connection stayed in step, and only
    // the close-delimited reply cost a new connection.
    EXPECT_EQ(2, server.connections());
}

TEST_F(HttpHostClientTest, KeepAliveReusesOneConnectionAndIdleTimeoutClosesIt) {
    HttpTestServer server([](const RecordedRequest&) {
        TestReply t;
        t.body = "b";
        return t;
    });
    auto now = std::chrono::steady_clock::now();
    // The lambda captures now by reference, so advancing the local variable moves the pool's clock
    // without sleeping.
    pool_.SetClockForTesting([&] { return now; });
    auto c = Client(server.port());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Call(*c, "GET", "/").ok);
    EXPECT_EQ(1, server.connections());
    // After three calls made one after another, the single connection is back in the pool as one
    // idle entry for this endpoint.
    EXPECT_EQ(1u, pool_.IdleCount(c->endpoint()));

    // Nine seconds idle is under the ten-second limit, so the same connection is reused.
    now += 9s;
    ASSERT_TRUE(Call(*c, "GET", "/").ok);
    EXPECT_EQ(1, server.connections());

    now += 10s;  // idle for the whole time-out
    ASSERT_TRUE(Call(*c, "GET", "/").ok);
    // Idle for exactly the limit counts as expired, so this call opens connection two.
    EXPECT_EQ(2, server.connections());

    // With no call made, an explicit Sweep drops the connection that has been idle eleven seconds,
    // leaving none for the endpoint.
    now += 11s;
    pool_.Sweep();
    EXPECT_EQ(0u, pool_.IdleCount(c->endpoint()));
}

TEST_F(HttpHostClientTest, IdleConnectionsAreClosedInTheBackground) {
    HttpTestServer server([](const RecordedRequest&) { return TestReply{}; });
    // On the real clock with a 100ms limit; the loop below polls up to 200 times at 10ms, about
    // two seconds, and the idle entry can only vanish if the pool removes it without any call from
    // this thread.
    pool_.set_idle_timeout(100ms);
    auto c = Client(server.port());
    ASSERT_TRUE(Call(*c, "GET", "/").ok);
    EXPECT_EQ(1u, pool_.IdleCount(c->endpoint()));
    for (int i = 0; i < 200 && pool_.IdleCount(c->endpoint()) > 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(0u, pool_.IdleCount(c->endpoint()));
}

TEST_F(HttpHostClientTest, ConnectionClosedByTheServerIsReplacedTransparently) {
    // Connection 1: first request answered then the server closes; second request on a fresh
    // connection is dropped unanswered once; the client must send it again on a new one.
    HttpTestServer server([](const RecordedRequest& r) {
        TestReply t;
        // The body names the server-side connection number, so each assertion shows which
        // connection answered.
        t.body = "c" + std::to_string(r.connection);
        if (r.target == "/close") t.close_after = true;
        // /drop is dropped only on connection 2, so a client that sends it again on a fresh
        // connection gets the answer from connection 3.
        if (r.target == "/drop" && r.connection == 2) t.drop = true;
        return t;
    });
    auto c = Client(server.port());
    ASSERT_TRUE(Call(*c, "GET", "/close").ok);
    // Let the server's close reach us, so the pooled connection is seen as stale.
    for (int i = 0; i < 100 && server.requests().size() < 1; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    Result r = Call(*c, "GET", "/x");
    ASSERT_TRUE(r.ok) << r.error.text;
    // "c2" shows the stale pooled connection was discarded and /x went out on a new one instead of
    // failing.
    EXPECT_EQ("c2", r.body);
    r = Call(*c, "GET", "/drop");
    ASSERT_TRUE(r.ok) << r.error.text;
    // /drop goes out on connection 2, which /x left pooled, is dropped unanswered, and succeeds on
    // connection 3.
    EXPECT_EQ("c3", r.body);
}

TEST_F(HttpHostClientTest, BadRepliesFailClearlyAndNeverHang) {
    // A single header line longer than 100 KiB; the case expects the client to stop with a "too
    // large" error instead of reading it all.
    const std::string huge_header = "X-Big: " + std::string(100 * 1024, 'h') + "\r\n";
    struct Case {
        std::string name, raw;
        int code;
        std::string text;
    } cases[] = {
        {"status not a number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", kEResponse,
         "Malformed response"},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", kEResponse, "Malformed response"},
        {"oversized header", "HTTP/1.1 200 OK\r\n" + huge_header + "\r\n", kEResponse, "too large"},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", kEClosed,
         "after 3 of 100 response body bytes"},
        {"closed in chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         kEClosed, "before the end of the body"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         kEResponse, "Malformed response"},
        {"declared body too big", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
         kETooBig, "exceeds the maximum body size"},
        {"closed before any reply", "", kEClosed, "Connection closed"},
    };
    // Each case gets its own server that sends the raw bytes and closes, or drops the request when
    // raw is empty; each failure must arrive well under the 3000ms limit, so it comes from parsing
    // or the close, not the timer.
    for (const Case& tc : cases) {
        HttpTestServer server([&](const RecordedRequest&) {
            TestReply t;
            t.raw = tc.raw;
            t.drop = tc.raw.empty();
            t.close_after = true;
            return t;
        });
        auto c = Client(server.port());
        HttpCallLimits limits;
        limits.timeout_ms = 3000;
        // 1 << 20 is 1048576 bytes, so the declared 99999999999 must be refused from the header
        // alone.
        limits.limits.max_body_size = 1 << 20;
        Result r = Call(*c, "GET", "/", limits);
        EXPECT_FALSE(r.ok) << tc.name;
        EXPECT_EQ(tc.code, r.error.code) << tc.name << ": " << r.error.text;
        EXPECT_NE(std::string::npos, r.error.text.find(tc.text)) << tc.name << ": " << r.error.text;
        // Error text must not echo the reply's status line.
        EXPECT_EQ(std::string::npos, r.error.text.find("HTTP/1.1")) << tc.name;
        EXPECT_LT(r.elapsed, 2000ms) << tc.name;
        // A failed exchange must not leave its connection in the pool.
        EXPECT_EQ(0u, pool_.IdleCount(c->endpoint())) << tc.name;
    }
}

TEST_F(HttpHostClientTest, StalledServerTimesOutAndRefusedPortFails) {
    HttpTestServer server([](const RecordedRequest&) {
        TestReply t;
        t.stall = true;
        return t;
    });
    auto c = Client(server.port());
    HttpCallLimits limits;
    // The stalled server never answers; elapsed must sit between 190ms, allowing small timer
    // slack, and 1500ms.
    limits.timeout_ms = 200;
    Result r = Call(*c, "GET", "/", limits);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(kETimedOut, r.error.code);
    EXPECT_NE(std::string::npos, r.error.text.find("Reached timeout=200ms")) << r.error.text;
    EXPECT_GE(r.elapsed, 190ms);
    EXPECT_LT(r.elapsed, 1500ms);

    int port;
    {
        HttpTestServer gone([](const RecordedRequest&) { return TestReply{}; });
        port = gone.port();
    }
    auto refused = Client(port);
    r = Call(*refused, "GET", "/");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ECONNREFUSED, r.error.code);
    EXPECT_NE(std::string::npos, r.error.text.find("Connection refused")) << r.error.text;
}

TEST_F(HttpHostClientTest, RequestHeadAndBodyGoOutAsGiven) {
    HttpTestServer server([](const RecordedRequest&) { return TestReply{}; });
    auto c = Client(server.port());
    std::string part1 = "first-", part2 = "second";
    HttpRequestData req;
    req.method = "PUT";
    req.target = "/bucket/key?partNumber=1";
    req.headers = {{"Host", "virtual.example"}, {"x-qor-meta", "v"}, {"Content-Length", "12"}};
    // The body is two pointer-and-size pieces into part1 and part2, which must outlive the Call;
    // body_size 6 + 6 = 12 matches Content-Length.
    req.body = {{part1.data(), part1.size()}, {part2.data(), part2.size()}};
    req.body_size = 12;
    HttpReplyData reply;
    std::string body;
    StringBodySink sink(&body);
    HttpExchangeError error;
    HttpCallLimits limits;
    limits.timeout_ms = 2000;
    ASSERT_TRUE(c->Call(req, limits, &reply, &sink, &error)) << error.text;
    auto seen = server.requests().at(0);
    EXPECT_EQ("PUT", seen.method);
    EXPECT_EQ("/bucket/key?partNumber=1", seen.target);
    // Looked up with different case than sent, expecting a match regardless of case.
    EXPECT_EQ("virtual.example", seen.Header("host"));
    EXPECT_EQ("v", seen.Header("X-Qor-Meta"));
    EXPECT_EQ("first-second", seen.body);
}

// Names must be non-empty, with no space or colon; values and targets refuse CR, LF and NUL, and
// the NUL string is built with explicit length 3 so it is not cut short; targets refuse a raw
// space but accept percent-encoding.
TEST(HttpHeaderSafety, LineBreaksAndNulAreRefused) {
    EXPECT_TRUE(IsSafeHeaderName("x-amz-date"));
    EXPECT_FALSE(IsSafeHeaderName("bad name"));
    EXPECT_FALSE(IsSafeHeaderName("a:b"));
    EXPECT_FALSE(IsSafeHeaderName(""));
    EXPECT_TRUE(IsSafeHeaderValue("a value; with=stuff"));
    EXPECT_FALSE(IsSafeHeaderValue("v\r\nInjected: 1"));
    EXPECT_FALSE(IsSafeHeaderValue(std::string("v\0w", 3)));
    EXPECT_TRUE(IsSafeRequestTarget("/a%20b?x=1"));
    EXPECT_FALSE(IsSafeRequestTarget("/a b"));
    EXPECT_FALSE(IsSafeRequestTarget("/a\r\nHost: x"));
}

// ResolveHost returns 0 on success; the override lasts only for the scope.
TEST(HostResolver, LoopbackOverrideForTestsOnly) {
    std::vector<ResolvedAddress> out;
    std::string err;
    EXPECT_NE(0, ResolveHost("bucket.store.invalid", 80, &out, &err));
    {
        ScopedLoopbackHostsForTesting scope({"store.invalid"});
        ASSERT_EQ(0, ResolveHost("bucket.store.invalid", 8080, &out, &err)) << err;
        EXPECT_EQ("127.0.0.1:8080", out.at(0).ToString());
        ASSERT_EQ(0, ResolveHost("store.invalid", 81, &out, &err));
        EXPECT_NE(0, ResolveHost("otherstore.invalid", 81, &out, &err));
    }
    EXPECT_NE(0, ResolveHost("bucket.store.invalid", 80, &out, &err));
    EXPECT_NE(0, ResolveHost("localhost", 0, &out, &err));
}

// A child made by fork() inherits the pool with its sweeper handle but not the thread: ending the
// pool there must not wait for a thread that does not exist.
TEST_F(HttpHostClientTest, APoolInheritedThroughForkEndsInTheChild) {
    HttpTestServer server([](const RecordedRequest&) {
        TestReply t;
        t.body = "ok";
        return t;
    });
    // Allocated with new so the child can delete its inherited copy on its own while the parent
    // deletes its own copy at the end.
    auto* pool = new HttpConnectionPool();
    pool->set_idle_timeout(10s);
    {
        std::unique_ptr<HttpHostClient> c;
        std::string err;
        ASSERT_EQ(0, HttpHostClient::Create("127.0.0.1", server.port(), pool, &c, &err)) << err;
        ASSERT_TRUE(Call(*c, "GET", "/a").ok);
    }
    // The endpoint key is written out as address:port.
    ASSERT_GE(pool->IdleCount("127.0.0.1:" + std::to_string(server.port())), 1u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child runs only the pool's destructor and leaves with _exit, skipping exit handlers
        // and test teardown copied from the parent.
        delete pool;
        _exit(0);
    }
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls without blocking for up to 20s; a hung child is killed and reaped, and the test fails
    // rather than stalling.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child hung ending its pool";
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    delete pool;
}

}  // namespace
}  // namespace rpc
