/*
 * Each accepted connection runs Serve, which loops over keep-alive requests: it parses one,
 * records it in the journal, takes the front queued reply or a copy of the default, and writes it
 * back. The journal, the reply queue and the default are shared by all connections under one
 * mutex, so queued replies are consumed in arrival order across connections. Tests queue replies
 * with push before issuing requests and read the journal afterwards with requests().
 */
#pragma once

// A small HTTP peer for the S3 SDK's tests, on 127.0.0.1 port 0: it journals every request
// (method, target, headers, body) and answers each with the next scripted reply, or with the
// default reply when none is queued. Used where moto is lenient or cannot be told to fail.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/qor_store/http_listener.h"

namespace s3test {

// Case-insensitive ordering, so header lookups ignore case and two headers differing only in case
// keep one entry, holding the last value read.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string, CaseLess> headers;
    std::string body;

    // A missing header returns the text "<absent>" rather than an empty string, so an empty value
    // stays distinguishable.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : it->second;
    }
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delayMs = 0;
};

class ScriptedS3Server {
  public:
    ScriptedS3Server() {
        std::string error;
        listener_.Start(
            "127.0.0.1", 0, [this](boost::asio::ip::tcp::socket& s) { Serve(s); }, &error);
    }
    ~ScriptedS3Server() { listener_.Stop(); }

    uint16_t port() const { return listener_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    void push(Reply reply) {
        std::lock_guard<std::mutex> lock(mu_);
        replies_.push_back(std::move(reply));
    }
    void setDefault(Reply reply) {
        std::lock_guard<std::mutex> lock(mu_);
        default_ = std::move(reply);
    }
    // Returns a copy taken under the lock, so callers can inspect it while connections keep
    // appending.
    std::vector<SeenRequest> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    // The default reply is kept; only the journal and the queued replies are dropped.
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.clear();
        replies_.clear();
    }

  private:
    void Serve(boost::asio::ip::tcp::socket& socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        for (;;) {
            // Bodies up to a few multipart parts of 8 MiB (the parser's default limit is 1 MiB).
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            boost::beast::error_code ec;
            http::read(socket, buffer, parser, ec);
            if (ec) return;
            http::request<http::string_body> req = parser.release();
            SeenRequest seen;
            seen.method = std::string(req.method_string());
            seen.target = std::string(req.target());
            for (const auto& f : req) {
                seen.headers[std::string(f.name_string())] = std::string(f.value());
            }
            seen.body = req.body();
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // The request is journaled before its reply is chosen, so it is recorded even if
                // writing the reply fails.
                seen_.push_back(seen);
                if (!replies_.empty()) {
                    reply = std::move(replies_.front());
                    replies_.pop_front();
                } else {
                    reply = default_;
                }
            }
            // The delay runs outside the lock, so other connections are not held up by it.
            if (reply.delayMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            for (const auto& [name, value] : reply.headers) res.set(name, value);
            // A HEAD answer sends the header alone, with Content-Length 0 unless the script set
            // one; split mode makes write_header stop after the header.
            if (seen.method == "HEAD") {
                if (res.find(http::field::content_length) == res.end()) {
                    res.set(http::field::content_length, "0");
                }
                http::response_serializer<http::string_body> sr{res};
                sr.split(true);
                http::write_header(socket, sr, ec);
            } else {
                // A scripted Content-Length is left as given even when it differs from the body;
                // otherwise prepare_payload derives it from the body.
                const bool explicitLength = res.find(http::field::content_length) != res.end();
                res.body() = reply.body;
                if (!explicitLength) res.prepare_payload();
                http::write(socket, res, ec);
            }
            if (ec) return;
        }
    }

    kestrun::testing::HttpListener listener_;
    std::mutex mu_;
    std::deque<Reply> replies_;
    Reply default_;
    std::vector<SeenRequest> seen_;
};

}  // namespace s3test
