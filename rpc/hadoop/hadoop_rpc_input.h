// A Hadoop IPC frame handed from the parse step to the process step (internal header).
#pragma once

#include <memory>

#include "brpc/policy/q9_hadoop_rpc_header.pb.h"
#include "rpc/iobuf.h"
#include "rpc/server_protocol.h"

namespace rpc {
class AuthContext;
}

namespace rpc::policy {

// Verbose-log level of the Hadoop protocol's frame and call tracing.
inline constexpr int kVerbose = 99;

struct HadoopRpcInput : InputMessage {
    bool sasl = false;  // the SASL NEGOTIATE frame; else a call frame
    brpc::policy::RpcRequestHeaderProto header;
    IOBuf payload;  // what follows the request header (call header and request)
    // The connection's users when the frame was received.
    std::shared_ptr<const AuthContext> auth;
};

// Verbose dumps show at most this many bytes of a frame, as hex.
constexpr size_t kMaxDumpBytes = 64;
std::string HexDump(const IOBuf& bytes);

}  // namespace rpc::policy

namespace rpc::policy {

// The parse step: on the connection's strand, with its unread bytes.
ParseResult ParseHadoopRPCMessage(IOBuf* source, ServerSocket* socket,
                                  std::unique_ptr<InputMessage>* out);
// The process step: on a completion thread, for each frame handed on.
void ProcessHadoopRPCRequest(std::unique_ptr<InputMessage> msg);

}  // namespace rpc::policy
