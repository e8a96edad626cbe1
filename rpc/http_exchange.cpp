/*
 * Sends one HTTP/1.1 request over an HttpSocket and reads its reply, using Beast only to parse the
 * reply. RunHttpExchange sends the serialized head and the caller's body buffers in one gathered
 * write, then reads the reply header with a Beast parser. The body then takes one of two paths.
 * With a declared Content-Length, bytes already in the read buffer are copied out and the rest is
 * read through HttpBodySink::ReadFrom. Chunked or close-delimited bodies go through a second
 * parser, whose SinkBody reader pushes decoded bytes into the sink. SetIoError turns any socket or
 * parser error into an HttpExchangeError code and text.
 */
#include "rpc/http_exchange.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "rpc/error_code.h"
#include "rpc/http_token.h"

namespace rpc {
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// A Beast body that hands every parsed body byte to an HttpBodySink (chunked and
// close-delimited replies; replies of declared length bypass the parser).
struct SinkBody {
    // Shared by the parser's body and its reader: the sink to feed and a running count of body
    // bytes handed to it, later used as the body size and in error texts.
    struct value_type {
        HttpBodySink* sink = nullptr;
        uint64_t received = 0;
    };
    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
        // The declared length is ignored here; the parser's body_limit is what bounds the body.
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        // Consumes every buffer whole and returns the total, so Beast never has to offer the same
        // bytes twice.
        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            size_t n = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b(*it);
                v_.sink->Append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            // The count spans all put calls, e.g. decoded chunks of 100 and 50 bytes leave it at
            // 150.
            v_.received += n;
            ec = {};
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

      private:
        value_type& v_;
    };
};

// Treats both the Asio timed_out value and a raw ETIMEDOUT of the system category as a time-out.
bool IsTimeout(const error_code& ec) {
    return ec == boost::asio::error::timed_out ||
           ec == boost::system::error_code(ETIMEDOUT, boost::system::system_category());
}

// Fills *error from a failed socket or parser operation.
void SetIoError(const error_code& ec, const HttpSocket& socket, const char* while_doing,
                HttpExchangeError* error) {
    // The order of the tests matters: time-outs come first, so they are never reported as closed
    // connections. End of stream and incomplete messages both count as the peer closing.
    if (IsTimeout(ec)) {
        error->code = kETimedOut;
        error->text = std::string("Timed out ") + while_doing + " " + socket.remote();
    } else if (ec == boost::asio::error::eof || ec == http::error::partial_message ||
               ec == http::error::end_of_stream) {
        error->code = kEClosed;
        error->text = std::string("Connection closed by ") + socket.remote() + " " + while_doing;
    } else if (ec == http::error::header_limit) {
        error->code = kEResponse;
        error->text = "Response header from " + socket.remote() + " is too large";
    } else if (ec == http::error::body_limit) {
        error->code = kETooBig;
        error->text = "Response body from " + socket.remote() + " exceeds the maximum body size";
    } else if (ec.category() == boost::system::system_category() && ec.value() > 0 &&
               ec.value() < 4000) {
        error->code = ec.value();
        error->text = std::string("Fail to talk to ") + socket.remote() + " " + while_doing + ": " +
                      std::strerror(ec.value());
    } else if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
        error->code = kEResponse;
        error->text = "Malformed response from " + socket.remote() + ": " + ec.message();
    } else {
        error->code = kEFailedSocket;
        error->text = std::string("Fail to talk to ") + socket.remote() + " " + while_doing + ": " +
                      ec.message();
    }
}

}  // namespace

// Reads through a 64 KiB stack buffer, so one call returns at most min(max, 65536) bytes. Append
// runs only when n > 0, so a failed read leaves the sink untouched and the caller checks ec.
size_t HttpBodySink::ReadFrom(HttpSocket& socket, size_t max, error_code& ec) {
    char buf[64 * 1024];
    iovec iov{buf, std::min(max, sizeof(buf))};
    size_t n = socket.ReadV(&iov, 1, ec);
    if (n > 0) Append(buf, n);
    return n;
}

// Empty names are refused, and each byte must pass IsHttpTokenChar, so a colon, space or CR makes
// the result false.
bool IsSafeHeaderName(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!IsHttpTokenChar(static_cast<char>(c))) return false;
    }
    return true;
}

// Empty values pass; only CR, LF and NUL are refused, so tabs and other bytes are kept.
bool IsSafeHeaderValue(const std::string& s) {
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// Refuses an empty target and any byte at or below 0x20 (controls and space) or equal to DEL, e.g.
// "/a b" fails.
bool IsSafeRequestTarget(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// All three outputs are reset first, so a failure leaves a default reply, reusable false and only
// the error fields set below.
bool RunHttpExchange(HttpSocket& socket, const HttpRequestData& request, const HttpLimits& limits,
                     HttpReplyData* reply, HttpBodySink* body, bool* reusable,
                     HttpExchangeError* error) {
    *reusable = false;
    *error = HttpExchangeError{};
    *reply = HttpReplyData{};

    // The request head, then the body blocks as they are, in one gathered write.
    std::string head;
    head.reserve(256);
    head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : request.headers) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    head.append("\r\n");
    std::vector<iovec> iov;
    iov.reserve(1 + request.body.size());
    iov.push_back(iovec{head.data(), head.size()});
    // Zero-length body blocks are dropped, so WriteAll gets one entry for the head plus one for
    // each non-empty block.
    for (const iovec& b : request.body) {
        if (b.iov_len > 0) iov.push_back(b);
    }
    error_code ec;
    if (!socket.WriteAll(iov.data(), static_cast<int>(iov.size()), ec)) {
        SetIoError(ec, socket, "while sending the request to", error);
        // A failed write counts as nothing received, except a time-out, which leaves the flag
        // false.
        error->nothing_received = !IsTimeout(ec);
        return false;
    }

    const bool head_request = request.method == "HEAD";
    // The buffer is sized for the whole header plus 16 KiB, so reading the header can also bring
    // in the start of the body; the body paths below take those bytes first.
    boost::beast::flat_buffer buffer(limits.max_header_size + 16 * 1024);
    std::optional<http::response_parser<http::empty_body>> parser;
    auto new_parser = [&] {
        parser.emplace();
        // Beast takes a 32-bit header limit, so larger configured sizes are clamped to its
        // maximum.
        parser->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(limits.max_header_size, std::numeric_limits<std::uint32_t>::max())));
        parser->body_limit(limits.max_body_size);
        // eager(false) makes read_header stop at the end of the header. skip(true) for HEAD tells
        // the parser no body follows, whatever Content-Length says.
        parser->eager(false);
        if (head_request) parser->skip(true);
    };
    new_parser();

    // Set once an interim reply has been parsed, so a later failure in this loop is not reported
    // as nothing received.
    bool got_bytes = false;
    for (;;) {
        http::read_header(socket, buffer, *parser, ec);
        if (ec) {
            SetIoError(ec, socket, "before a complete response header from", error);
            // Bytes in the buffer or a started parse also count, so nothing_received is true only
            // when the server closed or reset the connection before sending anything at all.
            got_bytes = got_bytes || buffer.size() > 0 || parser->got_some();
            error->nothing_received =
                !got_bytes && !IsTimeout(ec) &&
                (ec == boost::asio::error::eof || ec == http::error::end_of_stream ||
                 ec.value() == ECONNRESET);
            return false;
        }
        const unsigned status = parser->get().result_int();
        // 101 is kept as the final reply. Other 1xx replies are dropped, and a fresh parser reads
        // the next header from the same buffer, which still holds any bytes that followed; e.g.
        // 100 Continue then 200 OK yields 200.
        if (status >= 100 && status < 200 && status != 101) {
            // An interim reply (100 Continue and the like): the real one follows.
            got_bytes = true;
            new_parser();
            continue;
        }
        break;
    }

    const auto& msg = parser->get();
    reply->status = static_cast<int>(msg.result_int());
    reply->reason = std::string(msg.reason());
    reply->version = msg.version();
    reply->headers.reserve(16);
    for (const auto& field : msg) {
        reply->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Used by the no-body and declared-length paths; the chunked path asks the body parser
    // instead.
    const bool keep_alive = parser->keep_alive();

    if (parser->is_done()) {
        // HEAD, 204, 304: no body whatever the headers say.
        *reusable = keep_alive && buffer.size() == 0;
        return true;
    }

    boost::optional<std::uint64_t> length = parser->content_length();
    // When Content-Length and chunked encoding both appear, the reply goes to the Beast path, so
    // the chunk framing decides the length.
    if (length && !parser->chunked()) {
        // Declared length: take what the header read brought along, then read straight into the
        // sink's storage.
        if (*length > limits.max_body_size) {
            // Refused before any body byte reaches the sink.
            error->code = kETooBig;
            error->text = "Response body of " + std::to_string(*length) + " bytes from " +
                          socket.remote() + " exceeds the maximum body size " +
                          std::to_string(limits.max_body_size);
            return false;
        }
        uint64_t left = *length;
        const size_t buffered = buffer.size();
        if (buffered > 0) {
            // Example: a length of 1000 with 300 bytes buffered appends all 300 and leaves 700 to
            // read. With 1200 buffered, only 1000 are taken and 200 stay behind, which makes the
            // connection not reusable.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(buffered, left));
            body->Append(static_cast<const char*>(buffer.data().data()), take);
            buffer.consume(take);
            left -= take;
        }
        while (left > 0) {
            // Each call asks for at most what is left, so the sink never receives bytes past the
            // declared body.
            size_t n = body->ReadFrom(
                socket,
                static_cast<size_t>(std::min<uint64_t>(left, std::numeric_limits<size_t>::max())),
                ec);
            // A zero return means failure. End of stream gets a text with the count read so far,
            // e.g. "after 700 of 1000"; other errors go through SetIoError.
            if (n == 0) {
                if (ec == boost::asio::error::eof) {
                    error->code = kEClosed;
                    error->text = "Connection closed by " + socket.remote() + " after " +
                                  std::to_string(*length - left) + " of " +
                                  std::to_string(*length) + " response body bytes";
                } else {
                    SetIoError(ec, socket, "while reading the response body from", error);
                }
                return false;
            }
            left -= n;
        }
        reply->body_size = *length;
        // Bytes beyond the declared body mean the stream is out of step: do not reuse it.
        *reusable = keep_alive && buffer.size() == 0;
        return true;
    }

    // Chunked, or delimited by the end of the connection: Beast decodes it into the sink.
    http::response_parser<SinkBody> body_parser(std::move(*parser));
    // Must be set before reading, since the reader's put writes through this pointer.
    body_parser.get().body().sink = body;
    // Set on the new parser as well, so decoded bytes beyond max_body_size end the read with
    // body_limit.
    body_parser.body_limit(limits.max_body_size);
    http::read(socket, buffer, body_parser, ec);
    if (ec) {
        SetIoError(ec, socket, "while reading the response body from", error);
        // For these two errors, the generic closed-connection text is replaced by one giving the
        // count of body bytes already handed to the sink.
        if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
            error->text = "Connection closed by " + socket.remote() + " after " +
                          std::to_string(body_parser.get().body().received) +
                          " response body bytes, before the end of the body";
        }
        return false;
    }
    reply->body_size = body_parser.get().body().received;
    *reusable = body_parser.keep_alive() && buffer.size() == 0 && !body_parser.need_eof();
    return true;
}

}  // namespace rpc
