/*
 * Holds one process-wide TLS client configuration: the options, an OpenSSL context built lazily
 * for them, and a generation counter. One mutex guards the options and the context, while the
 * counter is atomic. SetHttpTlsOptions replaces the options, drops the context and increments the
 * generation. HttpTlsContext rebuilds the context on its next call and returns the native SSL_CTX,
 * which shares ownership of the Asio wrapper.
 */
#include "rpc/http_tls.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <mutex>

#include "rpc/log.h"

namespace rpc {
namespace {

struct TlsState {
    std::mutex mu;
    HttpTlsOptions options;
    std::shared_ptr<boost::asio::ssl::context> context;  // for `options`; null until first use
    // Atomic so that HttpTlsGeneration can read it without taking mu.
    std::atomic<uint64_t> generation{0};
};

TlsState& State() {
    // Never deleted, so no destructor runs at exit while connections may still use it.
    static TlsState* state = new TlsState();  // used by connections up to process exit
    return *state;
}

}  // namespace

void SetHttpTlsOptions(const HttpTlsOptions& options) {
    if (!options.verify_peer) {
        RPC_LOG(WARNING) << "TLS peer verification of HTTP channels is turned off: https "
                            "servers are not authenticated";
    }
    TlsState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.options = options;
    // Only the cached context is dropped. Contexts already handed out stay alive through their
    // shared pointers.
    s.context.reset();
    s.generation.fetch_add(1);
}

uint64_t HttpTlsGeneration() { return State().generation.load(); }

HttpTlsOptions GetHttpTlsOptions() {
    TlsState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.options;
}

std::shared_ptr<void> HttpTlsContext(std::string* error_text) {
    TlsState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.context) {
        auto ctx =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        boost::system::error_code ec;
        // Offers TLS 1.2 and newer only.
        ctx->set_options(
            boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                boost::asio::ssl::context::no_tlsv1_1,
            ec);
        if (s.options.ca_file.empty()) {
            ctx->set_default_verify_paths(ec);
        } else {
            ctx->load_verify_file(s.options.ca_file, ec);
        }
        // On failure it returns null and leaves s.context unset, so the next call tries the CA
        // load again.
        if (ec) {
            *error_text = "Cannot load the CAs " +
                          (s.options.ca_file.empty() ? std::string("of the system")
                                                     : "of " + s.options.ca_file) +
                          ": " + ec.message();
            return nullptr;
        }
        ctx->set_verify_mode(
            s.options.verify_peer ? boost::asio::ssl::verify_peer : boost::asio::ssl::verify_none,
            ec);
        // Partial-write mode lets SSL_write report a short write, which HttpSocket::WriteAll then
        // completes. Moving-buffer mode allows a retried write to come from a different address.
        SSL_CTX_set_mode(ctx->native_handle(),
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        s.context = std::move(ctx);
    }
    auto ctx = s.context;
    // This aliasing shared_ptr points at the SSL_CTX but owns the Asio context. The handle
    // therefore stays valid after SetHttpTlsOptions drops s.context.
    return std::shared_ptr<void>(ctx, ctx->native_handle());
}

}  // namespace rpc
