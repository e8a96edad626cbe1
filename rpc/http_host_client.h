// The calls of the HTTP client to one host and port: the names are resolved once, at creation;
// each call takes a pooled keep-alive connection (or connects a new one within the connection
// time-out) and runs one exchange within the call's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/host_resolver.h"
#include "rpc/http_exchange.h"

namespace rpc {

class HttpConnectionPool;

struct HttpCallLimits {
    int64_t timeout_ms = 0;          // whole call, connecting included; <= 0: no limit
    int64_t connect_timeout_ms = 0;  // connecting alone; <= 0: only the call's limit
    HttpLimits limits;
};

class HttpHostClient {
  public:
    // Resolves `host`; returns 0 and the client, or an error code with a text. With `tls` every
    // connection runs the TLS handshake (HttpTlsContext) first.
    static int Create(const std::string& host, int port, HttpConnectionPool* pool,
                      std::unique_ptr<HttpHostClient>* out, std::string* error_text,
                      bool tls = false);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    bool tls() const { return tls_; }
    // The value of the Host header for this server: "host" or "host:port".
    const std::string& host_header() const { return host_header_; }
    // "ip:port" of the first address, the key of the pooled connections.
    const std::string& endpoint() const { return endpoint_; }

    // Sends `request` and reads the whole reply; false with *error on a transport failure.
    // An HTTP error status is not a failure here.
    bool Call(const HttpRequestData& request, const HttpCallLimits& limits, HttpReplyData* reply,
              HttpBodySink* body, HttpExchangeError* error);

  private:
    HttpHostClient() = default;
    int Connect(std::chrono::steady_clock::time_point call_deadline, int64_t connect_timeout_ms,
                std::unique_ptr<HttpSocket>* out, std::string* error_text);

    std::string host_;
    int port_ = 0;
    std::string host_header_;
    std::string endpoint_;
    // Key of the pooled connections: plain and TLS connections to one endpoint never mix.
    std::string pool_key_;
    bool tls_ = false;
    std::vector<ResolvedAddress> addresses_;
    HttpConnectionPool* pool_ = nullptr;
};

}  // namespace rpc
