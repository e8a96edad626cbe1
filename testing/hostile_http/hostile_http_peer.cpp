/*
 * Serves each connection of HostileHttpPeer with one reply chosen by its mode. Serve() reads the
 * request head with ReadHead(), counts it and drains any declared body. It then writes the mode's
 * bytes, built with Reply() and the XML helpers where the reply is well formed, and shuts down its
 * sending side. The helpers parse only what the modes need: the request's Content-Length, whether
 * the first line is a listing GET, and the bucket of a path-style target.
 */
#include "testing/hostile_http/hostile_http_peer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace kestrun::testing {

using boost::asio::ip::tcp;

namespace {

// Cap on the buffered request head. The check runs before each read, so up to one more 4 KiB read
// can land past 64 KiB before ReadHead gives up.
constexpr size_t kMaxHead = 64 * 1024;

// The request head up to the blank line, and the value of its Content-Length (0 when absent).
bool ReadHead(tcp::socket& socket, std::string* head, std::string* extra, size_t* bodyLength) {
    char buf[4096];
    std::string data;
    size_t end = std::string::npos;
    // Reads until the buffer holds a blank line; end is its offset. head takes end + 4 bytes, and
    // extra keeps whatever arrived after it, which may be the start of the body.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) return false;
        boost::system::error_code ec;
        const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        // A read error or end of stream before the head is complete means no request: false, and
        // Serve neither counts nor answers it.
        if (ec || n == 0) return false;
        data.append(buf, n);
    }
    *head = data.substr(0, end + 4);
    *extra = data.substr(end + 4);
    // Header names are matched without regard to case by lowering a copy; head itself stays as
    // sent.
    std::string lower = *head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    *bodyLength = 0;
    // The leading CRLF matches only the start of a header line, never the request line. 17 is the
    // length of "\r\ncontent-length:" (2 + 15), so strtoull starts at the value and skips its
    // spaces: "Content-Length: 42" gives 42, and a value with no digits gives 0.
    const size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        *bodyLength = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    return true;
}

// Reads and drops the rest of a declared body (at most 64 MiB; the peer then stops reading).
void DrainBody(tcp::socket& socket, size_t declared, size_t alreadyRead) {
    // Body bytes already in extra count as read; if more arrived than declared, nothing is left.
    size_t left = declared > alreadyRead ? declared - alreadyRead : 0;
    // 64u << 20 is 64 MiB; a larger declared body is read only that far.
    left = std::min<size_t>(left, 64u << 20);
    char buf[16384];
    while (left > 0) {
        boost::system::error_code ec;
        const size_t n =
            socket.read_some(boost::asio::buffer(buf, std::min(left, sizeof(buf))), ec);
        // Stops quietly on error or end of stream, and the reply is still sent.
        if (ec || n == 0) return;
        left -= n;
    }
}

// Content-Length always equals the size of body, so an empty body, as given for HEAD, declares 0.
std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// A listing page of one key that says more follows from marker "dir/k1", for both the Qor and
// the S3 listing readers.
std::string StuckPage(const std::string& bucket) {
    // The page is truncated and its NextMarker names its own only key, so a reader that follows
    // markers asks for the same page again.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + bucket +
           "</Name><Prefix>dir/</Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>"
           "<IsTruncated>true</IsTruncated><NextMarker>dir/k1</NextMarker><Contents>"
           "<Key>dir/k1</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
           "<ETag>\"e1\"</ETag><Size>3</Size><StorageClass>STANDARD</StorageClass></Contents>"
           "</ListBucketResult>";
}

std::string ErrorDocument(const std::string& code) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
           "</Code><Message>hostile peer</Message><RequestId>r1</RequestId></Error>";
}

// The first path segment of the request target (the bucket in path-style addressing).
std::string BucketOf(const std::string& head) {
    // For "GET /b/dir/k HTTP/1.1", sp is 3, the segment starts at 5 and ends at the '/' at 6,
    // giving "b". A target not starting with '/' also gives "b", and a segment with no '/', '?' or
    // space after it gives "".
    const size_t sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 1, "/") != 0) return "b";
    const size_t end = head.find_first_of("/? ", sp + 2);
    return head.substr(sp + 2, end == std::string::npos ? 0 : end - sp - 2);
}

bool IsListing(const std::string& head) {
    // Only the request line is tested: a GET whose line contains prefix=, marker= or max-keys=
    // anywhere counts as a listing.
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.rfind("GET ", 0) != 0) return false;
    return line.find("prefix=") != std::string::npos || line.find("marker=") != std::string::npos ||
           line.find("max-keys=") != std::string::npos;
}

void Send(tcp::socket& socket, const std::string& bytes) {
    boost::system::error_code ec;
    // Write errors go into ec and are dropped; Serve shuts down either way.
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
}

}  // namespace

const char* HostileModeName(HostileMode mode) {
    switch (mode) {
        case HostileMode::kShortBody:
            return "short-body";
        case HostileMode::kBadChunk:
            return "bad-chunk";
        case HostileMode::kHugeLength:
            return "huge-length";
        case HostileMode::kNegativeLength:
            return "negative-length";
        case HostileMode::kHugeHeader:
            return "huge-header";
        case HostileMode::kBadStatusLine:
            return "bad-status-line";
        case HostileMode::kNotHttp:
            return "not-http";
        case HostileMode::kSilent:
            return "silent";
        case HostileMode::kError200:
            return "error-200";
        case HostileMode::kStuckListing:
            return "stuck-listing";
        case HostileMode::kBrokenXml:
            return "broken-xml";
        case HostileMode::kListingBody:
            return "listing-body";
        case HostileMode::kEndless503:
            return "endless-503";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

bool HostileHttpPeer::Start(std::string* error) {
    // Port 0 lets the system choose a free port, which address() reads back from the listener.
    return listener_.Start(
        "127.0.0.1", 0, [this](tcp::socket& socket) { Serve(socket); }, error);
}

void HostileHttpPeer::Serve(tcp::socket& socket) {
    std::string head, extra;
    size_t bodyLength = 0;
    if (!ReadHead(socket, &head, &extra, &bodyLength)) return;
    // Counted before the body is drained, so a request counts even if its body never fully
    // arrives.
    ++requests_;
    // The declared body is consumed before anything is written.
    DrainBody(socket, bodyLength, extra.size());
    const bool isHead = head.rfind("HEAD ", 0) == 0;
    const bool bodyMode = mode_ == HostileMode::kShortBody || mode_ == HostileMode::kBadChunk ||
                          mode_ == HostileMode::kHugeLength;
    // Only the three body-breaking modes divert HEAD. The other modes answer HEAD below, some of
    // them with an empty body where isHead is checked.
    if (isHead && bodyMode) {
        // A HEAD reply has no body to break: "not found", so that a command goes on to the
        // requests whose body does break.
        Send(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        return;
    }
    switch (mode_) {
        case HostileMode::kShortBody:
            // Declares 100 bytes, sends 10, then the stream ends.
            Send(socket,
                 "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n"
                 "0123456789");
            break;
        case HostileMode::kBadChunk:
            // The first chunk is valid, and the next size line "zz" is not hexadecimal.
            Send(socket,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "5\r\nhello\r\nzz\r\nbroken\r\n0\r\n\r\n");
            break;
        case HostileMode::kHugeLength:
            Send(socket,
                 "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n"
                 "Connection: close\r\n\r\n0123456789");
            break;
        case HostileMode::kNegativeLength:
            Send(socket,
                 "HTTP/1.1 200 OK\r\nContent-Length: -5\r\nConnection: close\r\n\r\n"
                 "0123456789");
            break;
        case HostileMode::kHugeHeader:
            // 4u << 20 filler bytes make one header line of 4 MiB.
            Send(socket, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(4u << 20, 'x') +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        case HostileMode::kBadStatusLine:
            Send(socket, "HTTP/1.1 abc Nonsense\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        case HostileMode::kNotHttp:
            // The explicit length makes the embedded zero byte, and the byte after it, part of
            // what is sent.
            Send(socket, std::string("\x16\x03\x01 this is no HTTP reply at all\n\n\x00\xff", 37));
            break;
        case HostileMode::kSilent: {
            // Holds the connection until the client gives up or the peer stops.
            char buf[1024];
            boost::system::error_code ec;
            while (!ec) socket.read_some(boost::asio::buffer(buf), ec);
            break;
        }
        case HostileMode::kError200:
            Send(socket, Reply("200 OK", "Content-Type: application/xml\r\n",
                               isHead ? "" : ErrorDocument("InternalError")));
            break;
        case HostileMode::kStuckListing:
            // A listing GET gets the stuck page for its bucket. Anything else gets 404 NoSuchKey,
            // with no body for HEAD.
            if (IsListing(head)) {
                Send(socket, Reply("200 OK", "Content-Type: application/xml\r\n",
                                   StuckPage(BucketOf(head))));
            } else {
                Send(socket, Reply("404 Not Found", "Content-Type: application/xml\r\n",
                                   isHead ? "" : ErrorDocument("NoSuchKey")));
            }
            break;
        case HostileMode::kBrokenXml:
            // The status and ETag header look like success, but the body stops inside an element
            // name.
            Send(socket,
                 Reply("200 OK", "Content-Type: application/xml\r\nETag: \"e1\"\r\n",
                       "<?xml version=\"1.0\"?><CopyObjectResult><ETag>\"e1\"</ETag><Last"));
            break;
        case HostileMode::kListingBody:
            // Every request gets the listing page, including ones whose reply should be a copy or
            // delete result.
            Send(socket,
                 Reply("200 OK", "Content-Type: application/xml\r\n", StuckPage(BucketOf(head))));
            break;
        case HostileMode::kEndless503:
            Send(socket, Reply("503 Slow Down", "Content-Type: application/xml\r\n",
                               isHead ? "" : ErrorDocument("SlowDown")));
            break;
    }
    boost::system::error_code ec;
    // Every mode ends here with a half-close, so the client sees end of stream after the reply.
    // For kSilent, the read loop has already ended.
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace kestrun::testing
