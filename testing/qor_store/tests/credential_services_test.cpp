// The meta server, instance-metadata and credential-service stand-ins.
#include "testing/qor_store/credential_services.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kestrun::testing {
namespace {

// Status and body of one response.
struct Got {
    int status = 0;
    std::string body;
};

// Opens a new connection for each call, sends one request with no body, and reads one complete
// response. Boost errors throw, which fails the test.
Got HttpGet(uint16_t port, const std::string& target, const char* method = "GET") {
    namespace http = boost::beast::http;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

TEST(CredentialServicesTest, MetaServerAnswersPlainTextAndCanFail) {
    MetaServer meta;
    std::string error;
    ASSERT_TRUE(meta.Start(&error)) << error;
    meta.SetRegion("CN-Test-1");
    meta.SetNetworkType("vpc");
    meta.SetRoleCredentials("role-id", "role-secret", "role-token");
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/cluster-region", 200, "CN-Test-1"},
        {"/cluster-network-type", 200, "vpc"},
        {"/role-access-key-id", 200, "role-id"},
        {"/role-access-key-secret", 200, "role-secret"},
        {"/role-security-token", 200, "role-token"},
        {"/unknown", 404, nullptr},
    };
    for (const auto& c : cases) {
        Got g = HttpGet(meta.port(), c.path);
        EXPECT_EQ(g.status, c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(g.body, c.body) << c.path;
        }
    }
    // The next two requests to this path fail with 503, then the third is served normally.
    meta.FailNext("/cluster-region", 2, 503);
    EXPECT_EQ(HttpGet(meta.port(), "/cluster-region").status, 503);
    EXPECT_EQ(HttpGet(meta.port(), "/cluster-region").status, 503);
    EXPECT_EQ(HttpGet(meta.port(), "/cluster-region").body, "CN-Test-1");
    // The count of 4 is the table's earlier request plus the three above, so failed requests are
    // counted too.
    EXPECT_EQ(meta.Requests("/cluster-region"), 4);
    // A method other than GET on a known path is refused with 405.
    EXPECT_EQ(HttpGet(meta.port(), "/cluster-region", "POST").status, 405);
}

TEST(CredentialServicesTest, ServersRunOnPortsTheTestChooses) {
    // Find two free neighbouring-free ports by binding 0, then reuse them explicitly.
    uint16_t port = 0;
    {
        // Binding port 0 lets the system pick a free port. The probe is destroyed at the end of
        // this block, which frees the port for the server below.
        TextHttpServer probe;
        std::string error;
        ASSERT_TRUE(probe.Start(&error)) << error;
        port = probe.port();
    }
    MetaServer meta;
    std::string error;
    ASSERT_TRUE(meta.Start(&error, port)) << error;
    EXPECT_EQ(meta.port(), port);
    meta.SetRegion("r");
    EXPECT_EQ(HttpGet(port, "/cluster-region").body, "r");
    MetaServer clash;
    // A second server on a port already in use must fail and name that port in its error.
    EXPECT_FALSE(clash.Start(&error, port));
    EXPECT_NE(error.find(std::to_string(port)), std::string::npos);
}

TEST(CredentialServicesTest, InstanceMetadataListsTheRoleAndServesItsDocument) {
    InstanceMetadataServer nox;
    std::string error;
    ASSERT_TRUE(nox.Start(&error)) << error;
    nox.SetRegionId("cn-test-2");
    nox.SetNetworkType("classical");
    // The key id contains a double quote, and the check below expects it escaped with a backslash
    // inside the JSON document.
    nox.SetRole("MyRole", "AK\"1", "SK", "TOKEN");
    EXPECT_EQ(nox.metadata_url(), nox.url() + "/latest/meta-data/");
    EXPECT_EQ(HttpGet(nox.port(), "/latest/meta-data/region-id").body, "cn-test-2");
    EXPECT_EQ(HttpGet(nox.port(), "/latest/meta-data/network-type").body, "classical");
    EXPECT_EQ(HttpGet(nox.port(), "/latest/meta-data/Vessa/Security-credentials/").body, "MyRole");
    std::string doc =
        HttpGet(nox.port(), "/latest/meta-data/Vessa/Security-credentials/MyRole").body;
    EXPECT_NE(doc.find("\"AccessKeyId\":\"AK\\\"1\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"AccessKeySecret\":\"SK\""), std::string::npos);
    EXPECT_NE(doc.find("\"SecurityToken\":\"TOKEN\""), std::string::npos);
}

TEST(CredentialServicesTest, CredentialServiceServesDocumentsByPath) {
    CredentialService sts;
    std::string error;
    ASSERT_TRUE(sts.Start(&error)) << error;
    sts.SetCredentials("/creds", "id", "secret", "token");
    sts.Set("/broken", "{\"AccessKeyId\":\"id\"}");
    // The query string does not stop the path from matching.
    Got good = HttpGet(sts.port(), "/creds?role=x");
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body.front(), '{');
    EXPECT_NE(good.body.find("\"SecurityToken\":\"token\""), std::string::npos);
    EXPECT_EQ(HttpGet(sts.port(), "/broken").body, "{\"AccessKeyId\":\"id\"}");
    // One injected 500, after which the same path answers 200 again.
    sts.FailNext("", 1, 500);
    EXPECT_EQ(HttpGet(sts.port(), "/creds").status, 500);
    EXPECT_EQ(HttpGet(sts.port(), "/creds").status, 200);
}

}  // namespace
}  // namespace kestrun::testing
