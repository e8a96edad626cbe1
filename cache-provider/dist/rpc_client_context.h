#pragma once

// RpcClientContext: the stub of a service over a channel to one node, owning both. Shared by the
// context cache of the transfer-stream client and by every call that sends on it, so an evicted
// context lives on with the calls that still use it.

#include <memory>

#include "rpc/channel.h"

template <typename Stub>
class RpcClientContext {
  public:
    explicit RpcClientContext(std::unique_ptr<rpc::Channel> channel)
        : channel_(std::move(channel)), stub_(std::make_unique<Stub>(channel_.get())) {}

    Stub& stub() { return *stub_; }
    const rpc::Channel& channel() const { return *channel_; }

  private:
    std::unique_ptr<rpc::Channel> channel_;
    std::unique_ptr<Stub> stub_;  // released first: it uses the channel
};
