/*
 * Builds per-host HTTP clients and runs calls through them. Create resolves the host and fixes the
 * Host header, endpoint and pool key. Call takes an idle pooled socket or connects one through
 * Connect, runs RunHttpExchange and gives reusable sockets back to the pool. A failure on a reused
 * socket with nothing received is retried once on a new connection.
 */
#include "rpc/http_host_client.h"

#include <cerrno>

#include "rpc/error_code.h"
#include "rpc/http_connection_pool.h"
#include "rpc/http_tls.h"

namespace rpc {

using Clock = std::chrono::steady_clock;

int HttpHostClient::Create(const std::string& host, int port, HttpConnectionPool* pool,
                           std::unique_ptr<HttpHostClient>* out, std::string* error_text,
                           bool tls) {
    std::unique_ptr<HttpHostClient> c(new HttpHostClient);
    // On a failed resolution nothing is stored in *out, and the partly built client is freed.
    int rc = ResolveHost(host, port, &c->addresses_, error_text);
    if (rc != 0) return rc;
    c->host_ = host;
    c->port_ = port;
    // A colon without a leading bracket marks an IPv6 literal, which the Host header needs in
    // brackets: "::1" on port 8080 gives "[::1]:8080". The port is left out when it is 443 with
    // TLS, or 80 without.
    const bool v6_literal = host.find(':') != std::string::npos && host.front() != '[';
    const std::string shown = v6_literal ? "[" + host + "]" : host;
    c->host_header_ = port == (tls ? 443 : 80) ? shown : shown + ":" + std::to_string(port);
    c->endpoint_ = c->addresses_.front().ToString();
    c->tls_ = tls;
    c->pool_key_ = tls ? "tls " + host + " " + c->endpoint_ : c->endpoint_;
    c->pool_ = pool;
    *out = std::move(c);
    return 0;
}

int HttpHostClient::Connect(Clock::time_point call_deadline, int64_t connect_timeout_ms,
                            std::unique_ptr<HttpSocket>* out, std::string* error_text) {
    Clock::time_point deadline = call_deadline;
    // The connect deadline is the earlier of the call deadline and now plus connect_timeout_ms.
    if (connect_timeout_ms > 0) {
        deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(connect_timeout_ms));
    }
    int rc = EHOSTUNREACH;
    // Addresses are tried in order. A time-out stops the loop because every try shares the same
    // deadline, and with no addresses the result is EHOSTUNREACH.
    for (const ResolvedAddress& a : addresses_) {
        rc = HttpSocket::Connect(a, deadline, out, error_text);
        if (rc == 0 || rc == ETIMEDOUT) break;
    }
    if (rc == 0 && tls_) {
        std::shared_ptr<void> ctx = HttpTlsContext(error_text);
        if (!ctx) {
            out->reset();
            return kEFailedSocket;
        }
        (*out)->set_deadline(deadline);
        rc = (*out)->StartTls(ctx, host_, error_text);
        if (rc != 0) out->reset();
    }
    if (rc == ETIMEDOUT) {
        *error_text += " (connect_timeout=" + std::to_string(connect_timeout_ms) + "ms)";
        return kETimedOut;
    }
    return rc;
}

bool HttpHostClient::Call(const HttpRequestData& request, const HttpCallLimits& limits,
                          HttpReplyData* reply, HttpBodySink* body, HttpExchangeError* error) {
    const Clock::time_point deadline =
        limits.timeout_ms > 0 ? Clock::now() + std::chrono::milliseconds(limits.timeout_ms)
                              : Clock::time_point::max();
    // The TLS key also carries HttpTlsGeneration(), so a lookup only finds sockets given back
    // under the same value.
    const std::string pool_key =
        tls_ ? pool_key_ + " " + std::to_string(HttpTlsGeneration()) : pool_key_;
    for (int attempt = 0;; ++attempt) {
        // A retry never takes a pooled connection: the first one was stale already.
        std::unique_ptr<HttpSocket> socket = attempt == 0 ? pool_->TakeIdle(pool_key) : nullptr;
        const bool reused = socket != nullptr;
        if (!reused) {
            *error = HttpExchangeError{};
            int rc = Connect(deadline, limits.connect_timeout_ms, &socket, &error->text);
            if (rc != 0) {
                error->code = rc;
                return false;
            }
        }
        socket->set_deadline(deadline);
        bool reusable = false;
        if (RunHttpExchange(*socket, request, limits.limits, reply, body, &reusable, error)) {
            if (reusable) pool_->GiveBack(pool_key, std::move(socket));
            return true;
        }
        // A pooled connection the server had closed meanwhile: send again on a new one.
        if (reused && error->nothing_received && attempt == 0 && Clock::now() < deadline) continue;
        // Time-out texts are prefixed with the call's timeout and the remote address.
        if (error->code == kETimedOut) {
            error->text = "Reached timeout=" + std::to_string(limits.timeout_ms) + "ms @" +
                          socket->remote() + ": " + error->text;
        }
        return false;
    }
}

}  // namespace rpc
