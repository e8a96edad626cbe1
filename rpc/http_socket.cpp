/*
 * Implements HttpSocket, a non-blocking TCP connection where every wait is a poll() bounded by the
 * deadline from set_deadline. Connect creates the socket and uses Wait to finish a connect that is
 * still pending. StartTls may then attach an OpenSSL session. From that point ReadV and WriteV go
 * through TlsRead and TlsWrite, and TlsWait turns OpenSSL's want-read and want-write answers into
 * the same Wait. WriteAll calls WriteV repeatedly and moves through the caller's iovec array in
 * place after partial writes. IsStale checks an idle pooled connection without blocking.
 */
#include "rpc/http_socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rpc/error_code.h"

namespace rpc {
namespace {

// Turns the deadline into a poll() timeout. The max time point gives -1, which waits without
// limit. A deadline already passed gives 0. Otherwise the time left is rounded up to whole
// milliseconds, so 2.3 ms left gives 3 and poll never wakes just before the deadline. The result
// is capped at one hour (3600000 ms), which also keeps it within int.
int PollTimeoutMs(HttpSocket::Clock::time_point deadline) {
    if (deadline == HttpSocket::Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - HttpSocket::Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000 * 3600 ? 1000 * 3600 : static_cast<int>(left.count());
}

}  // namespace

// The session is freed before the descriptor it was bound to by SSL_set_fd is closed. ssl_ctx_ is
// released later, during member destruction, so the context outlives the session.
HttpSocket::~HttpSocket() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Empties this thread's OpenSSL error queue into one text, oldest error first, joined by "; ". It
// returns an empty string when the queue holds nothing.
std::string OpenSslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

// True for an IPv4 dotted address or an IPv6 address without brackets. StartTls uses it to choose
// between checking the certificate for an IP address and checking it for a host name.
bool IsIpLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

int HttpSocket::StartTls(const std::shared_ptr<void>& ssl_ctx, const std::string& host_in,
                         std::string* error_text) {
    std::string host = host_in;
    // A bracketed IPv6 literal such as "[::1]" is unwrapped to "::1" so inet_pton recognizes it.
    // The size check leaves "[]" unchanged.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Clears errors left on this thread by earlier OpenSSL calls, so OpenSslErrors reports only
    // this handshake's errors.
    ERR_clear_error();
    // Holding the shared context keeps the SSL_CTX alive as long as the session created from it.
    ssl_ctx_ = ssl_ctx;
    ssl_ = SSL_new(static_cast<SSL_CTX*>(ssl_ctx.get()));
    // SSL_set_fd binds the session to the existing non-blocking descriptor. As a result
    // SSL_connect returns want-read or want-write instead of blocking.
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        *error_text = "Fail to set up TLS with " + remote_ + ": " + OpenSslErrors();
        return kEFailedSocket;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // An IP address is never sent as SNI; only the certificate's IP entries are matched. A host
    // name is sent as SNI and matched against DNS names, where a wildcard may only stand for a
    // whole label.
    if (IsIpLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    // Each want-read or want-write waits in poll() up to the socket's deadline and then repeats
    // SSL_connect. Any other outcome ends the loop.
    for (;;) {
        const int rc = SSL_connect(ssl_);
        if (rc == 1) return 0;
        boost::system::error_code ec;
        if (TlsWait(rc, ec)) continue;
        if (ec == boost::asio::error::timed_out) {
            *error_text = "TLS handshake with " + remote_ + " timed out";
            return ETIMEDOUT;
        }
        // A rejected certificate is reported with its verification error. Otherwise the text is
        // the queued OpenSSL errors, then the socket error, and "connection closed" when neither
        // exists.
        const long verify = SSL_get_verify_result(ssl_);
        std::string why =
            verify != X509_V_OK ? X509_verify_cert_error_string(verify) : OpenSslErrors();
        if (why.empty()) why = ec ? ec.message() : "connection closed";
        *error_text = "TLS handshake with " + host + " (" + remote_ + ") failed: " + why;
        return kEFailedSocket;
    }
}

// Maps SSL_get_error for `rc` to a wait or an error. Want-read polls for POLLIN and want-write for
// POLLOUT. A TLS close_notify becomes eof. A system error keeps errno, or becomes eof when errno
// is 0. Every other case is connection_aborted.
bool HttpSocket::TlsWait(int rc, boost::system::error_code& ec) {
    switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            return Wait(POLLIN, ec);
        case SSL_ERROR_WANT_WRITE:
            return Wait(POLLOUT, ec);
        case SSL_ERROR_ZERO_RETURN:
            ec = boost::asio::error::eof;
            return false;
        case SSL_ERROR_SYSCALL:
            ec = errno != 0 ? boost::system::error_code(errno, boost::system::system_category())
                            : boost::system::error_code(boost::asio::error::eof);
            return false;
        default:
            ec = boost::asio::error::connection_aborted;
            return false;
    }
}

// SSL_read takes a single buffer, so only the first non-empty iovec is filled and the caller sees
// a short read. The length is capped at 2^30 to fit SSL_read's int argument. If every buffer is
// empty, it returns 0 and leaves ec as ReadV cleared it.
size_t HttpSocket::TlsRead(iovec* iov, int count, boost::system::error_code& ec) {
    int i = 0;
    while (i < count && iov[i].iov_len == 0) ++i;
    if (i == count) return 0;
    const int want = static_cast<int>(std::min<size_t>(iov[i].iov_len, 1 << 30));
    for (;;) {
        ERR_clear_error();
        // errno is reset so that TlsWait's SSL_ERROR_SYSCALL case can tell a peer that just
        // vanished (errno still 0, reported as eof) from a real socket error.
        errno = 0;
        const int n = SSL_read(ssl_, iov[i].iov_base, want);
        if (n > 0) return static_cast<size_t>(n);
        if (!TlsWait(n, ec)) return 0;
    }
}

// Like TlsRead, this writes only from the first non-empty buffer. The context's partial-write mode
// lets SSL_write return after part of that buffer, and WriteAll continues from there.
size_t HttpSocket::TlsWrite(const iovec* iov, int count, boost::system::error_code& ec) {
    int i = 0;
    while (i < count && iov[i].iov_len == 0) ++i;
    if (i == count) return 0;
    const int want = static_cast<int>(std::min<size_t>(iov[i].iov_len, 1 << 30));
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(ssl_, iov[i].iov_base, want);
        if (n > 0) return static_cast<size_t>(n);
        if (!TlsWait(n, ec)) return 0;
    }
}

int HttpSocket::Connect(const ResolvedAddress& address, Clock::time_point deadline,
                        std::unique_ptr<HttpSocket>* out, std::string* error_text) {
    const std::string remote = address.ToString();
    // The socket is non-blocking and close-on-exec. From the next line the unique_ptr owns the
    // descriptor, so every early return closes it.
    int fd = ::socket(address.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        *error_text = "Fail to create socket for " + remote + ": " + std::strerror(err);
        return err;
    }
    std::unique_ptr<HttpSocket> sock(new HttpSocket(fd, remote));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int rc;
    // A connect interrupted by a signal is restarted. EINPROGRESS means the TCP handshake goes on
    // in the background and is finished below.
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        int err = errno;
        *error_text = "Fail to connect " + remote + ": " + std::strerror(err);
        return err;
    }
    if (rc != 0) {
        // The deadline set here also bounds later reads and writes until changed. A pending
        // connect is finished once the socket becomes writable, and SO_ERROR then tells success
        // from a refusal such as ECONNREFUSED.
        sock->set_deadline(deadline);
        boost::system::error_code ec;
        if (!sock->Wait(POLLOUT, ec)) {
            int err = ec == boost::asio::error::timed_out ? ETIMEDOUT : ec.value();
            *error_text = "Fail to connect " + remote + ": " +
                          (err == ETIMEDOUT ? std::string("connect timed out") : ec.message());
            return err;
        }
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
            *error_text = "Fail to connect " + remote + ": " + std::strerror(so_error);
            return so_error;
        }
    }
    *out = std::move(sock);
    return 0;
}

// The time left is recomputed on every loop, so an EINTR never lengthens the total wait. poll
// returning 0 means the deadline passed (timed_out). Readiness that is really an error or hang-up
// still returns true, and the following read or write reports it.
bool HttpSocket::Wait(short events, boost::system::error_code& ec) {
    for (;;) {
        pollfd p{fd_, events, 0};
        int timeout = PollTimeoutMs(deadline_);
        int rc = ::poll(&p, 1, timeout);
        if (rc > 0) return true;  // ready, or an error the next syscall reports
        if (rc == 0) {
            ec = boost::asio::error::timed_out;
            return false;
        }
        if (errno != EINTR) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
    }
}

bool HttpSocket::IsStale() const {
    // A poll with timeout 0 never blocks. A failed poll (rc -1) also counts as stale.
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc > 0 && ssl_) {
        // TLS sends records of its own (session tickets) after the handshake: only application
        // bytes, a close or an error make the connection unusable.
        char c;
        ERR_clear_error();
        // SSL_peek handles pending TLS records without consuming application data. WANT_READ means
        // only non-application records were waiting, so the connection stays usable.
        const int n = SSL_peek(ssl_, &c, 1);
        return n > 0 || SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
    }
    // Readable while idle means a close, a reset or unsolicited bytes; all make it unusable.
    return rc != 0;
}

size_t HttpSocket::ReadV(iovec* iov, int count, boost::system::error_code& ec) {
    // Clearing ec first ensures a successful read never carries an earlier error.
    ec = {};
    if (ssl_) return TlsRead(iov, count, ec);
    for (;;) {
        // readv returning 0 is an orderly close (eof). EAGAIN waits for POLLIN up to the deadline
        // and tries again. Any other errno is returned in ec with 0 bytes.
        ssize_t n = ::readv(fd_, iov, count);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
        if (!Wait(POLLIN, ec)) return 0;
    }
}

size_t HttpSocket::WriteV(const iovec* iov, int count, boost::system::error_code& ec) {
    ec = {};
    if (ssl_) return TlsWrite(iov, count, ec);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE in ec instead of raising
        // SIGPIPE.
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
        if (!Wait(POLLOUT, ec)) return 0;
    }
}

// Passes at most kMaxIov (64) buffers to each WriteV call and advances by editing the caller's
// array in place. Buffers written in full are skipped; a partly written buffer has its base and
// length moved. Example: buffers of 10 and 20 bytes with 15 written leave first at 1, and the
// second buffer starts 5 bytes in with 15 bytes left.
bool HttpSocket::WriteAll(iovec* iov, int count, boost::system::error_code& ec) {
    int first = 0;
    while (first < count) {
        size_t n = WriteV(iov + first, std::min(count - first, kMaxIov), ec);
        if (ec) return false;
        while (first < count && n >= iov[first].iov_len) {
            n -= iov[first].iov_len;
            ++first;
        }
        if (first < count && n > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
            iov[first].iov_len -= n;
        }
    }
    return true;
}

}  // namespace rpc
