// TLS of the HTTP client channels ("https://" addresses): the client context shared by every
// connection, built on OpenSSL through Boost.Asio's context. Peers are verified against the
// system CAs by default, or against a CA file; host names (or IP addresses) are checked against
// the certificate and sent as SNI. Turning verification off is possible and logs a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rpc {

struct HttpTlsOptions {
    // PEM file of the CAs to trust; empty trusts the system's CAs.
    std::string ca_file;
    bool verify_peer = true;
};

// Applies to connections made afterwards.
void SetHttpTlsOptions(const HttpTlsOptions& options);
HttpTlsOptions GetHttpTlsOptions();
// Grows with every SetHttpTlsOptions: connections made under other options are not reused.
uint64_t HttpTlsGeneration();

// The native OpenSSL context (an SSL_CTX) for the current options, kept alive by the returned
// pointer; null with a text when it cannot be built (an unreadable CA file).
std::shared_ptr<void> HttpTlsContext(std::string* error_text);

}  // namespace rpc
