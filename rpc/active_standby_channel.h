// ActiveStandbyChannel: sends each call to one of several sub channels (one per server address),
// chosen round robin, avoiding the sub channels whose recent sub-calls failed in a way that says
// the server is unreachable or broken (codes up to 3999 and 27000-27099). The avoided ones sit in
// an exclusion ring of capacity max(1, n - 1) for n sub channels; a repeat of the newest entry is
// not added again, and a full ring drops its oldest entry. When every sub channel is excluded,
// the last candidate of the walk is still taken, so one server is always tried.
//
// One call makes one sub-call, and more only while the channel's (or the controller's) retry
// budget and retry policy allow, one after the other: at most one sub-call of a call is in
// flight. The time-out is the deadline of the whole call, sub-calls included (1008 when it
// passes). After the call, the controller carries the ending sub-call's code, text, remote side
// and response attachment; Controller::sub(0) is that sub-call's controller.
//
// Threads: CallMethod may run concurrently on any thread. Add every sub channel right after
// Init, before the first call: adding one resets the exclusion ring.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/channel_options.h"

namespace rpc {

class Channel;

class ActiveStandbyChannel : public google::protobuf::RpcChannel {
  public:
    using ChannelHandle = uint64_t;

    ActiveStandbyChannel();
    ~ActiveStandbyChannel() override;
    ActiveStandbyChannel(const ActiveStandbyChannel&) = delete;
    ActiveStandbyChannel& operator=(const ActiveStandbyChannel&) = delete;

    // Keeps a copy of the options (null takes the defaults): their time-out, max_retry and retry
    // policy apply to the call as a whole. Returns 0, or -1 when called twice.
    int Init(const ChannelOptions* options);
    // Adds an initialised channel and takes ownership of it (also on failure). Returns 0 and the
    // handle (when `handle` is not null), or -1 before Init, for a null, uninitialised or
    // duplicated sub channel.
    int AddChannel(Channel* sub_channel, ChannelHandle* handle);
    // Removes a sub channel; calls in flight on it finish normally. Unknown handles are ignored.
    void RemoveAndDestroyChannel(ChannelHandle handle);

    // 0 when some sub channel is usable, -1 otherwise (also before Init).
    int CheckHealth() const;
    // "ActiveStandbyChannel[<n>]", with `verbose` each sub channel's description, or
    // "ActiveStandbyChannel[uninitialized]".
    std::string Describe(bool verbose = false) const;
    bool initialized() const;
    size_t channel_count() const;
    // The handles of the exclusion ring, oldest first (diagnostics and tests).
    std::vector<ChannelHandle> excluded() const;

    // Synchronous when `done` is null, else `done` runs on a completion thread.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

    // Whether a sub-call that failed with `code` puts its sub channel on the exclusion ring.
    static bool ExcludesOnFailure(int code);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace rpc
