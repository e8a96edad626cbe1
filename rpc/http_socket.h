// A connected TCP socket of the HTTP client. Every read and write is bounded by a deadline: the
// socket is non-blocking and waits in poll() for at most the time left. It models Beast's
// synchronous stream concepts, so the HTTP parser and serializer of Beast run on it directly.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "rpc/host_resolver.h"

struct ssl_st;

namespace rpc {

class HttpSocket {
  public:
    using Clock = std::chrono::steady_clock;

    ~HttpSocket();
    HttpSocket(const HttpSocket&) = delete;
    HttpSocket& operator=(const HttpSocket&) = delete;

    // Connects to `address` before `deadline`. Returns 0 with the socket in *out, or a system
    // error number (ETIMEDOUT when the deadline passed) with a text naming the address.
    static int Connect(const ResolvedAddress& address, Clock::time_point deadline,
                       std::unique_ptr<HttpSocket>* out, std::string* error_text);

    // Runs the TLS handshake with `host` (sent as SNI unless it is an IP address, and checked
    // against the certificate when the context verifies peers) before the socket's deadline.
    // `ssl_ctx` is the native context of HttpTlsContext(). Returns 0, or kEFailedSocket (or
    // ETIMEDOUT) with a text. Afterwards every read and write goes through TLS.
    int StartTls(const std::shared_ptr<void>& ssl_ctx, const std::string& host,
                 std::string* error_text);
    bool tls() const { return ssl_ != nullptr; }

    int fd() const { return fd_; }
    const std::string& remote() const { return remote_; }

    // Deadline of the reads and writes that follow.
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

    // True when the peer has closed or reset the connection, or sent bytes nobody asked for:
    // such a pooled connection must not carry another request.
    bool IsStale() const;

    // Reads at most `max` bytes into one or more buffers; 0 with `ec` set at the end.
    // ec: asio::error::eof on an orderly close, asio::error::timed_out at the deadline.
    size_t ReadV(iovec* iov, int count, boost::system::error_code& ec);
    // Writes some of the buffers; returns the bytes written.
    size_t WriteV(const iovec* iov, int count, boost::system::error_code& ec);

    // Beast SyncReadStream / SyncWriteStream.
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        iovec iov[kMaxIov];
        int n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() == 0) continue;
            iov[n].iov_base = b.data();
            iov[n].iov_len = b.size();
            ++n;
        }
        if (n == 0) {
            ec = {};
            return 0;
        }
        return ReadV(iov, n, ec);
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        iovec iov[kMaxIov];
        int n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            iov[n].iov_base = const_cast<void*>(b.data());
            iov[n].iov_len = b.size();
            ++n;
        }
        if (n == 0) {
            ec = {};
            return 0;
        }
        return WriteV(iov, n, ec);
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Writes every byte of the buffers or fails.
    bool WriteAll(iovec* iov, int count, boost::system::error_code& ec);

  private:
    static constexpr int kMaxIov = 64;
    HttpSocket(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
    // Waits until the socket is ready for `events` or the deadline passes.
    bool Wait(short events, boost::system::error_code& ec);

    size_t TlsRead(iovec* iov, int count, boost::system::error_code& ec);
    size_t TlsWrite(const iovec* iov, int count, boost::system::error_code& ec);
    // After an OpenSSL call returned `rc`: waits when it asks for it (true), else sets ec.
    bool TlsWait(int rc, boost::system::error_code& ec);

    int fd_;
    std::string remote_;
    std::shared_ptr<void> ssl_ctx_;
    ssl_st* ssl_ = nullptr;
    Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace rpc
