// A small HTTP peer that answers every request with one hostile reply, chosen when it starts:
// a body shorter than its length, a broken chunk, a huge or negative length, an oversized header,
// a bad status line, bytes that are not HTTP, silence, an error document with status 200, a
// listing page that never moves on, broken XML, a listing where a result belongs, endless 503s.
// It reads each request head (and a declared body) before it answers, counts the requests, and
// closes the connection after the reply. In the modes that break a body, HEAD requests (whose
// replies have none) get 404. Built on HttpListener: one thread per connection;
// Stop() (or the destructor) ends every connection, silent ones included.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "testing/qor_store/http_listener.h"

namespace kestrun::testing {

enum class HostileMode {
    kShortBody,       // Content-Length 100, 10 bytes, then the connection closes
    kBadChunk,        // chunked body with a chunk size that is not hexadecimal
    kHugeLength,      // Content-Length of 2^62 with a few bytes behind it
    kNegativeLength,  // Content-Length: -5
    kHugeHeader,      // one 4 MiB header line
    kBadStatusLine,   // "HTTP/1.1 abc Nonsense"
    kNotHttp,         // bytes that are no HTTP at all
    kSilent,          // reads the request and never answers
    kError200,        // status 200 with an <Error> document
    kStuckListing,    // listings: a truncated page naming the same next marker every time;
                      // other requests: 404
    kBrokenXml,       // status 200, a body of XML cut off in the middle
    kListingBody,     // status 200 with a listing document to every request
    kEndless503,      // 503 SlowDown every time
};

// The mode's name in test output ("short-body", ...).
const char* HostileModeName(HostileMode mode);

class HostileHttpPeer {
  public:
    explicit HostileHttpPeer(HostileMode mode) : mode_(mode) {}
    ~HostileHttpPeer() { Stop(); }
    HostileHttpPeer(const HostileHttpPeer&) = delete;
    HostileHttpPeer& operator=(const HostileHttpPeer&) = delete;

    // Listens on 127.0.0.1, port 0.
    bool Start(std::string* error);
    void Stop() { listener_.Stop(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
    // Requests whose head was read.
    int requests() const { return requests_.load(); }

  private:
    void Serve(boost::asio::ip::tcp::socket& socket);

    const HostileMode mode_;
    std::atomic<int> requests_{0};
    HttpListener listener_;
};

}  // namespace kestrun::testing
