// A Hadoop IPC client on a plain blocking socket for the tests: it writes exactly the bytes a test
// builds (also malformed ones) and reads reply frames or the end of the connection, every wait
// bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "brpc/policy/q9_hadoop_ipc_connection_context.pb.h"
#include "brpc/policy/q9_hadoop_request_header.pb.h"
#include "brpc/policy/q9_hadoop_rpc_header.pb.h"

namespace rpc::hadoop_test {

// Prefixes the message with its size as a varint, so a 5-byte message becomes 6 bytes starting
// with 0x05. Partial serialization lets tests send messages with required fields unset, and Trim
// flushes the coded stream's buffered bytes into out before it is returned.
inline std::string Delimited(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::io::StringOutputStream s(&out);
    google::protobuf::io::CodedOutputStream c(&s);
    c.WriteVarint32(static_cast<uint32_t>(m.ByteSizeLong()));
    m.SerializePartialToCodedStream(&c);
    c.Trim();
    return out;
}

// Big-endian encoding: 300 (0x12C) becomes the bytes 00 00 01 2C.
inline std::string U32(uint32_t n) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

// The 4-byte length counts only the payload, not itself.
inline std::string Framed(const std::string& body) {
    return U32(static_cast<uint32_t>(body.size())) + body;
}

// The explicit length 7 keeps the embedded zero bytes, which the plain C-string constructor would
// stop at.
inline const std::string kPreamble = std::string("hrpc\x09\x00\x00", 7);
inline const std::string kClientId = "0123456789abcdef";

// Shared by the connection context, which uses call id -3, and by the calls, which use the
// caller's id; every header carries the same kClientId.
inline brpc::policy::RpcRequestHeaderProto Header(int32_t call_id) {
    brpc::policy::RpcRequestHeaderProto h;
    h.set_rpckind(brpc::policy::RPC_PROTOCOL_BUFFER);
    h.set_rpcop(brpc::policy::RpcRequestHeaderProto::RPC_FINAL_PACKET);
    h.set_callid(call_id);
    h.set_clientid(kClientId);
    return h;
}

// An empty user or real user leaves that field unset, so a test can send a context with no user
// info at all.
inline std::string ContextFrame(const std::string& user, const std::string& real = "") {
    brpc::policy::IpcConnectionContextProto ctx;
    if (!user.empty()) ctx.mutable_userinfo()->set_effectiveuser(user);
    if (!real.empty()) ctx.mutable_userinfo()->set_realuser(real);
    ctx.set_protocol("org.apache.hadoop.hdfs.protocol.ClientProtocol");
    return Framed(Delimited(Header(-3)) + Delimited(ctx));
}

// The frame holds three delimited messages in this order: RPC header, request header naming the
// method and protocol, then the request itself.
inline std::string CallFrame(int32_t call_id, const std::string& protocol,
                             const std::string& method, const google::protobuf::Message& request) {
    brpc::policy::RequestHeaderProto call;
    call.set_methodname(method);
    call.set_declaringclassprotocolname(protocol);
    call.set_clientprotocolversion(1);
    return Framed(Delimited(Header(call_id)) + Delimited(call) + Delimited(request));
}

struct Reply {
    brpc::policy::RpcResponseHeaderProto header;
    // ParseBody reads this as a varint length followed by the message.
    std::string body;  // the bytes after the delimited header (the delimited response)
};

class RawIpcClient {
  public:
    // A receive buffer size above 0 fixes the socket's buffer (no auto-tuning), so that what
    // the kernel takes of a reply the client does not read stays small whatever the system's
    // tcp_rmem allows.
    explicit RawIpcClient(int port, int receive_buffer_bytes = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer_bytes > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                       sizeof(receive_buffer_bytes));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is not reported here; tests check connected() before relying on the
        // socket.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        int one = 1;
        // TCP_NODELAY sends small writes without waiting for more data, which SendSplit's separate
        // pieces depend on.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~RawIpcClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawIpcClient(const RawIpcClient&) = delete;
    RawIpcClient& operator=(const RawIpcClient&) = delete;

    bool connected() const { return connected_; }

    bool Send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
            // so Send returns false. The loop resends whatever a partial send left over.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends the bytes in pieces with a pause between them, so the server reads them apart.
    bool SendSplit(const std::string& bytes, std::initializer_list<size_t> cuts) {
        size_t prev = 0;
        for (size_t cut : cuts) {
            // Cuts are absolute offsets in increasing order: cuts {4, 10} on 20 bytes send 0–4,
            // then 4–10, then 10–20.
            if (!Send(bytes.substr(prev, cut - prev))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            prev = cut;
        }
        return Send(bytes.substr(prev));
    }

    // One reply frame, or nullopt when the connection ends or nothing arrives in time.
    std::optional<Reply> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string len;
        if (!ReadExactly(4, &len, timeout)) return std::nullopt;
        // Reassembles the big-endian length written by U32.
        uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(len[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(len[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(len[2])) << 8) |
                     static_cast<unsigned char>(len[3]);
        std::string frame;
        // The timeout applies to each ReadExactly separately, so a whole reply may take up to
        // twice the timeout.
        if (!ReadExactly(n, &frame, timeout)) return std::nullopt;
        google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(frame.data()),
                                                  static_cast<int>(frame.size()));
        uint32_t hlen = 0;
        if (!in.ReadVarint32(&hlen)) return std::nullopt;
        // The limit stops the header parse after hlen bytes so it does not swallow the response
        // that follows. After PopLimit, CurrentPosition is where the body starts.
        auto limit = in.PushLimit(static_cast<int>(hlen));
        Reply r;
        if (!r.header.ParseFromCodedStream(&in)) return std::nullopt;
        in.PopLimit(limit);
        r.body = frame.substr(static_cast<size_t>(in.CurrentPosition()));
        return r;
    }

    template <typename M>
    bool ParseBody(const Reply& r, M* msg) {
        // The body is itself length-delimited; the pushed limit stops the parse at that length.
        google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(r.body.data()),
                                                  static_cast<int>(r.body.size()));
        uint32_t len = 0;
        if (!in.ReadVarint32(&len)) return false;
        in.PushLimit(static_cast<int>(len));
        return msg->ParseFromCodedStream(&in);
    }

    // True when bytes (or the end of the connection) wait to be read within the timeout.
    bool WaitReadable(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLIN, 0};
        // poll counts both data and a hang-up as readable; a timeout (0) or an error (-1) gives
        // false.
        return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

    // True when the server closes the connection within the timeout (bytes before the end are
    // read and dropped).
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // A fixed deadline keeps the total wait within the timeout even while data keeps arriving
        // and being dropped.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            // An orderly close (0) and an error such as a reset (negative) both count as closed.
            if (n <= 0) return true;
        }
    }

  private:
    // Each recv asks for at most the bytes still missing, so bytes of a following frame stay in
    // the socket. On a timeout, close or error it returns false, and out holds whatever partial
    // data was read.
    bool ReadExactly(size_t n, std::string* out, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        out->clear();
        char buf[4096];
        while (out->size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out->size()), 0);
            if (got <= 0) return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    // Stays -1 if socket() fails; the destructor closes only a valid descriptor.
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace rpc::hadoop_test
