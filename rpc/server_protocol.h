// Server protocols: how rpc::Server serves protocols beside its own "vaviz_std".
//
// A protocol has two steps. Its parse step runs on the connection's strand with the connection's
// unread bytes: it cuts one message from the front and hands it on, asks for more bytes, tells the
// server the bytes are not its own (on a new connection the next protocol is asked), or closes the
// connection. Its process step runs on a completion thread for each message handed on; calls of
// one connection may run at once and reply in any order.
//
// A new connection offers its first bytes to "vaviz_std", then to the registered protocols in the
// order of their ProtocolType; the first that takes them (a message handed on, or a wish for more
// bytes) serves the connection from then on. A protocol that has served a connection and then
// refuses its bytes closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rpc/channel_options.h"
#include "rpc/endpoint.h"
#include "rpc/iobuf.h"

namespace google::protobuf {
class Service;
}

namespace rpc {

class AuthContext;
struct ServerOptions;
class ServerSocket;

enum class ParseResult {
    kOk,         // one message cut from the front of the bytes and handed on
    kNeedMore,   // the bytes hold no whole message yet; called again when more arrive
    kTryOthers,  // the bytes are not this protocol's
    kClose,      // the bytes break the protocol: the connection is closed
};

// What the server offers protocols. Every call may come from any thread.
class ServerAccess {
  public:
    virtual ~ServerAccess() = default;
    virtual bool IsRunning() const = 0;
    virtual const ServerOptions& options() const = 0;
    virtual google::protobuf::Service* FindServiceByFullName(std::string_view name) const = 0;
    // By the name without its package; null when none or more than one service has it.
    virtual google::protobuf::Service* FindServiceByName(std::string_view name) const = 0;
    // Admits one call arriving on `socket`: 0, or ELOGOFF while the server stops, EOVERCROWDED
    // when the connection has more unwritten bytes than Settings::socket_max_unwritten_bytes,
    // ELIMIT when ServerOptions::max_concurrency calls run already; *error_text says which. An
    // admitted call counts until EndCall (also for Server::Join).
    virtual int AdmitCall(const ServerSocket& socket, std::string* error_text) = 0;
    virtual void EndCall() = 0;
};

// What a protocol keeps for one connection; touched by the parse step only.
class ProtocolConnectionState {
  public:
    virtual ~ProtocolConnectionState() = default;
};

// One server connection as a protocol sees it. Write, Close and the auth context may be used from
// any thread; protocol_state() only by the parse step.
class ServerSocket {
  public:
    virtual ~ServerSocket() = default;
    // Queues bytes; false when the connection is closed (the bytes are dropped).
    virtual bool Write(IOBuf&& bytes) = 0;
    virtual void Close(int code, const std::string& reason) = 0;
    virtual bool closed() const = 0;
    virtual int64_t unwritten_bytes() const = 0;
    virtual EndPoint remote_side() const = 0;
    virtual EndPoint local_side() const = 0;
    virtual ServerAccess& server() = 0;
    // The peer's address, for log lines and error texts.
    std::string description() const { return remote_side().ToString(); }

    std::shared_ptr<const AuthContext> auth_context() const {
        std::lock_guard<std::mutex> lock(auth_mu_);
        return auth_;
    }
    void set_auth_context(std::shared_ptr<const AuthContext> ctx) {
        std::lock_guard<std::mutex> lock(auth_mu_);
        auth_ = std::move(ctx);
    }

    std::unique_ptr<ProtocolConnectionState>& protocol_state() { return protocol_state_; }

  private:
    mutable std::mutex auth_mu_;
    std::shared_ptr<const AuthContext> auth_;
    std::unique_ptr<ProtocolConnectionState> protocol_state_;
};

// A message handed from the parse step to the process step.
struct InputMessage {
    virtual ~InputMessage() = default;
    std::shared_ptr<ServerSocket> socket;
    int64_t received_us = 0;  // monotonic clock
};

class ServerProtocol {
  public:
    virtual ~ServerProtocol() = default;
    virtual const char* name() const = 0;
    // On a new connection, return kTryOthers unless the bytes so far can be this protocol's.
    virtual ParseResult Parse(IOBuf* source, ServerSocket* socket,
                              std::unique_ptr<InputMessage>* out) = 0;
    virtual void Process(std::unique_ptr<InputMessage> msg) = 0;
};

// Registers a protocol for every server of the process, for connections accepted afterwards.
// `protocol` is not owned and must live to the end of the process. Returns 0, or -1 when the type
// is taken (the HTTP protocol is built in) or is "vaviz_std".
int RegisterServerProtocol(ProtocolType type, ServerProtocol* protocol);

}  // namespace rpc
