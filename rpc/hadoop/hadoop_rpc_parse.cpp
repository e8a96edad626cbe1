// The parse step of Hadoop IPC: preamble, frame lengths, request headers, the connection context
// and the place of SASL and pings.

#include <cstring>

#include "brpc/policy/q9_hadoop_ipc_connection_context.pb.h"
#include "rpc/auth_context.h"
#include "rpc/hadoop/hadoop_rpc_input.h"
#include "rpc/hadoop/pb_delimited.h"
#include "rpc/log.h"
#include "rpc/settings.h"

namespace rpc::policy {
namespace {

// The preamble is the "hrpc" magic plus three single bytes. The negative call ids mark control
// frames; any other callId is an ordinary call.
constexpr size_t kPreambleSize = 7;
constexpr int32_t kContextCallId = -3;
constexpr int32_t kPingCallId = -4;
constexpr int32_t kSaslCallId = -33;

// Kept in the socket's protocol slot and created only after the magic matched, so a slot holding
// it marks the connection as Hadoop IPC for all later reads.
struct HadoopConnState : ProtocolConnectionState {
    bool preamble_done = false;
    // Every frame clears this, pings and contexts included, so SASL is accepted only as the very
    // first frame after the preamble.
    bool first_frame = true;  // the next frame is the first after the preamble
};

// Big-endian: the bytes 00 00 01 02 give 258.
uint32_t GetU32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Stores the names of a connection context; false when it does not decode.
bool ProcessConnectionContext(IOBuf* body, ServerSocket* socket) {
    brpc::policy::IpcConnectionContextProto context;
    if (!CutPbDelimited(body, &context)) {
        RPC_LOG(WARNING) << "Fail to parse IpcConnectionContextProto from "
                         << socket->description();
        return false;
    }
    const auto& info = context.userinfo();
    RPC_VLOG(kVerbose) << "IpcConnectionContextProto realuser: " << info.realuser();
    RPC_VLOG(kVerbose) << "IpcConnectionContextProto effectiveuser: " << info.effectiveuser();
    // The names are logged before this check; a context without userinfo leaves the stored context
    // as it is.
    if (!context.has_userinfo()) return true;
    // A name the context leaves out keeps its earlier value. Calls already received keep the
    // context they were received with.
    auto old = socket->auth_context();
    std::string user = info.has_effectiveuser() ? info.effectiveuser()
                       : old                    ? old->user()
                                                : std::string();
    std::string real = info.has_realuser() ? info.realuser()
                       : old               ? old->real_user()
                                           : std::string();
    // A new immutable context replaces the old one, while frames parsed earlier still hold the old
    // one through their shared_ptr.
    socket->set_auth_context(std::make_shared<const AuthContext>(std::move(user), std::move(real)));
    return true;
}

}  // namespace

// Example: a 100-byte frame gives 128 hex digits for its first 64 bytes, then "..."; the reserve
// leaves room for those 3 dots.
std::string HexDump(const IOBuf& bytes) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char buf[kMaxDumpBytes];
    size_t n = bytes.copy_to(buf, sizeof(buf));
    std::string out;
    out.reserve(n * 2 + 3);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[buf[i] >> 4]);
        out.push_back(kHex[buf[i] & 0xF]);
    }
    if (bytes.size() > n) out += "...";
    return out;
}

ParseResult ParseHadoopRPCMessage(IOBuf* source, ServerSocket* socket,
                                  std::unique_ptr<InputMessage>* out) {
    auto& slot = socket->protocol_state();
    RPC_VLOG(kVerbose) << "input message size: " << source->size();
    if (!slot) {
        // A new connection: it must open with the preamble.
        unsigned char head[4];
        size_t n = source->copy_to(head, sizeof(head));
        // A prefix of "hrpc" counts as a match: with only "hr" buffered, memcmp compares n=2 bytes
        // and succeeds, and with nothing buffered n is 0 and it succeeds too, so the next check
        // waits for more bytes.
        if (std::memcmp(head, "hrpc", n) != 0) return ParseResult::kTryOthers;
        if (source->size() < kPreambleSize) return ParseResult::kNeedMore;
        // The state is created only once all 7 bytes are present, so a preamble cut short is
        // matched again on the next call.
        slot = std::make_unique<HadoopConnState>();
    }
    auto* state = static_cast<HadoopConnState*>(slot.get());
    if (!state->preamble_done) {
        // Version, service class and auth protocol are not examined.
        source->pop_front(kPreambleSize);
        state->preamble_done = true;
        RPC_VLOG(kVerbose) << "matched the hrpc magic header";
    }
    // Read once per parse call and applied to every frame in this pass.
    const int64_t max_body = GetSettings().max_body_size.load();
    for (;;) {
        unsigned char len_bytes[4];
        // The length is only peeked here, so a partial length or body leaves source untouched for
        // the next call with more bytes.
        if (source->copy_to(len_bytes, 4) < 4) return ParseResult::kNeedMore;
        uint32_t n = GetU32(len_bytes);
        RPC_VLOG(kVerbose) << "Request Buffer length: " << n;
        // Checked before the body arrives, so an oversized frame closes the connection at once. A
        // second "hrpc" magic after the preamble is read here as a length of 1752330339.
        if (static_cast<int64_t>(n) > max_body) {
            RPC_LOG(WARNING) << "Close connection to " << socket->description() << ": frame of "
                             << n << " bytes exceeds max_body_size=" << max_body;
            return ParseResult::kClose;
        }
        if (source->size() < 4 + static_cast<size_t>(n)) return ParseResult::kNeedMore;
        source->pop_front(4);
        IOBuf frame;
        source->cutn(&frame, n);

        auto msg = std::make_unique<HadoopRpcInput>();
        // Header bytes are consumed from the frame, so frame now holds only what follows the
        // request header.
        if (!CutPbDelimited(&frame, &msg->header)) {
            RPC_LOG(WARNING) << "Fail to parse RpcRequestHeaderProto from "
                             << socket->description();
            return ParseResult::kClose;
        }
        const int32_t call_id = msg->header.callid();
        const bool first = state->first_frame;
        // Cleared before the switch, so even a frame that closes the connection or is skipped
        // counts as the first.
        state->first_frame = false;
        RPC_VLOG(kVerbose) << (first ? "First callId " : "Following callId ") << call_id;

        // The -3 and -4 frames hand nothing on: the loop moves to the next frame in source, so one
        // parse call can consume several control frames but hands on at most one message.
        switch (call_id) {
            case kContextCallId:
                if (!ProcessConnectionContext(&frame, socket)) return ParseResult::kClose;
                continue;  // bytes of the frame after the context are not another frame
            case kPingCallId:
                RPC_VLOG(kVerbose) << "Received ping";
                continue;
            case kSaslCallId: {
                brpc::policy::RpcSaslProto sasl;
                if (!first) {
                    RPC_LOG(WARNING) << "Close connection to " << socket->description()
                                     << ": SASL message after the first frame";
                    return ParseResult::kClose;
                }
                // The SASL body is decoded without being consumed, so the payload handed on still
                // holds it.
                if (ParsePbDelimitedFromIOBuf(&sasl, frame) < 0) {
                    RPC_LOG(WARNING) << "Fail to parse RpcSaslProto from " << socket->description();
                    return ParseResult::kClose;
                }
                if (sasl.state() != brpc::policy::RpcSaslProto::NEGOTIATE) {
                    RPC_LOG(WARNING) << "Close connection to " << socket->description()
                                     << ": SASL state " << sasl.state() << " is not NEGOTIATE";
                    return ParseResult::kClose;
                }
                msg->sasl = true;  // no token is logged
                break;
            }
            default:
                RPC_VLOG(kVerbose) << "input message: " << HexDump(frame);
                RPC_VLOG(kVerbose) << "message actRpcCallLength: " << frame.size();
                break;
        }
        msg->payload.swap(frame);
        // The users are captured at parse time, so a context parsed later never changes this call.
        msg->auth = socket->auth_context();
        *out = std::move(msg);
        return ParseResult::kOk;
    }
}

}  // namespace rpc::policy
