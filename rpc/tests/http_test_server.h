// A small HTTP/1.1 server for the tests of the HTTP client, on Boost.Beast: it binds 127.0.0.1
// port 0, serves each connection on its own thread, records every request it parsed and answers
// with what the test's handler returns (a normal reply, a chunked one, raw bytes, a stall or a
// close). Stop() (also run by the destructor) closes everything and joins every thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_test {

// One parsed request as the server saw it. Headers keep their arrival order and duplicates, so
// HeaderCount can tell whether the client sent a header once or several times.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // Case-insensitive lookup that returns the first matching value, or an empty string when there
    // is none, so an absent header and an empty one look the same here.
    std::string Header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (boost::beast::iequals(n, name)) return v;
        }
        return {};
    }
    size_t HeaderCount(const std::string& name) const {
        size_t c = 0;
        for (const auto& [n, v] : headers) c += boost::beast::iequals(n, name) ? 1 : 0;
        return c;
    }
};

// Serve and Send apply these fields in order. A stall or delay comes first, then drop. Inside
// Send, raw is checked before any reply is built, and shared_body takes the place of body.
struct TestReply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<const std::string> shared_body;  // sent instead of `body` when set
    size_t chunk_size = 0;                           // > 0: sent chunked, in pieces this large
    std::string raw;                                 // sent as-is instead of a reply when set
    bool close_after = false;                        // close the connection after sending
    bool stall = false;                  // send nothing and keep the connection open until Stop()
    bool drop = false;                   // close the connection without answering
    std::chrono::milliseconds delay{0};  // wait before answering
};

class HttpTestServer {
  public:
    using Handler = std::function<TestReply(const RecordedRequest&)>;

    // Binding port 0 lets the kernel pick a free port, which is read back after bind. The accept
    // thread starts last, so the acceptor it uses is already listening; acceptor_ is declared
    // after ioc_ and so is built from an initialized io_context.
    explicit HttpTestServer(Handler handler) : handler_(std::move(handler)), acceptor_(ioc_) {
        namespace net = boost::asio;
        net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~HttpTestServer() { Stop(); }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://" + address(); }
    // Counts every accepted connection, including ones already closed.
    int connections() const { return accepted_.load(); }
    // Returns a copy taken under the lock, so a test can inspect it while connection threads keep
    // appending.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // The stopped_ flag makes a second call return at once. Shutting down each socket wakes
    // blocking reads in Serve. The notify wakes stalled or delayed replies, and shutting down the
    // acceptor wakes the blocking accept.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            for (auto& c : conns_) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
        }
        stall_cv_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (accept_thread_.joinable()) accept_thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
        // The list is swapped out only after the accept thread is joined, so no Conn can be added
        // later. The threads are joined without the lock because Serve takes mutex_ itself;
        // destroying the list afterwards closes the sockets.
        std::list<std::unique_ptr<Conn>> conns;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conns.swap(conns_);
        }
        for (auto& c : conns) {
            if (c->thread.joinable()) c->thread.join();
        }
    }

  private:
    // Each Conn is owned through a unique_ptr in a std::list, so the raw pointer handed to Serve
    // stays valid while later connections are added.
    struct Conn {
        explicit Conn(boost::asio::io_context& ioc) : socket(ioc) {}
        boost::asio::ip::tcp::socket socket;
        std::thread thread;
        int id = 0;
    };

    // After each blocking accept, the loop checks stopped_ under the lock. A connection accepted
    // during Stop is dropped, and any other accept error is skipped so the loop accepts again.
    void AcceptLoop() {
        for (;;) {
            auto conn = std::make_unique<Conn>(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(conn->socket, ec);
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return;
            if (ec) continue;
            conn->socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
            // The id comes from a pre-increment, so the first connection gets 1 and the second
            // gets 2.
            conn->id = ++accepted_;
            Conn* raw = conn.get();
            conns_.push_back(std::move(conn));
            // The thread starts while the lock is held. Serve only takes mutex_ when it records
            // its first request, so it waits until this iteration releases the lock.
            raw->thread = std::thread([this, raw] { Serve(raw); });
        }
    }

    // Each loop reads one request, records it, asks the handler, and then waits or replies; it
    // repeats while the client keeps the connection alive. A new parser is made for every message,
    // but the buffer is kept because it may already hold bytes of the next pipelined request.
    void Serve(Conn* conn) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(1ULL << 30);
            parser.header_limit(1 << 20);
            http::read(conn->socket, buffer, parser, ec);
            // This also ends the loop when the client closes (end of stream) or when Stop shuts
            // the socket down.
            if (ec) break;
            const auto& req = parser.get();
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& f : req) {
                rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            }
            rec.body = req.body();
            rec.connection = conn->id;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The request is recorded before the handler runs, so requests() lists it even
                // when the reply stalls, drops or never gets written.
                requests_.push_back(rec);
            }
            // The handler is called without the lock and may run at the same time on several
            // connection threads.
            TestReply reply = handler_(rec);
            if (reply.delay.count() > 0 || reply.stall) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (reply.stall) {
                    // A stall ends only through Stop; the predicate guards against spurious
                    // wakeups.
                    stall_cv_.wait(lock, [this] { return stopped_; });
                    break;
                }
                // A delay of, say, 50 ms ends early if Stop runs during it, and then nothing is
                // sent.
                stall_cv_.wait_for(lock, reply.delay, [this] { return stopped_; });
                if (stopped_) break;
            }
            if (reply.drop) break;
            if (!Send(conn, rec, reply, ec) || reply.close_after) break;
            // keep_alive() is false for "Connection: close" and for HTTP/1.0 without keep-alive,
            // which ends the connection after one reply.
            if (!req.keep_alive()) break;
        }
        // Closed by Stop() once this thread is joined, so the descriptor is never reused early.
        conn->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    // Only the header goes through Beast's serializer, using an empty body. The body bytes are
    // written by hand so that chunk sizes can be chosen. Returns false on any write error.
    static bool Send(Conn* conn, const RecordedRequest& req, const TestReply& reply,
                     boost::system::error_code& ec) {
        namespace http = boost::beast::http;
        namespace net = boost::asio;
        if (!reply.raw.empty()) {
            net::write(conn->socket, net::buffer(reply.raw), ec);
            return !ec;
        }
        const std::string& body = reply.shared_body ? *reply.shared_body : reply.body;
        http::response<http::empty_body> res;
        res.result(reply.status);
        if (!reply.reason.empty()) res.reason(reply.reason);
        for (const auto& [n, v] : reply.headers) res.insert(n, v);
        if (reply.chunk_size > 0) {
            res.chunked(true);
        } else if (req.method != "HEAD" || res.find(http::field::content_length) == res.end()) {
            res.content_length(body.size());
        }
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(conn->socket, sr, ec);
        if (ec) return false;
        if (req.method == "HEAD") return true;
        if (reply.chunk_size > 0) {
            // With a 10-byte body and chunk_size 4, the chunks are 4, 4 and 2 bytes, then the last
            // chunk. An empty body sends only the last chunk.
            for (size_t off = 0; off < body.size(); off += reply.chunk_size) {
                size_t n = std::min(reply.chunk_size, body.size() - off);
                net::write(conn->socket, http::make_chunk(net::buffer(body.data() + off, n)), ec);
                if (ec) return false;
            }
            net::write(conn->socket, http::make_chunk_last(), ec);
            return !ec;
        }
        net::write(conn->socket, net::buffer(body), ec);
        return !ec;
    }

    Handler handler_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread accept_thread_;
    // Atomic so that connections() can read it without the lock.
    std::atomic<int> accepted_{0};
    // Guards stopped_, conns_ and requests_; stall_cv_ waits on it too.
    mutable std::mutex mutex_;
    std::condition_variable stall_cv_;
    bool stopped_ = false;
    std::list<std::unique_ptr<Conn>> conns_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace rpc_test
