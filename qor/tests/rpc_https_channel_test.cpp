// TLS of the RPC layer's HTTP channels, against the local Qor store serving HTTPS with a test CA:
// verification by CA file, host names and IP addresses, SNI names, the warning when verification
// is off, and signed object-store requests through the plain transport over https.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/dezev_credential_info.h"
#include "qor/qor_brpc_http_client.h"
#include "qor/tests/qor_test_env.h"
#include "qor/tests/test_tls.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/host_resolver.h"
#include "rpc/http_header.h"
#include "rpc/http_tls.h"
#include "rpc/log.h"
#include "testing/qor_store/qor_store_controls.h"

using namespace qortest;

namespace {

std::vector<std::string> rpcWarnings;
void keepRpcLog(rpc::LogSeverity severity, const char*, int, std::string_view message) {
    if (severity == rpc::LogSeverity::kWarning) rpcWarnings.emplace_back(message);
}

class RpcHttpsChannelTest : public QorStoreEnv {
  protected:
    void Configure(kestrun::testing::QorStoreServerOptions& o) override {
        ASSERT_TRUE(certs_.make(dir_));
        o.tls_cert_file = certs_.serverCert;
        o.tls_key_file = certs_.serverKey;
    }
    void TearDown() override {
        rpc::SetHttpTlsOptions({});
        QorStoreEnv::TearDown();
    }
    // One unsigned GET: the store answers 403 when TLS worked.
    rpc::Controller* call(const std::string& url, rpc::Controller* cntl) {
        rpc::Channel channel;
        rpc::ChannelOptions options;
        options.protocol = "http";
        options.timeout_ms = 3000;
        options.connect_timeout_ms = 2000;
        options.max_retry = 0;
        if (channel.Init(url.c_str(), &options) != 0) {
            cntl->SetFailed(rpc::kEChannel, "init failed");
            return cntl;
        }
        cntl->http_request().uri().SetHttpURL(url + "/bkt/k");
        channel.CallMethod(nullptr, cntl, nullptr, nullptr, nullptr);
        return cntl;
    }
    std::string port() { return std::to_string(server_->port()); }
    TestCertificates certs_;
};

TEST_F(RpcHttpsChannelTest, VerificationCases) {
    rpc::ScopedLoopbackHostsForTesting hosts({"qor.test", "other.test"});
    struct Case {
        const char* name;
        std::string host;
        std::string ca;
        bool verify;
        bool reachesHttp;  // the store answered (its 403 for an unsigned request)
    };
    const std::vector<Case> cases = {
        {"IP address in the certificate", "127.0.0.1", certs_.caCert, true, true},
        {"DNS name by wildcard", "bkt.qor.test", certs_.caCert, true, true},
        {"name not in the certificate", "other.test", certs_.caCert, true, false},
        {"certificate of another CA", "127.0.0.1", certs_.otherCaCert, true, false},
        {"system CAs do not know the test CA", "127.0.0.1", "", true, false},
        {"verification turned off", "other.test", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rpcWarnings.clear();
        rpc::SetLogFunction(&keepRpcLog);
        rpc::SetHttpTlsOptions({c.ca, c.verify});
        rpc::SetLogFunction(nullptr);
        EXPECT_EQ(rpcWarnings.size(), c.verify ? 0u : 1u);
        rpc::Controller cntl;
        call("https://" + c.host + ":" + port(), &cntl);
        ASSERT_TRUE(cntl.Failed());
        if (c.reachesHttp) {
            EXPECT_EQ(cntl.ErrorCode(), rpc::kEHttp) << cntl.ErrorText();
            EXPECT_EQ(cntl.http_response().status_code(), 403);
            EXPECT_EQ(cntl.ErrorText().rfind("HTTP/1.1 403 Forbidden: ", 0), 0u)
                << cntl.ErrorText();
        } else {
            EXPECT_NE(cntl.ErrorCode(), rpc::kEHttp) << cntl.ErrorText();
            EXPECT_NE(cntl.ErrorText().find("TLS handshake"), std::string::npos)
                << cntl.ErrorText();
        }
    }
    // A plain-HTTP client to a TLS port is not mistaken for success either.
    rpc::Controller plain;
    call("http://127.0.0.1:" + port(), &plain);
    EXPECT_TRUE(plain.Failed());
    EXPECT_NE(plain.ErrorCode(), rpc::kEHttp);
}

// The object-store transport reaches an https endpoint through the channel, reusing the
// connection, and judges error replies as over plain HTTP.
TEST_F(RpcHttpsChannelTest, SignedRequestsOverHttps) {
    rpc::SetHttpTlsOptions({certs_.caCert, true});
    auto cred = std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), nullptr);
    QorBrpcHttpClient transport(3000, 2000, 30000);
    transport.updateAuth(cred);
    auto put = request(PUT, "tls/a", true);
    put->setBody(S("over the rpc channel"));
    auto resp = std::make_shared<QorAbstractHttpResponse>();
    transport.sendQorRequest(put, resp);
    ASSERT_EQ(resp->getStatus()->code, 0) << resp->getStatus()->toString();
    transport.reset();
    auto get = request(GET, "tls/a", true);
    transport.sendQorRequest(get, resp);
    ASSERT_EQ(resp->getStatus()->code, 0) << resp->getStatus()->toString();
    EXPECT_EQ(body(resp), "over the rpc channel");
    transport.reset();
    transport.sendQorRequest(request(GET, "tls/none", true), resp);
    EXPECT_EQ(resp->getStatus()->code, 404);
    EXPECT_NE(resp->getStatus()->message->find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_NE(resp->getStatus()->message->find("NoSuchKey"), std::string::npos);
    EXPECT_EQ(server_->controls().Journal().size(), 3u);
}

}  // namespace
