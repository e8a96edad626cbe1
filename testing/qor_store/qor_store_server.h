// Local Qor object-store server for tests, demos and benchmarks.
//
//   QorStoreServerOptions opts;
//   opts.root = dir;                       // objects live here
//   QorStoreServer server(opts);
//   server.credentials().Put({"id", "secret"});
//   server.Start(&error);                  // 127.0.0.1, port 0 by default
//   ... talk to 127.0.0.1:server.port() ...
//   server.Stop();                         // also done by the destructor
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/qor_store/credential_store.h"
#include "testing/qor_store/qor_store_controls.h"

namespace kestrun::testing {

class ObjectStore;

struct QorStoreServerOptions {
    std::string root;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // Host names under which buckets are addressed as "<bucket>.<name>". A request whose host
    // is one of these names, an IP address or "localhost" names its bucket in the path.
    std::vector<std::string> endpoints;
    // PEM files; TLS is on when both are set.
    std::string tls_cert_file;
    std::string tls_key_file;
    bool auto_create_buckets = true;
    bool fsync = false;
    int64_t restore_delay_ms = 0;
    bool archive_reads_need_restore = true;
    size_t max_header_bytes = 16 * 1024;
    int64_t max_object_bytes = int64_t{64} << 30;
    size_t max_xml_body_bytes = 4 << 20;
    size_t max_connections = 512;
    // Wall clock in milliseconds; tests may replace it.
    std::function<int64_t()> clock;
};

class QorStoreServer {
  public:
    explicit QorStoreServer(QorStoreServerOptions options);
    ~QorStoreServer();
    QorStoreServer(const QorStoreServer&) = delete;
    QorStoreServer& operator=(const QorStoreServer&) = delete;

    bool Start(std::string* error);
    void Stop();
    uint16_t port() const;
    // "host:port" of the listener.
    std::string address() const;
    bool tls() const;

    CredentialStore& credentials();
    QorStoreControls& controls();
    ObjectStore& store();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::testing
