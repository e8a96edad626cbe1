// SelectiveChannel: spreads calls over sub channels (one per server) and sends a call again on
// another sub channel when a sub-call fails in a way the retry policy accepts. After a call,
// Controller::sub(0) is the controller of the sub-call that ended it; the call's own controller
// carries the same failure, HTTP reply header and response attachment (sharing its blocks).
//
// Load balancer "la" (locality-aware): faster and less busy servers get more calls; a server whose
// sub-calls fail to reach it is left alone for a short, growing while.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "rpc/channel_options.h"

namespace rpc {

class Channel;
class LocalityAwareBalancer;

class SelectiveChannel : public google::protobuf::RpcChannel {
  public:
    using ChannelHandle = uint64_t;

    SelectiveChannel();
    ~SelectiveChannel() override;
    SelectiveChannel(const SelectiveChannel&) = delete;
    SelectiveChannel& operator=(const SelectiveChannel&) = delete;

    // `lb_name` must be "la". Of the options, the time-out, max_retry and retry policy apply to
    // the call as a whole (null options take the defaults). Returns 0, or -1 after logging why.
    int Init(const char* lb_name, const ChannelOptions* options);
    // Adds an initialised channel and takes ownership of it (also on failure). Returns 0 and
    // the handle (when `handle` is not null), or -1.
    int AddChannel(Channel* sub_channel, ChannelHandle* handle);
    // Removes a sub channel; calls in flight on it finish normally.
    void RemoveAndDestroyChannel(ChannelHandle handle);
    size_t channel_count() const;

    bool initialized() const { return initialized_; }

    // Synchronous when `done` is null, else `done` runs on a completion thread.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool initialized_ = false;
};

}  // namespace rpc
