// Starts a server on 127.0.0.1 port 0 over a fresh temporary root, and removes both afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_server.h"
#include "testing/qor_store/tests/qor_test_client.h"

namespace kestrun::testing {

// mkdtemp rewrites the XXXXXX in tmpl's own buffer and returns null on failure, which becomes the
// empty string that SetUp rejects.
inline std::string MakeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-store-XXXXXX").string();
    char* dir = mkdtemp(tmpl.data());
    return dir ? std::string(dir) : std::string();
}

class QorStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        // The root is a subdirectory of dir_, so dir_ also has room for paths outside the root,
        // which the escape test relies on.
        options_.root = dir_ + "/root";
        options_.endpoints = {"qor.test"};
        // Runs before the server is built, so an override such as SlowRestoreTest's changes the
        // options the server is constructed with.
        Configure(options_);
        server_ = std::make_unique<QorStoreServer>(options_);
        server_->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        // Built after Start because the port is only known once the server listens.
        client_ = std::make_unique<QorTestClient>(server_->port(), "AKID", "secret");
    }
    void TearDown() override {
        // The client is released before the server, and remove_all takes an error_code so a failed
        // cleanup does not throw.
        client_.reset();
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    virtual void Configure(QorStoreServerOptions&) {}

    QorTestClient& client() { return *client_; }
    QorStoreServer& server() { return *server_; }

    std::string dir_;
    QorStoreServerOptions options_;
    std::unique_ptr<QorStoreServer> server_;
    std::unique_ptr<QorTestClient> client_;
};

}  // namespace kestrun::testing
