// The connection pool of the table-service client and one connection's exchange.
#include <gtest/gtest.h>

#include <vector>

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/http/http_client.h"
#include "lodo/http/http_config.h"
#include "lodo/http/http_connection.h"
#include "testing/lodo_service/lodo_service.h"

namespace torrimo::cellvane {
namespace {

// Each case calls one setter through a member pointer and compares the thrown message, empty
// meaning no throw; the final reads show refused values kept the defaults while the accepted 0 was
// stored.
TEST(HttpConfigTest, DefaultsAndRefusedValues) {
    HttpConfig config;
    EXPECT_EQ(5000, config.GetMaxConnections());
    EXPECT_EQ(2000, config.GetConnectTimeoutInMS());
    EXPECT_EQ(10000, config.GetRequestTimeoutInMS());
    EXPECT_TRUE(config.GetEnableKeepAlive());
    struct Case {
        void (HttpConfig::*set)(int32_t);
        int32_t value;
        const char* message;
    } cases[] = {
        {&HttpConfig::SetMaxConnections, 0, "MaxConnections should be larger than 0."},
        {&HttpConfig::SetConnectTimeoutInMS, -1, "ConnectTimeoutInMS cannot be less than 0."},
        {&HttpConfig::SetRequestTimeoutInMS, -1, "RequestTimeoutInMS cannot be less than 0."},
        {&HttpConfig::SetConnectTimeoutInMS, 0, ""},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            (config.*c.set)(c.value);
        } catch (const LODOClientException& e) {
            got = e.GetMessage();
        }
        EXPECT_EQ(c.message, got);
    }
    EXPECT_EQ(5000, config.GetMaxConnections());
    EXPECT_EQ(0, config.GetConnectTimeoutInMS());
    EXPECT_EQ(10000, config.GetRequestTimeoutInMS());
}

// With a limit of one, the lent connection blocks a second Get, and returning it yields the same
// object, cleared of URL, headers, body and status.
TEST(HttpClientTest, LimitOfOneReusesTheResetConnection) {
    HttpConfig config;
    config.SetMaxConnections(1);
    HttpClient pool(config);
    HttpConnection* first = pool.GetConnection();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, pool.GetConnection());
    first->SetURL("http://127.0.0.1:1/x");
    first->AddRequestHeader("a", "1");
    first->SetRequestBody("body");
    pool.AddConnection(first);
    HttpConnection* again = pool.GetConnection();
    EXPECT_EQ(first, again);
    EXPECT_TRUE(again->GetURL().empty());
    EXPECT_TRUE(again->GetRequestHeaders().empty());
    EXPECT_TRUE(again->GetRequestBody().empty());
    EXPECT_EQ(0, again->GetResponseStatus());
    pool.AddConnection(again);
}

// With keep-alive off every return frees the connection, so the live count falls back to 0.
TEST(HttpClientTest, KeepAliveOffFreesEveryReturn) {
    HttpConfig config;
    config.SetEnableKeepAlive(false);
    HttpClient pool(config);
    std::vector<HttpConnection*> lent;
    for (int i = 0; i < 3; ++i) lent.push_back(pool.GetConnection());
    EXPECT_EQ(3, pool.ConnectionCount());
    for (auto* c : lent) pool.AddConnection(c);
    EXPECT_EQ(0, pool.ConnectionCount());
    EXPECT_EQ(0u, pool.IdleCount());
}

// With 8 created, returns 5 to 8 each trigger a trim (2, then 1 each), leaving 3; with 3 created
// the more-than-three rule never trims.
TEST(HttpClientTest, IdleListIsTrimmedFromItsOldEnd) {
    struct Case {
        int created;
        std::vector<int> countAfterEachReturn;
    } cases[] = {
        {8, {8, 8, 8, 8, 6, 5, 4, 3}},
        {3, {3, 3, 3}},
    };
    for (const auto& c : cases) {
        HttpClient pool(HttpConfig{});
        std::vector<HttpConnection*> lent;
        for (int i = 0; i < c.created; ++i) lent.push_back(pool.GetConnection());
        std::vector<int> counts;
        for (auto* conn : lent) {
            pool.AddConnection(conn);
            counts.push_back(pool.ConnectionCount());
        }
        EXPECT_EQ(c.countAfterEachReturn, counts) << c.created;
        // Once all are returned every live connection is idle.
        EXPECT_EQ(static_cast<size_t>(counts.back()), pool.IdleCount());
    }
}

TEST(HttpConnectionTest, StatusesOfAnExchange) {
    kestrun::testing::LodoServiceServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;

    HttpConnection conn(2000, 2000);
    // Without a URL no channel is built and the send returns -1.
    EXPECT_EQ(-1, conn.SendRequest());  // no URL

    // An unsigned request is refused: the reply's status, headers and body are all kept.
    conn.SetURL(server.endpoint() + "/GetRow");
    // AddRequestHeader replaced 1 with 2, while SetRequestHeaders kept 2 and only added x-other.
    conn.AddRequestHeader("x-lodo-test", "1");
    conn.AddRequestHeader("x-lodo-test", "2");
    conn.SetRequestHeaders({{"x-lodo-test", "3"}, {"x-other", "4"}});
    EXPECT_EQ("2", conn.GetRequestHeaders().at("x-lodo-test"));
    // 403 is the refused reply's own status; its error text is set though a reply arrived.
    EXPECT_EQ(403, conn.SendRequest());
    EXPECT_EQ(1u, conn.GetResponseHeaders().count("x-lodo-requestid"));
    EXPECT_NE(std::string::npos, conn.GetResponseBody().find("LODOAuthFailed"));
    EXPECT_FALSE(conn.GetCurlMessage().empty());
    // The service journal records one request carrying the fixed user-agent and the header value
    // sent.
    const auto journal = server.Journal();
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ("Pyx VornelFS", journal[0].headers.at("user-agent"));
    EXPECT_EQ("2", journal[0].headers.at("x-lodo-test"));

    // No reply at all: below 200 and nothing from the last exchange.
    const uint16_t port = server.port();
    server.Stop();
    // Reset before reuse drops the old channel, so the new URL gets a channel of its own.
    conn.Reset();
    conn.SetURL("http://127.0.0.1:" + std::to_string(port) + "/GetRow");
    const int32_t status = conn.SendRequest();
    EXPECT_LT(status, 200);
    // A non-zero status shows it was actually written, not left at the reset value 0.
    EXPECT_NE(0, status);
    EXPECT_TRUE(conn.GetResponseHeaders().empty());
    EXPECT_TRUE(conn.GetResponseBody().empty());
    EXPECT_FALSE(conn.GetCurlMessage().empty());
}

TEST(HttpConnectionTest, TrimsSpaceCrAndLfButNotTabs) {
    std::string s = " \r\n\tvalue\t \n";
    HttpConnection::StringTrim(&s);
    // Tabs are outside the trimmed set, so they survive at both ends; a null pointer is a no-op.
    EXPECT_EQ("\tvalue\t", s);
    HttpConnection::StringTrim(nullptr);
}

}  // namespace
}  // namespace torrimo::cellvane
