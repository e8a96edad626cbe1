// A local Qor store on 127.0.0.1 (port 0) over a temporary root, with one static key, and small
// helpers to build requests for it. Removed again after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_http_client.h"
#include "rpc/iobuf.h"
#include "testing/qor_store/qor_store_server.h"

namespace qortest {

// mkdtemp fills the XXXXXX template in place and creates a unique directory. On failure this
// returns an empty string, which SetUp asserts against.
inline std::string makeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-sdk-XXXXXX").string();
    char* dir = mkdtemp(tmpl.data());
    return dir ? std::string(dir) : std::string();
}

// Records the pauses a client asked for instead of sleeping.
struct SleepLog {
    std::mutex mu;
    std::vector<int64_t> ms;
    // The lambda captures this, so the SleepLog must outlive any client that holds the sleeper.
    // The mutex guards the vector against concurrent callers.
    std::function<void(std::chrono::milliseconds)> sleeper() {
        return [this](std::chrono::milliseconds d) {
            std::lock_guard<std::mutex> lock(mu);
            ms.push_back(d.count());
        };
    }
    // Returns a copy taken under the lock.
    std::vector<int64_t> taken() {
        std::lock_guard<std::mutex> lock(mu);
        return ms;
    }
};

class QorStoreEnv : public ::testing::Test {
  protected:
    // Configure runs after the defaults are set and before the server is built, so a subclass can
    // override any option. One static credential is registered before Start.
    void SetUp() override {
        dir_ = makeTempDir();
        ASSERT_FALSE(dir_.empty());
        options_.root = dir_ + "/root";
        options_.endpoints = {"qor.test"};
        Configure(options_);
        server_ = std::make_unique<kestrun::testing::QorStoreServer>(options_);
        server_->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        // port() is read only after Start, once the port the server chose is known.
        endpoint_ = "127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        // The server is destroyed before its root directory is removed. Errors from remove_all
        // land in ec and are ignored.
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    virtual void Configure(kestrun::testing::QorStoreServerOptions&) {}

    // Builds path-style requests aimed at the running server. They carry no credentials, so
    // callers set auth themselves.
    std::shared_ptr<QorAbstractHttpRequest> request(HTTP_METHOD method, const std::string& key,
                                                    bool https = false,
                                                    const std::string& bucket = "bkt") {
        auto r = std::make_shared<QorAbstractHttpRequest>();
        r->setMethod(method);
        r->setEndpoint(S(endpoint_));
        r->setSecondLevelDomain(true);
        r->setEnableHttps(https);
        r->setBucket(S(bucket));
        r->setObject(S(key));
        return r;
    }
    std::shared_ptr<QorAbstractHttpResponse> send(
        QorHttpClient& client, const std::shared_ptr<QorAbstractHttpRequest>& r) {
        auto resp = std::make_shared<QorAbstractHttpResponse>();
        client.sendQORRequest(r, resp);
        return resp;
    }
    std::string body(const std::shared_ptr<QorAbstractHttpResponse>& r) {
        // A null body is shown as <null> so assertions can tell it apart from an empty one.
        return r->getRespBody() ? r->getRespBody()->to_string() : "<null>";
    }

    std::string dir_;
    std::string endpoint_;
    kestrun::testing::QorStoreServerOptions options_;
    std::unique_ptr<kestrun::testing::QorStoreServer> server_;
};

}  // namespace qortest
