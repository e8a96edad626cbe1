// The HTTP client transport of Channel (protocol "http"): one attempt of a call is one HTTP/1.1
// exchange with the channel's server over a pooled keep-alive connection. The request is the
// controller's http_request() and request attachment; the reply lands in http_response() and
// the response attachment. A reply outside 2xx fails the call with kEHttp and a text that starts
// with the status line, followed by the start of the reply body.
#include "rpc/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/channel_options.h"
#include "rpc/completion_pool.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/http_connection_pool.h"
#include "rpc/http_header.h"
#include "rpc/http_host_client.h"
#include "rpc/http_settings.h"
#include "rpc/iobuf_body_sink.h"
#include "rpc/log.h"
#include "rpc/settings.h"
#include "rpc/time_util.h"
#include "rpc/uri.h"

namespace rpc {

// A function-local static, so it is built once, on first call, with thread-safe initialization.
HttpSettings& GetHttpSettings() {
    static HttpSettings settings;
    return settings;
}

namespace {

// Compares ASCII letters without regard to case. Casting to unsigned char keeps tolower defined
// for bytes above 127.
bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Header fields the transport writes itself from the message it sends.
bool IsFramingHeader(std::string_view name) {
    // BuildRequest drops user-set copies of these fields. It writes Host itself and writes
    // Content-Length when there is a body. Transfer-Encoding is never passed on, since the body is
    // always framed by Content-Length.
    return IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") ||
           IEquals(name, "Host");
}

// Follows Settings::idle_timeout_s (0 or less keeps idle connections without limit).
void ApplyIdleTimeout(HttpConnectionPool& pool) {
    // Read on every call, so a change to the setting applies from the next call. The seconds are
    // widened to 64 bits before multiplying, so a value like 3,000,000 cannot overflow; 30 becomes
    // 30000 ms. Zero or less maps to one year.
    const int32_t s = GetSettings().idle_timeout_s.load(std::memory_order_relaxed);
    const std::chrono::milliseconds wanted =
        s > 0 ? std::chrono::milliseconds(int64_t{s} * 1000) : std::chrono::hours(24 * 365);
    if (pool.idle_timeout() != wanted) pool.set_idle_timeout(wanted);
}

EndPoint ToEndPoint(const std::string& endpoint_text) {
    EndPoint ep;
    ParseEndPoint(endpoint_text, &ep);  // IPv6 peers stay unset
    return ep;
}

// Strips spaces and tabs at both ends. All-blank input gives an empty string, which Init drops.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// `scheme_prefix` ("http://" or another) is put before a piece that names no scheme.
int NewClient(const std::string& piece, const std::string& scheme_prefix,
              std::unique_ptr<HttpHostClient>* out, std::string* error) {
    std::string url = piece;
    if (url.find("://") == std::string::npos) url = scheme_prefix + url;
    URI uri;
    if (uri.SetHttpURL(url) != 0 || uri.host().empty()) {
        *error = "Invalid HTTP server address \"" + StripUserInfo(piece) + "\"";
        return kEChannel;
    }
    std::string scheme = uri.scheme();
    // The scheme is compared in lower case, so "HTTPS" is accepted; the error text still shows it
    // as written.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") {
        *error = "Scheme \"" + uri.scheme() + "\" of " + uri.ToString() +
                 " is not supported by the HTTP channel";
        return kEChannel;
    }
    const bool tls = scheme == "https";
    const int port = uri.port() > 0 ? uri.port() : (tls ? 443 : 80);
    return HttpHostClient::Create(uri.host(), port, &HttpConnectionPool::Global(), out, error, tls);
}

class HttpTransport : public ChannelTransport {
  public:
    // `address`: "host[:port]", a URL "http://host[:port][/path]", or a list of those joined by
    // commas (the scheme may be written once, before the first host). Hosts that do not resolve
    // are left out; Init fails only when none is left.
    int Init(const std::string& address, const ChannelOptions& options,
             std::string* error) override {
        std::vector<std::string> pieces;
        size_t start = 0;
        // Splitting runs to one past the end, so a trailing comma or ",," gives empty pieces that
        // are dropped. Example: " a:80 , ,b " yields "a:80" and "b".
        while (start <= address.size()) {
            size_t comma = address.find(',', start);
            if (comma == std::string::npos) comma = address.size();
            std::string piece = Trim(address.substr(start, comma - start));
            if (!piece.empty()) pieces.push_back(std::move(piece));
            start = comma + 1;
        }
        if (pieces.empty()) {
            *error = "No HTTP server in address \"" + StripUserInfo(address) + "\"";
            return kEChannel;
        }
        const size_t sep = pieces.front().find("://");
        const std::string scheme_prefix =
            sep == std::string::npos ? "http://" : pieces.front().substr(0, sep + 3);
        // When no client could be made, Init returns the code of the last failing piece, with
        // *error holding that piece's text. A failing piece is only logged when the list has more
        // than one piece.
        int last_rc = 0;
        for (const std::string& piece : pieces) {
            std::unique_ptr<HttpHostClient> client;
            last_rc = NewClient(piece, scheme_prefix, &client, error);
            if (last_rc == 0) {
                clients_.push_back(std::move(client));
            } else if (pieces.size() > 1) {
                RPC_LOG(WARNING) << "Leaving out HTTP server " << StripUserInfo(piece) << ": "
                                 << *error;
            }
        }
        if (clients_.empty()) return last_rc;
        // Stored only once at least one client exists. It becomes the connect limit of every call.
        connect_timeout_ms_ = options.connect_timeout_ms;
        return 0;
    }

    void IssueCall(const TransportCall& call, std::function<void()> on_done) override {
        // A synchronous call runs on the caller's thread. Otherwise the exchange and on_done run
        // in the completion pool. The lambda captures this, so the transport must outlive its
        // pending calls.
        if (call.synchronous) {
            Run(call);
            on_done();
            return;
        }
        RunInCompletionPool([this, call, on_done = std::move(on_done)] {
            Run(call);
            on_done();
        });
    }

    std::string Describe() const override {
        std::string d = "http";
        for (const auto& c : clients_) d += " " + c->host_header() + " (" + c->endpoint() + ")";
        return d;
    }

  private:
    void Run(const TransportCall& call) {
        Controller* cntl = call.cntl;
        // Servers of a list take turns; an attempt the channel retries goes to the next one.
        HttpHostClient& client =
            *clients_[next_.fetch_add(1, std::memory_order_relaxed) % clients_.size()];
        // Set before any failure can occur, so errors name the chosen server.
        cntl->set_remote_side(ToEndPoint(client.endpoint()));
        // Each attempt starts from an empty reply, so fields of an earlier one never mix in.
        cntl->http_response().Clear();
        cntl->response_attachment().clear();
        const HttpHeader& header = cntl->http_request();
        HttpRequestData request;
        // BuildRequest marks the controller failed itself when it returns false.
        if (!BuildRequest(*cntl, header, client, &request)) return;

        HttpCallLimits limits;
        limits.connect_timeout_ms = connect_timeout_ms_;
        // A negative deadline means no time limit. The time left is rounded up to whole
        // milliseconds with a minimum of 1: 1500 µs gives 2 ms, and 1 µs gives 1 ms rather than 0.
        if (call.deadline_us >= 0) {
            const int64_t left_us = call.deadline_us - MonotonicMicros();
            if (left_us <= 0) {
                cntl->SetFailed(kETimedOut, "Reached timeout before sending to %s",
                                client.endpoint().c_str());
                return;
            }
            limits.timeout_ms = std::max<int64_t>(1, (left_us + 999) / 1000);
        }
        // The controller's own limit wins when it is 0 or more; otherwise the Settings value
        // applies. A negative result is clamped to 0. The header limit never drops below 1024, so
        // a setting of 100 becomes 1024.
        const int64_t max_body = cntl->max_response_body_size() >= 0
                                     ? cntl->max_response_body_size()
                                     : GetSettings().max_body_size.load();
        limits.limits.max_body_size = static_cast<uint64_t>(std::max<int64_t>(0, max_body));
        limits.limits.max_header_size =
            static_cast<size_t>(std::max<int64_t>(1024, GetHttpSettings().max_header_size.load()));
        // Applied on each call, so a changed idle_timeout_s reaches the shared pool.
        ApplyIdleTimeout(HttpConnectionPool::Global());

        HttpReplyData reply;
        IOBuf body;
        IOBufBodySink sink(&body);
        HttpExchangeError error;
        if (!client.Call(request, limits, &reply, &sink, &error)) {
            // The error text is passed through "%s", so a '%' inside it is not read as a format
            // directive.
            cntl->SetFailed(error.code, "%s", error.text.c_str());
            return;
        }
        HttpHeader& response = cntl->http_response();
        response.set_status_code(reply.status);
        std::string reason = reply.reason;
        // An empty reason phrase is filled with Beast's standard phrase for the status, e.g. "Not
        // Found" for 404.
        if (reason.empty()) {
            reason = std::string(boost::beast::http::obsolete_reason(
                static_cast<boost::beast::http::status>(reply.status)));
        }
        response.set_reason_phrase(reason);
        for (const auto& [name, value] : reply.headers) {
            response.SetHeader(name, value);
            if (IEquals(name, "Content-Type")) response.set_content_type(value);
        }
        // Any status outside 200–299, including 1xx, fails the call. The status, headers and body
        // are still stored, so callers can inspect the reply after the failure. The quote is
        // capped at max_error_length bytes, 2048 by default.
        if (reply.status < 200 || reply.status > 299) {
            const int64_t cap = std::max<int64_t>(0, GetHttpSettings().max_error_length.load());
            std::string quoted;
            body.copy_to(&quoted, static_cast<size_t>(cap));
            cntl->SetFailed(kEHttp, "HTTP/1.1 %d %s: %s", reply.status, reason.c_str(),
                            quoted.c_str());
        }
        cntl->response_attachment().append(std::move(body));
    }

    static bool BuildRequest(Controller& cntl, const HttpHeader& header,
                             const HttpHostClient& client, HttpRequestData* request) {
        const char* method = HttpMethodName(header.method());
        // HttpMethodName returns "UNKNOWN" for a method it has no name for, and such a request is
        // refused.
        if (std::string_view(method) == "UNKNOWN") {
            cntl.SetFailed(kERequest, "Unknown HTTP method %d", static_cast<int>(header.method()));
            return false;
        }
        request->method = method;
        const URI& uri = header.uri();
        // Path and query; a fragment never goes on the wire.
        request->target = uri.path().empty() ? "/" : uri.path();
        if (!uri.query().empty()) request->target.append("?").append(uri.query());
        // Going by its error text, the check refuses blanks and control characters, which would
        // break the request line.
        if (!IsSafeRequestTarget(request->target)) {
            cntl.SetFailed(kERequest,
                           "Refused to send a request target with blanks or control "
                           "characters");
            return false;
        }
        // The extra 3 slots cover the generated Host, Content-Type and Content-Length.
        request->headers.reserve(header.HeaderCount() + 3);
        const std::string* host = header.GetHeader("Host");
        std::string host_value;
        // An explicit Host header wins. Next comes the URI's host, with its port only when it
        // differs from the scheme default: port 8080 gives "h:8080", while 443 over TLS adds no
        // port. Last comes the client's own host header.
        if (host) {
            host_value = *host;
        } else if (!uri.host().empty()) {
            host_value = uri.host();
            if (uri.port() > 0 && uri.port() != (client.tls() ? 443 : 80))
                host_value += ":" + std::to_string(uri.port());
        } else {
            host_value = client.host_header();
        }
        request->headers.emplace_back("Host", std::move(host_value));
        bool has_content_type = false;
        for (auto it = header.HeaderBegin(); it != header.HeaderEnd(); ++it) {
            if (IsFramingHeader(it->first)) continue;
            has_content_type = has_content_type || IEquals(it->first, "Content-Type");
            request->headers.push_back(*it);
        }
        // The content_type field is only used when no header already gives a Content-Type.
        if (!has_content_type && !header.content_type().empty()) {
            request->headers.emplace_back("Content-Type", header.content_type());
        }
        // Every header, including the generated Host, is checked before anything is sent. One bad
        // header rejects the whole request.
        for (const auto& [name, value] : request->headers) {
            if (!IsSafeHeaderName(name) || !IsSafeHeaderValue(value)) {
                // Never echo the value: it may be a credential.
                cntl.SetFailed(kERequest,
                               "Refused to send header \"%s\": its name or value holds a line "
                               "break, a NUL byte or a character not allowed there",
                               IsSafeHeaderName(name) ? name.c_str() : "<invalid name>");
                return false;
            }
        }
        const IOBuf& attachment = cntl.request_attachment();
        // PUT and POST always carry a Content-Length, so an empty PUT sends "Content-Length: 0".
        // Other methods send it only when the attachment has bytes.
        const bool has_body = !attachment.empty() || header.method() == HTTP_METHOD_PUT ||
                              header.method() == HTTP_METHOD_POST;
        if (has_body) {
            request->headers.emplace_back("Content-Length", std::to_string(attachment.size()));
        }
        // The body points into the attachment's blocks without copying them. The attachment must
        // therefore stay unchanged until client.Call returns in Run.
        request->body.reserve(attachment.backing_block_num());
        for (size_t i = 0; i < attachment.backing_block_num(); ++i) {
            std::string_view b = attachment.backing_block(i);
            request->body.push_back(iovec{const_cast<char*>(b.data()), b.size()});
        }
        request->body_size = attachment.size();
        return true;
    }

    std::vector<std::unique_ptr<HttpHostClient>> clients_;
    // Round-robin counter shared by concurrent calls. Relaxed ordering is enough because it only
    // spreads load.
    std::atomic<size_t> next_{0};
    // Stays -1 until Init copies ChannelOptions::connect_timeout_ms into it.
    int64_t connect_timeout_ms_ = -1;
};

}  // namespace

std::unique_ptr<ChannelTransport> NewHttpTransport() { return std::make_unique<HttpTransport>(); }

}  // namespace rpc
