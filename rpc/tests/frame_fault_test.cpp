// Peers that break the "vaviz_std" protocol: truncated, corrupt and oversized frames on either
// side must end in a closed connection and a reported error, never a crash or a hang.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/server.h"
#include "rpc/settings.h"
#include "rpc/tests/echo_service.h"
#include "rpc/vaviz_std_frame.h"
#include "rpc/vaviz_std_meta.pb.h"

namespace rpc {
namespace {

using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;

std::string Header(uint32_t body, uint32_t meta) {
    std::string h = "PRPC";
    for (uint32_t v : {body, meta}) {
        h.push_back(static_cast<char>(v >> 24));
        h.push_back(static_cast<char>(v >> 16));
        h.push_back(static_cast<char>(v >> 8));
        h.push_back(static_cast<char>(v));
    }
    return h;
}

// A peer that accepts one connection, reads what arrives for a moment, writes `reply` and then
// closes (or first waits, when asked, until the client closes).
class FakePeer {
  public:
    explicit FakePeer(std::string reply, bool keep_open = false)
        : reply_(std::move(reply)), keep_open_(keep_open) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd_, 4);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakePeer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void Serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        timeval tv{0, 100000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        while (read(c, buf, sizeof(buf)) > 0) {
        }
        if (!reply_.empty()) (void)!write(c, reply_.data(), reply_.size());
        // Keep the connection until the client gives up on it (at most 3 s).
        for (int i = 0; keep_open_ && i < 30; ++i) {
            if (read(c, buf, sizeof(buf)) == 0) break;
        }
        close(c);
    }

    std::string reply_;
    bool keep_open_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(FrameFaultTest, ClientReportsBrokenReplies) {
    vaviz::RpcMeta meta;
    meta.set_correlation_id(999999999);  // nobody waits for it
    meta.mutable_response();
    std::string meta_bytes = meta.SerializeAsString();
    struct Case {
        const char* name;
        std::string reply;
        bool keep_open;
        int code;
    };
    const Case cases[] = {
        {"nothing then close", "", false, kEClosed},
        {"truncated header", "PRP", false, kEClosed},
        {"truncated body", Header(100, 2) + "xy", false, kEClosed},
        {"wrong magic", "HTTP/1.1 200 OK\r\n\r\n", true, kEBadFrame},
        {"meta larger than body", Header(4, 9) + "abcd", true, kEBadFrame},
        {"meta not protobuf", Header(4, 4) + "\xff\xff\xff\xff", true, kEBadFrame},
        // The header alone is enough to refuse: the peer never sends the 3 GiB.
        {"oversized body", Header(3u << 30, 0), true, kETooBig},
        // A reply for a call nobody made is dropped; our call then times out.
        {"unknown correlation id", Header(meta_bytes.size(), meta_bytes.size()) + meta_bytes, true,
         kETimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer(c.reply, c.keep_open);
        ChannelOptions opts;
        opts.max_retry = 0;
        // Only the case that must time out gets a short time-out; the others must end by
        // themselves.
        opts.timeout_ms = c.code == kETimedOut ? 300 : 5000;
        opts.connection_type = "short";
        Channel ch;
        ASSERT_EQ(ch.Init(peer.address().c_str(), &opts), 0);
        EchoService_Stub stub(&ch);
        Controller cntl;
        EchoRequest req;
        EchoResponse resp;
        auto start = std::chrono::steady_clock::now();
        stub.Echo(&cntl, &req, &resp, nullptr);
        EXPECT_EQ(cntl.ErrorCode(), c.code) << cntl.ErrorText();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    }
}

int Connect(const EndPoint& ep) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ep.ip);
    addr.sin_port = htons(static_cast<uint16_t>(ep.port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Reads until the peer closes; returns what arrived, or "<open>" when it stayed open.
std::string ReadUntilClosed(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) return got;
        if (n < 0) return "<open>";
        got.append(buf, static_cast<size_t>(n));
    }
}

TEST(FrameFaultTest, ServerClosesOnBadFramesAndKeepsServing) {
    test::EchoServiceImpl service;
    Server server;
    ASSERT_EQ(server.AddService(&service, SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
    vaviz::RpcMeta response_only;  // a request frame must carry request meta
    response_only.mutable_response();
    std::string ro = response_only.SerializeAsString();
    // The server also speaks HTTP/1.1 (and registered protocols) on its port: bytes that no
    // protocol takes close the connection.
    for (const std::string& bad :
         {std::string("BREW / HTCPCP/1.0\r\n\r\n"), Header(8, 20) + "12345678", Header(3u << 30, 0),
          Header(ro.size(), ro.size()) + ro}) {
        int fd = Connect(server.listen_address());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
        EXPECT_EQ(ReadUntilClosed(fd), "");
        close(fd);
    }
    // A request whose message does not parse gets an error reply, not a closed connection.
    Channel ch;
    ASSERT_EQ(ch.Init(server.listen_address().ToString().c_str(), nullptr), 0);
    EchoService_Stub stub(&ch);
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    req.set_message("still there");
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.message(), "still there");
    server.Stop();
    server.Join();
}

TEST(FrameFaultTest, UnparsableRequestMessageGetsErrorReply) {
    test::EchoServiceImpl service;
    Server server;
    ASSERT_EQ(server.AddService(&service, SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
    vaviz::RpcMeta meta;
    meta.mutable_request()->set_service_name("rpc.test.EchoService");
    meta.mutable_request()->set_method_name("Echo");
    meta.set_correlation_id(7);
    IOBuf frame;
    ASSERT_EQ(PackVavizFrameRaw(&meta, IOBuf("\xff\xff\xff"), IOBuf(), 1 << 20, &frame), 0);
    std::string bytes = frame.to_string();
    int fd = Connect(server.listen_address());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Read one reply frame.
    IOBuf in;
    vaviz::RpcMeta reply;
    IOBuf message, attachment;
    char buf[4096];
    FrameStatus st = FrameStatus::kNeedMore;
    while (st == FrameStatus::kNeedMore) {
        ssize_t n = read(fd, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        in.append(buf, static_cast<size_t>(n));
        st = CutVavizFrame(&in, 1 << 20, &reply, &message, &attachment);
    }
    ASSERT_EQ(st, FrameStatus::kOk);
    EXPECT_EQ(reply.correlation_id(), 7);
    EXPECT_EQ(reply.response().error_code(), kERequest);
    EXPECT_FALSE(reply.has_request());
    EXPECT_EQ(service.calls.load(), 0);
    close(fd);
    server.Stop();
    server.Join();
}

TEST(FrameFaultTest, FrameLayoutMatchesTheProtocol) {
    vaviz::RpcMeta meta;
    meta.mutable_request()->set_service_name("s");
    meta.mutable_request()->set_method_name("m");
    meta.set_correlation_id(1);
    IOBuf frame;
    ASSERT_EQ(PackVavizFrameRaw(&meta, IOBuf("MSG"), IOBuf("ATT"), 1 << 20, &frame), 0);
    std::string b = frame.to_string();
    std::string meta_bytes = meta.SerializeAsString();  // now with attachment_size 3
    ASSERT_EQ(b.size(), 12 + meta_bytes.size() + 6);
    EXPECT_EQ(b.substr(0, 12), Header(meta_bytes.size() + 6, meta_bytes.size()));
    EXPECT_EQ(b.substr(12, meta_bytes.size()), meta_bytes);
    EXPECT_EQ(b.substr(12 + meta_bytes.size()), "MSGATT");
    // A body above the maximum is not packed.
    IOBuf none;
    EXPECT_EQ(PackVavizFrameRaw(&meta, IOBuf("MSG"), IOBuf("ATT"), 5, &none), kETooBig);
    EXPECT_TRUE(none.empty());
}

TEST(FrameFaultTest, AttachmentBeyondInt32IsRefusedEvenUnderALargerMaximum) {
    // 2 GiB + 1 bytes of reserved, never touched address space shared into the attachment.
    const size_t size = (size_t{1} << 31) + 1;
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    {
        IOBuf attachment;
        attachment.append_user_data(p, size, nullptr);
        vaviz::RpcMeta meta;
        meta.set_correlation_id(7);
        IOBuf frame;
        EXPECT_EQ(PackVavizFrameRaw(&meta, IOBuf(), attachment, int64_t{1} << 32, &frame),
                  kETooBig);
        EXPECT_TRUE(frame.empty());
        EXPECT_EQ(PackVavizFrame(meta, nullptr, attachment, int64_t{1} << 32, &frame), kETooBig);
        EXPECT_TRUE(frame.empty());
    }
    munmap(p, size);
}

}  // namespace
}  // namespace rpc
