// Channel: a google::protobuf::RpcChannel to one server.
//
// CallMethod is synchronous when `done` is null (it returns once the call has completed) and
// asynchronous otherwise: it returns at once and `done` runs later on a completion thread (a pool
// of ordinary threads, see Settings::completion_threads). Failed attempts are tried again while
// the call's retry budget (ChannelOptions::max_retry, or the controller's) lasts, the retry
// policy agrees and the call's time-out has not passed.
//
// Protocol "vaviz_std" (the default) keeps pooled connections per address and many calls in
// flight on each, matched by correlation id. Protocol "http" hands calls to the HTTP transport.
// A channel may be destroyed while asynchronous calls are in flight; they complete normally.
#pragma once

#include <google/protobuf/service.h>

#include <memory>
#include <string>

#include "rpc/channel_options.h"

namespace rpc {

class ChannelTransport;

class Channel : public google::protobuf::RpcChannel {
  public:
    Channel();
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // `address` is "host:port" (for HTTP also a URL such as "http://host:port/path"). Null
    // options take the defaults. Returns 0, or -1 after logging why.
    int Init(const char* address, const ChannelOptions* options);
    int Init(const char* host, int port, const ChannelOptions* options);

    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

    bool initialized() const { return transport_ != nullptr; }
    const ChannelOptions& options() const { return options_; }
    // Protocol and server, for logs.
    std::string Describe() const;

    // Uses `transport` instead of the one named by the protocol (tests, other transports).
    int InitWithTransport(std::unique_ptr<ChannelTransport> transport, const char* address,
                          const ChannelOptions* options);

  private:
    std::shared_ptr<ChannelTransport> transport_;
    ChannelOptions options_;
};

}  // namespace rpc
