#include "rpc/channel.h"

#include <google/protobuf/message.h>

#include <condition_variable>
#include <mutex>

#include "rpc/channel_transport.h"
#include "rpc/completion_pool.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/http_header.h"
#include "rpc/http_transport.h"
#include "rpc/log.h"
#include "rpc/retry_policy.h"
#include "rpc/time_util.h"
#include "rpc/uri.h"
#include "rpc/vaviz_std_transport.h"

namespace rpc {
namespace {

// One call through all its attempts. Deletes itself after completion.
class CallState {
  public:
    CallState(std::shared_ptr<ChannelTransport> transport, const ChannelOptions& options,
              const google::protobuf::MethodDescriptor* method, Controller* cntl,
              const google::protobuf::Message* request, google::protobuf::Message* response,
              google::protobuf::Closure* done)
        : transport_(std::move(transport)), done_(done) {
        call_.method = method;
        call_.cntl = cntl;
        call_.request = request;
        call_.response = response;
        call_.synchronous = done == nullptr;
        start_us_ = MonotonicMicros();
        int64_t timeout_ms = cntl->timeout_ms() >= 0 ? cntl->timeout_ms() : options.timeout_ms;
        call_.deadline_us = timeout_ms >= 0 ? start_us_ + timeout_ms * 1000 : -1;
        max_retry_ = cntl->max_retry() >= 0 ? cntl->max_retry() : options.max_retry;
        policy_ = options.retry_policy ? options.retry_policy : DefaultRetryPolicy();
    }

    // Runs the call; for a synchronous call returns once it has completed.
    void Start() {
        if (done_) {
            Issue();
            return;
        }
        Issue();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return finished_; });
        lock.unlock();
        delete this;
    }

  private:
    void Issue() {
        transport_->IssueCall(call_, [this] { OnAttemptDone(); });
    }

    void OnAttemptDone() {
        Controller* cntl = call_.cntl;
        if (cntl->Failed() && attempts_ < max_retry_ &&
            (call_.deadline_us < 0 || MonotonicMicros() < call_.deadline_us) &&
            policy_->DoRetry(cntl)) {
            ++attempts_;
            cntl->set_retried_count(attempts_);
            cntl->ClearFailure();
            cntl->response_attachment().clear();
            if (call_.response) call_.response->Clear();
            Issue();
            return;
        }
        cntl->set_latency_us(MonotonicMicros() - start_us_);
        if (done_) {
            google::protobuf::Closure* done = done_;
            delete this;
            RunInCompletionPool([done] { done->Run(); });
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        finished_ = true;
        cv_.notify_all();
    }

    std::shared_ptr<ChannelTransport> transport_;
    TransportCall call_;
    google::protobuf::Closure* done_;
    const RetryPolicy* policy_ = nullptr;
    int64_t start_us_ = 0;
    int max_retry_ = 0;
    int attempts_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false;
};

}  // namespace

Channel::Channel() = default;
Channel::~Channel() = default;

int Channel::Init(const char* host, int port, const ChannelOptions* options) {
    std::string address = std::string(host ? host : "") + ":" + std::to_string(port);
    return Init(address.c_str(), options);
}

int Channel::Init(const char* address, const ChannelOptions* options) {
    ChannelOptions opts = options ? *options : ChannelOptions();
    std::unique_ptr<ChannelTransport> transport;
    switch (opts.protocol.type()) {
        case PROTOCOL_VAVIZ_STD:
            transport = NewVavizStdTransport();
            break;
        case PROTOCOL_HTTP:
            transport = NewHttpTransport();
            if (!transport) {
                RPC_LOG(ERROR) << "Fail to init channel to "
                               << StripUserInfo(address ? address : "") << ": protocol \""
                               << opts.protocol.name() << "\" is not available";
                return -1;
            }
            break;
        case PROTOCOL_Q9_HADOOP_RPC:
            RPC_LOG(ERROR) << "Fail to init channel to " << StripUserInfo(address ? address : "")
                           << ": protocol \"" << opts.protocol.name() << "\" is server-only";
            return -1;
        default:
            RPC_LOG(ERROR) << "Fail to init channel to " << StripUserInfo(address ? address : "")
                           << ": unknown protocol \"" << opts.protocol.name() << "\"";
            return -1;
    }
    return InitWithTransport(std::move(transport), address, &opts);
}

int Channel::InitWithTransport(std::unique_ptr<ChannelTransport> transport, const char* address,
                               const ChannelOptions* options) {
    ChannelOptions opts = options ? *options : ChannelOptions();
    if (!transport || !address) {
        RPC_LOG(ERROR) << "Fail to init channel: no transport or address";
        return -1;
    }
    if (opts.connection_type.invalid()) {
        RPC_LOG(ERROR) << "Fail to init channel to " << StripUserInfo(address)
                       << ": unknown connection type";
        return -1;
    }
    std::string error;
    if (transport->Init(address, opts, &error) != 0) {
        RPC_LOG(ERROR) << "Fail to init channel to " << StripUserInfo(address) << ": " << error;
        return -1;
    }
    options_ = opts;
    transport_ = std::shared_ptr<ChannelTransport>(std::move(transport));
    return 0;
}

std::string Channel::Describe() const {
    return transport_ ? transport_->Describe() : std::string("uninitialized channel");
}

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method,
                         google::protobuf::RpcController* controller,
                         const google::protobuf::Message* request,
                         google::protobuf::Message* response, google::protobuf::Closure* done) {
    auto* cntl = dynamic_cast<Controller*>(controller);
    if (!cntl) {
        controller->SetFailed("Channel needs an rpc::Controller");
        if (done) RunInCompletionPool([done] { done->Run(); });
        return;
    }
    cntl->ClearFailure();
    cntl->set_retried_count(0);
    if (!transport_) {
        cntl->SetFailed(kEChannel, "Channel is not initialized");
        if (done) RunInCompletionPool([done] { done->Run(); });
        return;
    }
    (new CallState(transport_, options_, method, cntl, request, response, done))->Start();
}

}  // namespace rpc
