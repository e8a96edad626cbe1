/*
 * Test fixture that, before each test, writes throw-away certificates into a temporary directory,
 * starts the key-management fake on them with one registered access key, and points the
 * process-wide rpc/ HTTP TLS settings at the CA. TearDown stops the fake and resets those
 * settings. Tests that need other fake behaviour fill options_ before SetUp runs.
 */
#pragma once

// A key-management fake over HTTPS with a throw-away CA that the rpc/ HTTP channel trusts, and a
// static access key the fake knows.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/tests/temp_dir.h"
#include "qor/tests/qor_test_env.h"
#include "qor/tests/test_tls.h"
#include "rpc/http_tls.h"
#include "testing/kms/kms_fake_server.h"

namespace kmstest {

class KmsFakeEnv : public ::testing::Test {
  protected:
    static constexpr const char* kKeyId = "kms-test-id";
    static constexpr const char* kKeySecret = "kms-test-secret";

    // The certificates must exist before the fake is built, because the fake reads the server
    // certificate and key paths from its options. Options are copied so that options_ stays as the
    // test set it.
    void SetUp() override {
        ASSERT_TRUE(certs_.make(dir_.str()));
        kestrun::testing::KmsFakeOptions o = options_;
        o.tls_cert_file = certs_.serverCert;
        o.tls_key_file = certs_.serverKey;
        fake_ = std::make_unique<kestrun::testing::KmsFakeServer>(o);
        std::string error;
        ASSERT_TRUE(fake_->Start(&error)) << error;
        fake_->AddAccessKey(kKeyId, kKeySecret);
        // These options are process-wide, so every rpc/ HTTP channel opened during the test trusts
        // the throw-away CA until TearDown resets them.
        rpc::SetHttpTlsOptions({certs_.caCert, true});
    }
    void TearDown() override {
        fake_->Stop();
        rpc::SetHttpTlsOptions({});
    }

    // Each field gets its own shared string. The defaults give the access key registered with the
    // fake, with no token.
    static DezevCredentialInfoPtr staticCredential(const std::string& id = kKeyId,
                                                   const std::string& secret = kKeySecret,
                                                   const std::string& token = "") {
        return std::make_shared<DezevCredentialInfo>(std::make_shared<std::string>(id),
                                                     std::make_shared<std::string>(secret),
                                                     std::make_shared<std::string>(token));
    }

    // Records the pauses instead of sleeping.
    using Pauses = qortest::SleepLog;

    kestrun::testing::KmsFakeOptions options_;  // set before SetUp runs
    kestrun::testing::TempDir dir_;
    qortest::TestCertificates certs_;
    std::unique_ptr<kestrun::testing::KmsFakeServer> fake_;
};

}  // namespace kmstest
