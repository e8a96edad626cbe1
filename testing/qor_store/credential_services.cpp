/*
 * Implements the plain-text test server and the credential JSON document. Start hands each
 * accepted socket to Serve, which reads requests one by one, strips the query and asks Answer for
 * a status and body; Answer updates the request count, then applies injected faults, the GET-only
 * rule and the stored entries. All maps are shared between connections and guarded by mu_. Before
 * Start, port() is 0.
 */
#include "testing/qor_store/credential_services.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testing/qor_store/http_listener.h"
#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Each value is JSON-escaped, and Expiration is the current wall-clock time plus one hour (3600 *
// 1000 ms), written as an ISO date.
std::string CredentialDocument(const std::string& access_key_id, const std::string& secret,
                               const std::string& security_token) {
    return "{\"AccessKeyId\":\"" + JsonEscape(access_key_id) + "\",\"AccessKeySecret\":\"" +
           JsonEscape(secret) + "\",\"SecurityToken\":\"" + JsonEscape(security_token) +
           "\",\"Expiration\":\"" + IsoDate(WallClockMs() + 3600 * 1000) + "\"}";
}

TextHttpServer::TextHttpServer() = default;

TextHttpServer::~TextHttpServer() { Stop(); }

bool TextHttpServer::Start(std::string* error, uint16_t port, const std::string& host) {
    // Each Start makes a new listener, and host_ is kept for url().
    listener_ = std::make_unique<HttpListener>();
    host_ = host;
    return listener_->Start(
        host, port, [this](tcp::socket& s) { Serve(&s); }, error);
}

void TextHttpServer::Stop() {
    if (listener_) listener_->Stop();
}

uint16_t TextHttpServer::port() const { return listener_ ? listener_->port() : 0; }

std::string TextHttpServer::url() const { return "http://" + host_ + ":" + std::to_string(port()); }

void TextHttpServer::Set(const std::string& path, std::string body, int status) {
    std::lock_guard lock(mu_);
    entries_[path] = {status, std::move(body)};
}

void TextHttpServer::Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    entries_.erase(path);
}

void TextHttpServer::FailNext(const std::string& path, int times, int status) {
    std::lock_guard lock(mu_);
    faults_[path] = {times, status};
}

int TextHttpServer::Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

void TextHttpServer::Answer(const std::string& method, const std::string& path, int* status,
                            std::string* body) {
    std::lock_guard lock(mu_);
    // The count covers every request: faulted ones, non-GET ones and unknown paths alike.
    ++requests_[path];
    // The fault for this exact path is checked first, then the empty key for any path; each hit
    // uses up one. After FailNext("/a", 2, 503), the first two requests to /a get 503 and the
    // third falls through.
    for (const std::string& key : {path, std::string()}) {
        auto f = faults_.find(key);
        if (f != faults_.end() && f->second.times > 0) {
            --f->second.times;
            *status = f->second.status;
            *body = "injected failure";
            return;
        }
    }
    // Faults are checked first, so a faulted POST gets the fault status, not 405.
    if (method != "GET") {
        *status = 405;
        *body = "method not allowed";
        return;
    }
    auto it = entries_.find(path);
    if (it == entries_.end()) {
        *status = 404;
        *body = "not found";
        return;
    }
    *status = it->second.status;
    *body = it->second.body;
}

void TextHttpServer::Serve(void* raw_socket) {
    auto& socket = *static_cast<tcp::socket*>(raw_socket);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // A header over 16 KiB or a body over 64 KiB makes the read fail, which closes the
        // connection.
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        const auto& req = parser.get();
        std::string target(req.target());
        // "/x?a=1" becomes "/x", so entries and faults match on the path alone.
        std::string path = target.substr(0, target.find('?'));
        int status = 200;
        std::string body;
        Answer(std::string(req.method_string()), path, &status, &body);
        http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        http::write(socket, res, ec);
        // Keep-alive requests are served on the same socket and buffer until a read or write
        // fails.
        if (ec || !req.keep_alive()) return;
    }
}

}  // namespace kestrun::testing
