/*
 * Runs one TCP connection on the shared event loop: inbound bytes gather in in_, are cut into
 * frames and go to the subclass's OnFrame, and outbound bytes pass through out_ and writing_buf_
 * to the socket. Reading, the asynchronous writes and closing run on the strand, while Write may
 * send straight from the caller's thread when no write is in flight; out_mu_ guards the queue and
 * the started_, writing_ and close_done_ flags that decide who sends. unwritten_ counts bytes
 * accepted but not yet taken by the socket. Start must run once after connecting; writes queued
 * before it wait for it.
 */
#include "rpc/frame_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "rpc/error_code.h"
#include "rpc/io_loop.h"
#include "rpc/log.h"
#include "rpc/settings.h"
#include "rpc/vaviz_std_frame.h"

namespace rpc {
namespace {

// A non-IPv4 address leaves ip at 0 and keeps only the port.
EndPoint ToEndPoint(const boost::asio::ip::tcp::endpoint& ep) {
    EndPoint out;
    if (ep.address().is_v4()) out.ip = ep.address().to_v4().to_uint();
    out.port = ep.port();
    return out;
}

// Each read takes up to 64 KiB into read_chunk_; one async_write is given at most 256 blocks, and
// the rest follows in a further write.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxWriteBlocks = 256;

}  // namespace

FrameConnection::FrameConnection()
    : socket_(IoContext()), strand_(boost::asio::make_strand(IoContext())) {}

FrameConnection::~FrameConnection() = default;

void FrameConnection::Start() {
    boost::system::error_code ec;
    auto r = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ToEndPoint(r);
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = ToEndPoint(l);
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes from caller threads (SendNow) must never block.
    socket_.non_blocking(true, ec);
    read_chunk_.resize(kReadChunk);
    auto self = shared_from_this();
    // Setting started_ and writing_ together under the lock and then flushing on the strand sends
    // whatever Write queued before Start ahead of any later direct send.
    boost::asio::post(strand_, [self] {
        {
            std::lock_guard<std::mutex> lock(self->out_mu_);
            self->started_ = true;
            // The StartWrite below owns the writing until it finds nothing to send: a Write in
            // between must neither send directly nor post a second StartWrite, which would
            // clear the flag while this one's write is in flight.
            self->writing_ = true;
        }
        self->StartWrite();
        self->ReadMore();
    });
}

bool FrameConnection::Write(IOBuf&& bytes) {
    // closed() is a lock-free early exit; the check of close_done_ under the lock is the one that
    // holds against a concurrent close.
    if (closed()) return false;
    bool kick = false;
    {
        std::lock_guard<std::mutex> lock(out_mu_);
        if (close_done_) return false;
        // The bytes count as unwritten from here on, also while this thread sends them: calls
        // admitted meanwhile on another thread must see a large reply that is going out.
        const size_t n = bytes.size();
        unwritten_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        if (started_ && !writing_ && out_.empty()) {
            // Nothing is in flight: send from this thread and spare a trip to the event loop.
            // The socket is non-blocking; what does not fit now goes out through the strand.
            int err = SendNow(&bytes);
            // Example: 100 bytes of which the socket takes 60 now: unwritten_ rises by 100 and
            // falls by 60, and the other 40 are queued in out_ with a StartWrite posted. On an
            // error all 100 are taken off, as none of them will be sent.
            const size_t left = err != 0 ? 0 : bytes.size();
            unwritten_.fetch_sub(static_cast<int64_t>(n - left), std::memory_order_relaxed);
            if (err != 0) {
                // Close only posts to the strand, so this returns true; the failure reaches the
                // owner through OnClosed.
                Close(kEFailedSocket, std::string("Fail to write: ") + strerror(err));
                return true;
            }
            if (bytes.empty()) return true;
        }
        out_.append(std::move(bytes));
        // Only the thread that flips writing_ posts StartWrite, so at most one write chain runs at
        // a time.
        if (started_ && !writing_) {
            writing_ = true;
            kick = true;
        }
    }
    if (kick) {
        auto self = shared_from_this();
        boost::asio::post(strand_, [self] { self->StartWrite(); });
    }
    return true;
}

int FrameConnection::SendNow(IOBuf* bytes) {
    int fd = socket_.native_handle();
    while (!bytes->empty()) {
        iovec iov[64];
        // Up to 64 blocks go into each sendmsg; a partial send drops the bytes sent and loops for
        // the rest.
        size_t cnt = std::min<size_t>(bytes->backing_block_num(), 64);
        for (size_t i = 0; i < cnt; ++i) {
            std::string_view b = bytes->backing_block(i);
            iov[i].iov_base = const_cast<char*>(b.data());
            iov[i].iov_len = b.size();
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = cnt;
        // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a signal; MSG_DONTWAIT never
        // waits for room in the socket buffer.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket buffer is not an error: the bytes left in *bytes go out through the
            // strand.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return errno;
        }
        bytes->pop_front(static_cast<size_t>(n));
    }
    return 0;
}

void FrameConnection::StartWrite() {
    {
        std::lock_guard<std::mutex> lock(out_mu_);
        // writing_ is cleared only here, under the lock and with nothing queued, so a later Write
        // sees it and either sends directly or posts a new chain.
        if (close_done_ || out_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        writing_buf_.append(std::move(out_));
        out_.clear();
    }
    std::vector<boost::asio::const_buffer> bufs;
    size_t blocks = std::min(writing_buf_.backing_block_num(), kMaxWriteBlocks);
    bufs.reserve(blocks);
    for (size_t i = 0; i < blocks; ++i) {
        std::string_view b = writing_buf_.backing_block(i);
        bufs.emplace_back(b.data(), b.size());
    }
    auto self = shared_from_this();
    boost::asio::async_write(
        socket_, bufs,
        boost::asio::bind_executor(strand_, [self](boost::system::error_code ec, size_t n) {
            // async_write reports the bytes it took even when it fails; they are popped and
            // subtracted before the error is handled.
            self->writing_buf_.pop_front(n);
            self->unwritten_.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
            if (ec) {
                self->DoClose(kEFailedSocket, "Fail to write: " + ec.message());
                return;
            }
            if (!self->writing_buf_.empty()) {
                // More blocks than one write takes: go on with the rest first.
                std::lock_guard<std::mutex> lock(self->out_mu_);
                // The unsent rest goes in front of out_, so bytes leave in the order Write
                // received them.
                IOBuf rest;
                rest.swap(self->writing_buf_);
                rest.append(std::move(self->out_));
                self->out_.swap(rest);
            }
            self->StartWrite();
        }));
}

void FrameConnection::ReadMore() {
    auto self = shared_from_this();
    socket_.async_read_some(
        boost::asio::buffer(read_chunk_),
        boost::asio::bind_executor(strand_, [self](boost::system::error_code ec, size_t n) {
            // A close on the strand while this read was pending ends the loop here without
            // reporting a second failure.
            if (self->close_done_) return;
            if (ec) {
                if (ec == boost::asio::error::eof) {
                    self->DoClose(kEClosed, "Connection closed by " + self->remote_.ToString());
                } else {
                    self->DoClose(kEFailedSocket, "Fail to read from " + self->remote_.ToString() +
                                                      ": " + ec.message());
                }
                return;
            }
            self->in_.append(self->read_chunk_.data(), n);
            // Reading stops once the input made the connection close; otherwise the next read is
            // issued, which keeps exactly one read outstanding and lets read_chunk_ be reused.
            if (!self->ConsumeInput(&self->in_) || self->close_done_) return;
            self->ReadMore();
        }));
}

bool FrameConnection::ConsumeInput(IOBuf* in) {
    // The limit is read once per batch of received bytes, so a change in the settings applies from
    // the next read on.
    int64_t max_body = GetSettings().max_body_size.load();
    for (;;) {
        vaviz::RpcMeta meta;
        IOBuf message, attachment;
        FrameStatus st = CutVavizFrame(in, max_body, &meta, &message, &attachment);
        // An incomplete frame stays in *in and is completed by later reads.
        if (st == FrameStatus::kNeedMore) return true;
        if (st == FrameStatus::kOk) {
            OnFrame(meta, message, attachment);
            // OnFrame may close the connection, and then no further frames are cut.
            if (close_done_) return false;
            continue;
        }
        // kTooBig maps to kETooBig; kBadMagic and every other failing status map to kEBadFrame.
        int code = st == FrameStatus::kTooBig ? kETooBig : kEBadFrame;
        std::string why = st == FrameStatus::kTooBig
                              ? "frame body larger than max_body_size=" + std::to_string(max_body)
                          : st == FrameStatus::kBadMagic ? "not a vaviz_std frame"
                                                         : "malformed frame meta";
        RPC_LOG(WARNING) << "Close connection to " << remote_.ToString() << ": " << why;
        DoClose(code, why);
        return false;
    }
}

void FrameConnection::Close(int code, const std::string& reason) {
    auto self = shared_from_this();
    // The reason is copied into the posted task, so the caller's string may go away; repeated
    // closes do nothing more because DoClose acts only once.
    boost::asio::post(strand_, [self, code, reason] { self->DoClose(code, reason); });
}

void FrameConnection::DoClose(int code, const std::string& reason) {
    if (close_done_) return;
    {
        std::lock_guard<std::mutex> lock(out_mu_);
        // Set under out_mu_ so that Write and StartWrite see it before they queue or send more.
        close_done_ = true;
    }
    closed_.store(true, std::memory_order_release);
    boost::system::error_code ec;
    // Closing the socket aborts the pending read and write; their handlers then run on the strand
    // and find the connection already closed.
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    OnClosed(code, reason);
}

}  // namespace rpc
