// ChannelTransport: what a Channel hands its calls to, one per protocol.
//
// Contract for implementations (the "vaviz_std" transport and the HTTP transport follow it):
//  - Init is called once, before any call, with the address given to Channel::Init (for
//    "vaviz_std": "host:port"; for HTTP: "host:port" or a full URL) and the channel's options.
//    It returns 0, or a non-zero error code of rpc/error_code.h with a text in *error; the
//    channel then fails its own Init with that text.
//  - IssueCall makes exactly one attempt of a call. `call.cntl` carries the request attachment
//    (and for HTTP the request header); `call.method`, `call.request` and `call.response` may be
//    null for protocols that carry no messages. The transport must not look at `call.done` of the
//    channel: it calls `on_done` exactly once, on any thread, after it has filled the controller:
//    on failure SetFailed(code, text) with a code of rpc/error_code.h or a system errno; on success
//    the parsed response message, the response attachment (and for HTTP the response header).
//    It sets the remote side when it knows it.
//  - An attempt must end by `call.deadline_us` (a CLOCK_MONOTONIC time in microseconds, or -1 for
//    none) with kETimedOut if no reply has arrived by then.
//  - The channel may be destroyed while attempts are in flight; the transport object is shared
//    with them and is destroyed after the last one has called on_done.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace google::protobuf {
class MethodDescriptor;
class Message;
}  // namespace google::protobuf

namespace rpc {

class Controller;
struct ChannelOptions;

struct TransportCall {
    const google::protobuf::MethodDescriptor* method = nullptr;
    Controller* cntl = nullptr;
    const google::protobuf::Message* request = nullptr;
    google::protobuf::Message* response = nullptr;
    int64_t deadline_us = -1;
};

class ChannelTransport {
  public:
    virtual ~ChannelTransport() = default;
    virtual int Init(const std::string& address, const ChannelOptions& options,
                     std::string* error) = 0;
    virtual void IssueCall(const TransportCall& call, std::function<void()> on_done) = 0;
    // A short description for logs, e.g. "vaviz_std 127.0.0.1:8000".
    virtual std::string Describe() const = 0;
};

}  // namespace rpc
