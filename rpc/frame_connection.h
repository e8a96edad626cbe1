// FrameConnection: one TCP connection that reads and writes "vaviz_std" frames (internal header).
// Reads, writes and closing run on the connection's strand of the shared event loop; Write and
// Close may be called from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/iobuf.h"
#include "rpc/vaviz_std_meta.pb.h"

namespace rpc {

class FrameConnection : public std::enable_shared_from_this<FrameConnection> {
  public:
    using tcp = boost::asio::ip::tcp;

    FrameConnection();
    virtual ~FrameConnection();

    tcp::socket& socket() { return socket_; }
    boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return strand_; }

    // Starts the read loop and lets queued writes go out. Call once the socket is connected.
    void Start();
    // Writes the bytes: at once from the calling thread when nothing else is being written, the
    // rest through the strand. Returns false when the connection is closed.
    bool Write(IOBuf&& bytes);
    // Closes the connection once; OnClosed runs with the code and reason on the strand.
    void Close(int code, const std::string& reason);

    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Bytes given to Write that the socket has not taken yet, those being sent right now by a
    // writing thread included.
    int64_t unwritten_bytes() const { return unwritten_.load(std::memory_order_relaxed); }
    const EndPoint& remote() const { return remote_; }
    const EndPoint& local() const { return local_; }

  protected:
    // Runs on the strand each time bytes arrive, with all bytes not consumed yet. Returns false
    // when it closed the connection. The default cuts "vaviz_std" frames and calls OnFrame.
    virtual bool ConsumeInput(IOBuf* in);
    // Runs on the strand for every frame received.
    virtual void OnFrame(vaviz::RpcMeta& meta, IOBuf& message, IOBuf& attachment) = 0;
    // Runs once, on the strand, after the socket is closed.
    virtual void OnClosed(int code, const std::string& reason) = 0;

    // Closes at once; on the strand only.
    void DoClose(int code, const std::string& reason);

    EndPoint remote_;
    EndPoint local_;

  private:
    void ReadMore();
    void StartWrite();  // on the strand
    // Sends what the socket takes now; returns 0 or an errno. Called with out_mu_ held.
    int SendNow(IOBuf* bytes);

    tcp::socket socket_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::vector<char> read_chunk_;
    IOBuf in_;

    std::mutex out_mu_;
    IOBuf out_;          // queued, not yet handed to the socket
    IOBuf writing_buf_;  // handed to the socket
    bool started_ = false;
    bool writing_ = false;
    std::atomic<int64_t> unwritten_{0};
    std::atomic<bool> closed_{false};
    bool close_done_ = false;  // strand only
};

}  // namespace rpc
