/*
 * Runs an HTTP/1.1 server, with or without TLS, that turns each accepted connection into a loop of
 * requests answered by a QorStoreHandler. Start builds the TLS context and gives the listener a
 * callback into Impl::Serve. Serve sets an idle timeout, does the handshake and runs Session.
 * Session parses each request header, wraps the still-unread body in a BeastBody that streams it
 * to the handler only on demand, and sends the StoreReply back through WriteReply. Each connection
 * reuses one read buffer and one 1 MiB chunk across its requests, for body reads and file replies
 * alike.
 */
#include "testing/qor_store/qor_store_server.h"

#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <type_traits>

#include "testing/qor_store/http_listener.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_handler.h"
#include "testing/qor_store/store_log.h"

namespace kestrun::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// 1 << 20 is 1 MiB. It sizes the per-connection scratch chunk, which is also the largest piece of
// a declared-length body or of a reply file (over TLS) handled per call.
constexpr size_t kChunk = 1 << 20;
// Set as SO_RCVTIMEO in Serve, so a receive that waits this long gives up.
constexpr int kIdleSeconds = 300;

// Errors that mean the peer has gone or the connection can no longer be used. Session ends quietly
// on these instead of writing an error reply that nobody would read. stream_truncated is a TLS
// peer that closed without a close_notify.
bool IsDisconnect(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::would_block || ec == asio::error::try_again ||
           ec == ssl::error::stream_truncated;
}

// A request body handed to the handler as a one-shot reader that takes bytes off the connection
// only when the handler calls Read, so a handler can refuse a request before any body arrives. It
// borrows the session's stream, buffer, header parser and chunk, so it must not outlive the loop
// pass that built it.
template <class Stream>
class BeastBody : public StoreRequestBody {
  public:
    BeastBody(Stream& stream, beast::flat_buffer& buffer,
              http::request_parser<http::empty_body>& header, bool expect_continue, uint64_t limit,
              std::vector<char>& chunk)
        : stream_(stream),
          buffer_(buffer),
          header_(header),
          expect_continue_(expect_continue),
          limit_(limit),
          chunk_(chunk) {}

    // Pushes the whole body into sink, piece by piece. A repeat call after success returns success
    // without reading. A repeat call after a failed first call reports IncompleteBody, because the
    // stream position is then unknown. A sink error stops the read and is returned unchanged.
    StoreError Read(const Sink& sink) override {
        if (consumed_) return {};
        if (started_) {
            return StoreError::Make(400, "IncompleteBody", "The request body was not read whole.");
        }
        started_ = true;
        beast::error_code ec;
        // The client holds the body back until it gets this interim reply, so the reply is sent
        // only once the body is actually wanted.
        if (expect_continue_) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
            if (ec) return Incomplete();
        }
        // A known length without chunked encoding takes the direct path. Content-Length: 0 also
        // lands here and finishes at once with nothing read.
        if (auto length = header_.content_length(); length && !header_.chunked()) {
            return ReadDeclared(*length, sink);
        }
        // Chunked bodies go through Beast: the header parser is moved into a buffer_body parser
        // that continues where the header read stopped. The session's parser is left moved-from.
        http::request_parser<http::buffer_body> parser(std::move(header_));
        parser.body_limit(limit_);
        while (!parser.is_done()) {
            // Each pass points the parser at the whole chunk again. Afterwards body().size holds
            // the unused room, so the difference is what was filled. need_buffer only means the
            // chunk is full. A pass that filled nothing, such as one that parsed only chunk
            // framing, is skipped.
            parser.get().body().data = chunk_.data();
            parser.get().body().size = chunk_.size();
            http::read(stream_, buffer_, parser, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return Incomplete();
            size_t n = chunk_.size() - parser.get().body().size;
            if (n == 0) continue;
            bytes_ += static_cast<int64_t>(n);
            if (StoreError err = sink(chunk_.data(), n); !err.ok()) return err;
        }
        consumed_ = true;
        return {};
    }
    bool consumed() const override { return consumed_; }
    int64_t bytes_read() const override { return bytes_; }

  private:
    // A body of declared length: what the header read brought along, then straight from the
    // socket into the chunk, a whole chunk per piece (the parser's own route reads a few KiB per
    // system call).
    StoreError ReadDeclared(uint64_t left, const Sink& sink) {
        // Bytes that came in with the header go first, but only up to the declared length, so a
        // pipelined next request stays buffered for the next read_header. They are consumed before
        // any sink error is returned. Example: with 5 MiB declared and 10 KiB buffered, one 10 KiB
        // piece goes out, then 1 MiB socket reads follow.
        if (const size_t buffered = std::min<uint64_t>(buffer_.size(), left); buffered > 0) {
            bytes_ += static_cast<int64_t>(buffered);
            StoreError err = sink(static_cast<const char*>(buffer_.data().data()), buffered);
            buffer_.consume(buffered);
            left -= buffered;
            if (!err.ok()) return err;
        }
        beast::error_code ec;
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk_.size()));
            // asio::read blocks until the piece is full or the stream fails. Bytes that arrived
            // before a failure are still passed on, and the failure counts as a short body only if
            // bytes are still owed.
            const size_t n = asio::read(stream_, asio::buffer(chunk_.data(), want), ec);
            if (n > 0) {
                left -= n;
                bytes_ += static_cast<int64_t>(n);
                if (StoreError err = sink(chunk_.data(), n); !err.ok()) return err;
            }
            if (ec && left > 0) return Incomplete();
        }
        consumed_ = true;
        return {};
    }

    static StoreError Incomplete() {
        return StoreError::Make(400, "IncompleteBody",
                                "The request body is shorter than its declared length.");
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::empty_body>& header_;
    bool expect_continue_;
    uint64_t limit_;
    std::vector<char>& chunk_;
    // started_ is set on the first Read and consumed_ only after the last byte. This is how a
    // repeated Read tells a finished body from a broken one.
    bool started_ = false;
    bool consumed_ = false;
    int64_t bytes_ = 0;
};

// A negative descriptor means the body is in memory and goes out in one write. Otherwise
// file_length bytes from file_offset are sent. Plain TCP uses sendfile, at most 1 GiB per call.
// TLS uses pread into the chunk followed by an encrypted write. EINTR retries. An error or an
// early end of file (n == 0) returns false, which ends the session.
template <class Stream>
bool WriteBody(Stream& stream, StoreReply& reply, std::vector<char>& chunk) {
    beast::error_code ec;
    if (reply.file.get() < 0) {
        asio::write(stream, asio::buffer(reply.body), ec);
        return !ec;
    }
    int64_t offset = reply.file_offset;
    int64_t left = reply.file_length;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // Plain connections send straight from the page cache.
        while (left > 0) {
            off_t off = static_cast<off_t>(offset);
            ssize_t n = ::sendfile(stream.native_handle(), reply.file.get(), &off,
                                   static_cast<size_t>(std::min<int64_t>(left, int64_t{1} << 30)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            offset += n;
            left -= n;
        }
        return true;
    } else {
        while (left > 0) {
            ssize_t n = ::pread(reply.file.get(), chunk.data(),
                                static_cast<size_t>(std::min<int64_t>(left, chunk.size())), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            asio::write(stream, asio::buffer(chunk.data(), static_cast<size_t>(n)), ec);
            if (ec) return false;
            offset += n;
            left -= n;
        }
        return true;
    }
}

// Writes the status line and headers, then the body unless the request is HEAD or the status is
// 204 or 304, which also get no Content-Length. For HEAD, a non-negative head_length replaces the
// computed length, so a HEAD reply can report the size of an object it does not send. Example:
// head_length 10 with an empty body sends Content-Length: 10 and nothing after the header.
template <class Stream>
bool WriteReply(Stream& stream, StoreReply& reply, bool head, bool keep_alive, unsigned version,
                std::vector<char>& chunk) {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    int64_t length =
        reply.file.get() >= 0 ? reply.file_length : static_cast<int64_t>(reply.body.size());
    if (head && reply.head_length >= 0) length = reply.head_length;
    if (reply.status != 204 && reply.status != 304) {
        res.set(http::field::content_length, std::to_string(length));
    }
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    http::write_header(stream, sr, ec);
    if (ec) return false;
    if (head || reply.status == 204 || reply.status == 304) return true;
    return WriteBody(stream, reply, chunk);
}

}  // namespace

// Members are built in declaration order, and the constructor relies on this: options is filled
// before store is built from it, and credentials and controls exist before handler takes them.
class QorStoreServer::Impl {
  public:
    explicit Impl(QorStoreServerOptions opts)
        : options(std::move(opts)),
          store(StoreOptions(options)),
          handler(options, store, credentials, controls) {}

    // clock is copied only when set, so an unset one leaves ObjectStore's own default in place.
    static ObjectStore::Options StoreOptions(const QorStoreServerOptions& o) {
        ObjectStore::Options s;
        s.root = o.root;
        s.auto_create_buckets = o.auto_create_buckets;
        s.fsync = o.fsync;
        s.restore_delay_ms = o.restore_delay_ms;
        s.archive_reads_need_restore = o.archive_reads_need_restore;
        if (o.clock) s.clock = o.clock;
        return s;
    }

    // Runs one accepted connection to its end on the calling thread. On plain TCP the send side is
    // shut after the session and the peer's remaining data is drained before the socket closes.
    // Over TLS, a failed handshake is logged and the connection is dropped without a reply.
    void Serve(tcp::socket& socket) {
        struct timeval tv {
            kIdleSeconds, 0
        };
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (!tls) {
            Session(socket);
            beast::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            Drain(socket);
            return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) {
            StoreLog(1, "TLS handshake failed: " + ec.message());
            return;
        }
        Session(stream);
        stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    }

    // Reads what the peer still sends (an unread body after an early refusal) for a moment, so
    // that closing does not reset the connection before the peer has read the reply.
    static void Drain(tcp::socket& socket) {
        struct timeval tv {
            1, 0
        };
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64 * 1024];
        size_t total = 0;
        beast::error_code ec;
        // Stops after 16 MiB, on the 1 s timeout, or when the peer closes, whichever comes first,
        // so a peer that keeps sending cannot hold the thread.
        while (total < (size_t{16} << 20)) {
            size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec) break;
            total += n;
        }
    }

    // Serves requests until the peer leaves, an error occurs, or a reply ends keep-alive. buffer
    // lives across requests so that bytes read past one message start the next.
    template <class Stream>
    void Session(Stream& stream) {
        beast::flat_buffer buffer;
        buffer.reserve(64 * 1024);  // chunked bodies go through the parser in reads of this size
        std::vector<char> chunk(kChunk);
        for (;;) {
            // A fresh parser for each request. The body limit already applies while the header is
            // read when a length is declared, which is why body_limit can come back from
            // read_header below.
            http::request_parser<http::empty_body> parser;
            parser.header_limit(static_cast<uint32_t>(options.max_header_bytes));
            parser.body_limit(static_cast<uint64_t>(options.max_object_bytes));
            beast::error_code ec;
            http::read_header(stream, buffer, parser, ec);
            if (ec) {
                // A peer that closed between or inside requests gets no reply. Any other parse
                // error is answered once as HTTP/1.1 without keep-alive, and the connection ends
                // because the byte stream cannot be resynchronised.
                if (IsDisconnect(ec) || ec == http::error::partial_message) return;
                std::string code = ec == http::error::header_limit ? "RequestHeaderTooLarge"
                                   : ec == http::error::body_limit ? "EntityTooLarge"
                                                                   : "MalformedRequest";
                StoreReply reply =
                    handler.BadRequest(code, "The request cannot be parsed: " + ec.message() + ".");
                WriteReply(stream, reply, false, false, 11, chunk);
                return;
            }
            auto& msg = parser.get();
            StoreRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            // The path is everything before the first '?'. A target with no '?' gives an empty
            // parameter list, not a failure.
            size_t q = req.target.find('?');
            req.path = req.target.substr(0, q);
            std::optional<std::vector<QueryParam>> query =
                q == std::string::npos ? std::vector<QueryParam>()
                                       : ParseQuery(std::string_view(req.target).substr(q + 1));
            for (const auto& f : msg) {
                req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            }
            if (auto len = parser.content_length()) req.content_length = static_cast<int64_t>(*len);
            // After read_header the parser is done only when no body follows, so has_body is true
            // for a declared non-zero length or a chunked body.
            req.has_body = !parser.is_done();
            bool keep_alive = msg.keep_alive();
            unsigned version = msg.version();
            bool head = msg.method() == http::verb::head;
            if (!query) {
                StoreReply reply =
                    handler.BadRequest("InvalidURI", "The query string is malformed.");
                WriteReply(stream, reply, head, false, version, chunk);
                return;
            }
            req.query = std::move(*query);
            auto expect = msg[http::field::expect];
            // Only an Expect value of exactly 100-continue, in any letter case, makes the body
            // send the interim reply.
            bool expect_continue =
                expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0;
            BeastBody<Stream> body(stream, buffer, parser, expect_continue,
                                   static_cast<uint64_t>(options.max_object_bytes), chunk);
            StoreReply reply;
            // A handler exception becomes a logged 500 InternalError reply, so one failing request
            // does not take down the connection thread.
            try {
                reply = handler.Handle(req, body);
            } catch (const std::exception& e) {
                StoreLog(0, std::string("request failed: ") + e.what());
                reply = handler.BadRequest("InternalError", "The server failed the request.");
                reply.status = 500;
            }
            // The connection stays open only if the client asked for keep-alive, the handler did
            // not set close, and the reply was written.
            keep_alive = keep_alive && !reply.close;
            if (!WriteReply(stream, reply, head, keep_alive, version, chunk) || !keep_alive) return;
        }
    }

    QorStoreServerOptions options;
    ObjectStore store;
    CredentialStore credentials;
    QorStoreControls controls;
    QorStoreHandler handler;
    HttpListener listener;
    std::unique_ptr<ssl::context> tls;
    bool started = false;
};

QorStoreServer::QorStoreServer(QorStoreServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

QorStoreServer::~QorStoreServer() { Stop(); }

// Initialises the store, builds the TLS context when either file is set, and starts the listener.
// On any failure it returns false with a message in *error and leaves started false, so error must
// point to a string. A call on a running server returns true at once.
bool QorStoreServer::Start(std::string* error) {
    if (impl_->started) return true;
    if (StoreError err = impl_->store.Init(); !err.ok()) {
        *error = err.message;
        return false;
    }
    const auto& o = impl_->options;
    if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
        if (o.tls_cert_file.empty() || o.tls_key_file.empty()) {
            *error = "TLS needs both a certificate and a key file";
            return false;
        }
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        beast::error_code ec;
        // Versions below TLS 1.2 are switched off. Each load step runs only if the previous one
        // succeeded, so ec reports the first failure.
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
        if (!ec) ctx->use_certificate_chain_file(o.tls_cert_file, ec);
        if (!ec) ctx->use_private_key_file(o.tls_key_file, ssl::context::pem, ec);
        if (ec) {
            *error = "cannot load TLS certificate or key: " + ec.message();
            return false;
        }
        impl_->tls = std::move(ctx);
    }
    impl_->listener.set_max_connections(o.max_connections);
    // The callback keeps a raw Impl pointer. The destructor calls Stop before impl_ is released.
    Impl* impl = impl_.get();
    if (!impl_->listener.Start(
            o.host, o.port, [impl](tcp::socket& s) { impl->Serve(s); }, error)) {
        return false;
    }
    impl_->started = true;
    StoreLog(1, "serving " + o.root + " on " + address() + (impl_->tls ? " (TLS)" : ""));
    return true;
}

void QorStoreServer::Stop() {
    // Returns early when not running, so the destructor's call after an explicit Stop does
    // nothing.
    if (!impl_->started) return;
    impl_->listener.Stop();
    impl_->started = false;
    StoreLog(1, "stopped");
}

uint16_t QorStoreServer::port() const { return impl_->listener.port(); }

std::string QorStoreServer::address() const {
    const std::string& h = impl_->options.host;
    // IPv6 literals get brackets to keep the port separate: host ::1 on port 8080 gives
    // [::1]:8080.
    std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    return host + ":" + std::to_string(port());
}

bool QorStoreServer::tls() const { return impl_->tls != nullptr; }
CredentialStore& QorStoreServer::credentials() { return impl_->credentials; }
QorStoreControls& QorStoreServer::controls() { return impl_->controls; }
ObjectStore& QorStoreServer::store() { return impl_->store; }

}  // namespace kestrun::testing
