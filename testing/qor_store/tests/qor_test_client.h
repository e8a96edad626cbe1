// A small signing HTTP client for the server's own tests: one connection per request.
#pragma once

#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "testing/qor_store/qor_signature.h"
#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reply of one request: the status code, the response headers in the order they arrived with names
// as sent, and the whole body.
struct TestReply {
    int status = 0;
    Pairs headers;
    std::string body;

    // Looks up a name without regard to case and returns the first match. An absent header and an
    // empty value both give an empty string, so use HasHeader to tell them apart.
    std::string Header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        }
        return std::string();
    }
    bool HasHeader(const std::string& name) const {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
            return strcasecmp(h.first.c_str(), name.c_str()) == 0;
        });
    }
    // Text of the first <tag> element of the body.
    std::string Xml(const std::string& tag, size_t from = 0) const {
        size_t b = body.find("<" + tag + ">", from);
        if (b == std::string::npos) return std::string();
        // Skips past the opening tag. For tag "Key", "<Key>" is 5 characters, which is 3 + 2.
        b += tag.size() + 2;
        size_t e = body.find("</" + tag + ">", b);
        // If no closing tag follows, e is npos and substr returns the rest of the body.
        return body.substr(b, e - b);
    }
    std::vector<std::string> XmlAll(const std::string& tag) const {
        std::vector<std::string> out;
        // Searching again from pos + 1 moves past the tag just found. Xml(tag, pos) then finds
        // that same tag again, so each opening tag gives one entry.
        for (size_t pos = body.find("<" + tag + ">"); pos != std::string::npos;
             pos = body.find("<" + tag + ">", pos + 1)) {
            out.push_back(Xml(tag, pos));
        }
        return out;
    }
    std::string Code() const { return Xml("Code"); }
};

// An empty key addresses the bucket itself. With chunked set, the body goes with chunked transfer
// encoding instead of Content-Length.
struct TestRequest {
    std::string method = "GET";
    std::string bucket;
    std::string key;
    Pairs query;
    Pairs headers;
    std::string body;
    bool chunked = false;
};

class QorTestClient {
  public:
    QorTestClient(uint16_t port, std::string access_key_id, std::string secret,
                  std::string token = std::string())
        : port_(port),
          id_(std::move(access_key_id)),
          secret_(std::move(secret)),
          token_(std::move(token)) {}

    // Virtual-host addressing: Host becomes "<bucket>.<endpoint>".
    std::string virtual_host_endpoint;

    // The token, Content-Type and Date headers are added before signing because they are part of
    // the string to sign. The default Content-Type keeps the signed value and the sent value
    // equal. has() compares names with exact case, so "content-type" would not stop the default.
    TestReply Send(TestRequest r) {
        namespace http = boost::beast::http;
        Pairs headers = r.headers;
        auto has = [&](const char* name) {
            return std::any_of(headers.begin(), headers.end(),
                               [&](const auto& h) { return h.first == name; });
        };
        if (!token_.empty()) headers.emplace_back("x-qor-security-token", token_);
        if (!has("Content-Type")) headers.emplace_back("Content-Type", "text/plain");
        headers.emplace_back("Date", HttpDate(WallClockMs()));
        std::vector<QueryParam> query;
        for (const auto& [n, v] : r.query) query.push_back({n, v});
        // The canonical sub-resources go into both the signature and the start of the target's
        // query. Other parameters are appended after them and are not signed. So other starts with
        // "?" only when sub is empty. For example, {("prefix","a")} alone gives "?prefix=a".
        std::string sub = CanonicalSubResources(query);
        std::string other;
        // Sorting after the copy into query means sub sees the caller's order. Sorting by name,
        // then value, fixes the order of the unsigned parameters in the target.
        std::sort(r.query.begin(), r.query.end());
        for (const auto& [n, v] : r.query) {
            if (IsSignedSubResource(n)) continue;
            other += (other.empty() && sub.empty()) ? "?" : "&";
            other += PercentEncode(n) + (v.empty() ? "" : "=" + PercentEncode(v));
        }
        StringToSignParts parts;
        parts.method = r.method;
        // Returns the first header whose name matches exactly, or an empty string when there is
        // none.
        auto value = [&](const char* name) {
            for (const auto& [n, v] : headers) {
                if (n == name) return v;
            }
            return std::string();
        };
        parts.content_md5 = value("Content-MD5");
        parts.content_type = value("Content-Type");
        parts.date = value("Date");
        // Only names that start with lower-case "x-qor-" are signed, in the order they were added.
        // The security token is among them.
        for (const auto& [n, v] : headers) {
            if (n.compare(0, 6, "x-qor-") == 0) parts.qor_headers.emplace_back(n, v);
        }
        // The signed resource is always path-style and uses the key unencoded, even under
        // virtual-host addressing. An empty key gives "/bucket/".
        parts.resource = "/" + r.bucket + "/" + r.key;
        parts.sub_resources = sub;
        // Authorization is appended last, so it is not part of the string it signs.
        headers.emplace_back(
            "Authorization",
            "QOR " + id_ + ":" + HmacSha1Base64(secret_, BuildStringToSign(parts)));
        std::string target = virtual_host_endpoint.empty()
                                 ? "/" + r.bucket + "/" + PercentEncode(r.key)
                                 : "/" + PercentEncode(r.key);
        target += sub + other;
        std::string host =
            virtual_host_endpoint.empty() ? "127.0.0.2" : r.bucket + "." + virtual_host_endpoint;
        return Raw(r.method, target, host, headers, r.body, r.chunked);
    }

    // Sends without signing anything.
    TestReply Raw(const std::string& method, const std::string& target, const std::string& host,
                  const Pairs& headers, const std::string& body, bool chunked = false) {
        namespace http = boost::beast::http;
        // Each call gets a fresh io_context and socket. The connection closes when they go out of
        // scope. A failed connect throws boost::system::system_error.
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        http::request<http::string_body> req;
        req.method_string(method);
        req.target(target);
        req.version(11);
        req.set(http::field::host, host);
        // insert, not set, keeps duplicate names as given.
        for (const auto& [n, v] : headers) req.insert(n, v);
        req.body() = body;
        if (chunked) {
            req.chunked(true);
        } else if (!body.empty() || method == "PUT" || method == "POST") {
            req.content_length(body.size());
        }
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // 1 << 34 bytes (16 GiB) raises Beast's default response body limit so large objects can
        // be read.
        parser.body_limit(uint64_t{1} << 34);
        // A HEAD reply carries Content-Length but no body. Without skip, the parser would wait for
        // body bytes that never come.
        if (method == "HEAD") parser.skip(true);
        http::read(socket, buffer, parser);
        TestReply reply;
        reply.status = static_cast<int>(parser.get().result_int());
        for (const auto& f : parser.get()) {
            reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        reply.body = parser.get().body();
        return reply;
    }

    // Aggregate order is method, bucket, key, query, headers, body.
    TestReply Put(const std::string& bucket, const std::string& key, const std::string& body,
                  Pairs headers = {}) {
        return Send({"PUT", bucket, key, {}, std::move(headers), body});
    }
    TestReply Get(const std::string& bucket, const std::string& key, Pairs headers = {}) {
        return Send({"GET", bucket, key, {}, std::move(headers), ""});
    }
    TestReply Head(const std::string& bucket, const std::string& key, Pairs query = {}) {
        return Send({"HEAD", bucket, key, std::move(query), {}, ""});
    }
    TestReply Delete(const std::string& bucket, const std::string& key) {
        return Send({"DELETE", bucket, key, {}, {}, ""});
    }
    TestReply List(const std::string& bucket, Pairs query) {
        return Send({"GET", bucket, "", std::move(query), {}, ""});
    }

  private:
    uint16_t port_;
    std::string id_;
    std::string secret_;
    std::string token_;
};

// Content-MD5 value of a body.
inline std::string ContentMd5(const std::string& body) {
    // Base64 of the raw 16-byte MD5 digest, not of its hex text.
    std::string raw = Md5Raw(body);
    return Base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

}  // namespace kestrun::testing
