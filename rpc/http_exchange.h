// One HTTP/1.1 request and its reply over a connection of the HTTP client, parsed with Beast.
// The request body goes out from borrowed buffers; the reply body goes into a sink, read from the
// socket straight into the sink's storage when its length is declared.
#pragma once

#include <sys/uio.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rpc/http_socket.h"

namespace rpc {

// Where the reply body goes.
class HttpBodySink {
  public:
    virtual ~HttpBodySink() = default;
    virtual void Append(const char* data, size_t n) = 0;
    // Reads at most `max` bytes from `socket` into the sink; returns how many (0 with `ec` set
    // on failure or end of stream). The default reads through a small buffer and Append.
    virtual size_t ReadFrom(HttpSocket& socket, size_t max, boost::system::error_code& ec);
};

// A sink into a std::string (tests, small replies).
class StringBodySink : public HttpBodySink {
  public:
    explicit StringBodySink(std::string* out) : out_(out) {}
    void Append(const char* data, size_t n) override { out_->append(data, n); }

  private:
    std::string* out_;
};

struct HttpRequestData {
    std::string method = "GET";
    std::string target = "/";  // path and query
    // Sent in this order; names are unique without regard to case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<iovec> body;  // borrowed; may be empty
    size_t body_size = 0;
};

struct HttpReplyData {
    int status = 0;
    std::string reason;
    int version = 11;                                          // 10 or 11
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    uint64_t body_size = 0;
};

struct HttpLimits {
    size_t max_header_size = 64 * 1024;
    uint64_t max_body_size = 1ULL << 30;
};

// What a failed exchange left behind.
struct HttpExchangeError {
    int code = 0;  // 0: success
    std::string text;
    // The connection failed before the server sent any byte of a reply: a request on a pooled
    // connection that the server had already closed; safe to send again on a new connection.
    bool nothing_received = false;
};

// Checks that a header name or value, a method or a request target carry no byte that could
// end a line or split the message (CR, LF, NUL; blanks in names and targets).
bool IsSafeHeaderName(const std::string& s);
bool IsSafeHeaderValue(const std::string& s);
bool IsSafeRequestTarget(const std::string& s);

// Sends the request and reads the reply. Returns true when a whole reply (of any status) was read;
// *reusable then tells whether the connection can carry another request. False with *error set
// otherwise; the connection must then be closed. The socket's deadline bounds every wait.
bool RunHttpExchange(HttpSocket& socket, const HttpRequestData& request, const HttpLimits& limits,
                     HttpReplyData* reply, HttpBodySink* body, bool* reusable,
                     HttpExchangeError* error);

}  // namespace rpc
