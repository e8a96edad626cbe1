#include "rpc/http_socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rpc {
namespace {

int PollTimeoutMs(HttpSocket::Clock::time_point deadline) {
    if (deadline == HttpSocket::Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - HttpSocket::Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000 * 3600 ? 1000 * 3600 : static_cast<int>(left.count());
}

}  // namespace

HttpSocket::~HttpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

int HttpSocket::Connect(const ResolvedAddress& address, Clock::time_point deadline,
                        std::unique_ptr<HttpSocket>* out, std::string* error_text) {
    const std::string remote = address.ToString();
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
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        int err = errno;
        *error_text = "Fail to connect " + remote + ": " + std::strerror(err);
        return err;
    }
    if (rc != 0) {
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
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    // Readable while idle means a close, a reset or unsolicited bytes; all make it unusable.
    return rc != 0;
}

size_t HttpSocket::ReadV(iovec* iov, int count, boost::system::error_code& ec) {
    ec = {};
    for (;;) {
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
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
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
