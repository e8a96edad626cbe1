// The HTTPS transport over libcurl against the local Qor store serving TLS with a test CA.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/error_msg.h"
#include "qor/qor_curl_http_client.h"
#include "qor/qor_http_client.h"
#include "qor/tests/qor_test_env.h"
#include "qor/tests/test_tls.h"
#include "testing/qor_store/qor_store_controls.h"

using namespace qortest;

namespace {

class QorHttpsTest : public QorStoreEnv {
  protected:
    // Creates the test CA and server certificate under dir_ and points the store's TLS options at
    // them. A failed ASSERT here only returns from Configure.
    void Configure(kestrun::testing::QorStoreServerOptions& o) override {
        ASSERT_TRUE(certs_.make(dir_));
        o.tls_cert_file = certs_.serverCert;
        o.tls_key_file = certs_.serverKey;
    }
    void TearDown() override {
        // qorCurlPool() is shared across tests, so its TLS setting is reset to an empty CA path
        // with verification on before the base teardown.
        qorCurlPool().setTls("", true);
        QorStoreEnv::TearDown();
    }
    std::unique_ptr<QorHttpClient> client(int retries) {
        auto cred = std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), nullptr);
        auto c = std::make_unique<QorHttpClient>(S(endpoint_), cred, retries, 5000, 2000, 30000);
        c->setSleeper(sleeps_.sleeper());
        return c;
    }
    TestCertificates certs_;
    SleepLog sleeps_;
};

TEST_F(QorHttpsTest, PutGetHeadDeleteOverVerifiedTls) {
    // Trusts the test CA, with verification on.
    qorCurlPool().setTls(certs_.caCert, true);
    auto c = client(2);
    auto put = request(PUT, "tls/obj", true);
    put->setBody(S("secure bytes"));
    auto r = send(*c, put);
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    EXPECT_FALSE(r->getRequestId()->empty());

    auto get = send(*c, request(GET, "tls/obj", true));
    ASSERT_EQ(get->getStatus()->code, 0) << get->getStatus()->toString();
    EXPECT_EQ(body(get), "secure bytes");
    // 12 is the byte count of "secure bytes".
    EXPECT_EQ(*get->getHeader("Content-Length"), "12");

    auto head = send(*c, request(HEAD, "tls/obj", true));
    EXPECT_EQ(head->getStatus()->code, 0);
    EXPECT_EQ(body(head), "");  // a reply without body leaves an empty body

    auto missing = send(*c, request(GET, "tls/none", true));
    EXPECT_EQ(missing->getStatus()->code, 404);  // final from the status, at once
    // The message is built from the status code alone, while the store's NoSuchKey error document
    // stays available as the body.
    EXPECT_EQ(*missing->getStatus()->message, "No error ERROR_CODE : 404");
    EXPECT_NE(body(missing).find("NoSuchKey"), std::string::npos);
    EXPECT_TRUE(sleeps_.taken().empty());

    auto del = send(*c, request(DELETE, "tls/obj", true));
    EXPECT_EQ(del->getStatus()->code, 0);
    // These requests ran one after another, so one TLS transport was reused and returned to the
    // idle pool, and no plain transport was opened.
    EXPECT_EQ(c->idleTransports(true), 1u);
    EXPECT_EQ(c->idleTransports(false), 0u);
}

TEST_F(QorHttpsTest, UntrustedCertificateIsRefused) {
    struct Case {
        const char* name;
        std::string ca;
        bool verify;
        int code;
    };
    // With a foreign CA or the system CA store, the test certificate is refused and the call fails
    // as kQorOpError. With verification off, the same certificate is accepted.
    const std::vector<Case> cases = {
        {"other CA", certs_.otherCaCert, true, ErrorCode::kQorOpError},
        {"system CAs", "", true, ErrorCode::kQorOpError},
        {"verification off", "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorCurlPool().setTls(c.ca, c.verify);
        server_->controls().ClearJournal();
        auto cl = client(1);
        auto put = request(PUT, "k", true);
        put->setBody(S("x"));
        auto r = send(*cl, put);
        EXPECT_EQ(r->getStatus()->code, c.code) << r->getStatus()->toString();
        // A refused handshake means no request reaches the store, so the journal is empty exactly
        // when the call failed.
        EXPECT_EQ(server_->controls().Journal().empty(), c.code != 0);
    }
}

TEST_F(QorHttpsTest, EmptyObjectAfterFailedAttempt) {
    qorCurlPool().setTls(certs_.caCert, true);
    auto c = client(3);
    ASSERT_EQ(send(*c, request(PUT, "empty", true))->getStatus()->code, 0);
    kestrun::testing::FaultRule once;
    once.method = "GET";
    once.key_prefix = "empty";
    once.status = 500;
    once.error_code = "InternalError";
    server_->controls().Inject(once);
    auto r = send(*c, request(GET, "empty", true));
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    EXPECT_EQ(body(r), "");
    // A single retry follows the injected 500, hence one 500 ms pause.
    EXPECT_EQ(sleeps_.taken(), (std::vector<int64_t>{500}));
}

TEST_F(QorHttpsTest, HandlePoolGrowsTwoSixSixteen) {
    qorCurlPool().setTls(certs_.caCert, true);
    auto c = client(1);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&, i] {
            auto put = request(PUT, "p" + std::to_string(i), true);
            put->setBody(S("x"));
            if (send(*c, put)->getStatus()->code != 0) ++failed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Twenty concurrent puts make the curl handle pool grow; only 2, 6 or 16 created handles are
    // accepted.
    const int created = qorCurlPool().createdCount();
    EXPECT_TRUE(created == 2 || created == 6 || created == 16) << created;
    EXPECT_LE(c->idleTransports(true), QorHttpClient::kPoolSize);
}

}  // namespace
