/*
 * Keeps the options, a LocalityAwareBalancer and a map from balancer id to sub channel in a Shared
 * object held by shared_ptr, so an asynchronous call holds a copy of that pointer and keeps the
 * state alive. Init must succeed (only "la" is accepted) before AddChannel registers a channel
 * under the id the balancer returns. CallMethod runs Shared::Call inline or on the completion
 * pool. Call loops: it picks a sub channel, makes a synchronous sub-call with a fresh Controller,
 * reports latency and failure to the balancer and decides whether to retry. At the end it copies
 * the last sub-call's outcome into the caller's controller.
 */
#include "rpc/selective_channel.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "rpc/channel.h"
#include "rpc/completion_pool.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/http_header.h"
#include "rpc/locality_aware_balancer.h"
#include "rpc/log.h"
#include "rpc/retry_policy.h"
#include "rpc/time_util.h"

namespace rpc {

// State shared with calls in flight, so that the channel may go away under them.
struct SelectiveChannel::Shared {
    ChannelOptions options;
    LocalityAwareBalancer balancer;
    mutable std::shared_mutex mutex;
    // The keys are the balancer's server ids; map and balancer change together under the unique
    // lock in AddChannel and RemoveAndDestroyChannel.
    std::map<ChannelHandle, std::shared_ptr<Channel>> channels;

    // Returns a shared_ptr copy, so a sub channel removed while a sub-call is using it stays alive
    // until that sub-call ends.
    std::shared_ptr<Channel> Find(ChannelHandle h) const {
        std::shared_lock<std::shared_mutex> lock(mutex);
        auto it = channels.find(h);
        return it == channels.end() ? nullptr : it->second;
    }

    void Call(const google::protobuf::MethodDescriptor* method, Controller* cntl,
              const google::protobuf::Message* request, google::protobuf::Message* response);
};

namespace {

// Whether a failed sub-call says the server was not reached or broke off (the balancer then
// avoids it); an HTTP error reply or a server-side failure says the server is up.
bool ServerFailed(int code) {
    // Zero, kEHttp, kERequest and kETooBig give false, so Feedback records a latency sample. Any
    // other code counts as a failure and puts the server in quarantine.
    return code != 0 && code != kEHttp && code != kERequest && code != kETooBig;
}

}  // namespace

void SelectiveChannel::Shared::Call(const google::protobuf::MethodDescriptor* method,
                                    Controller* cntl, const google::protobuf::Message* request,
                                    google::protobuf::Message* response) {
    const int64_t start_us = MonotonicMicros();
    const int64_t timeout_ms = cntl->timeout_ms() >= 0 ? cntl->timeout_ms() : options.timeout_ms;
    // Negative controller values fall back to the options. Example: a 500 ms time-out starting at
    // 2,000,000 µs gives a deadline of 2,500,000 µs; a negative time-out gives -1, meaning no
    // deadline.
    const int64_t deadline_us = timeout_ms >= 0 ? start_us + timeout_ms * 1000 : -1;
    const int max_retry = cntl->max_retry() >= 0 ? cntl->max_retry() : options.max_retry;
    const RetryPolicy* policy = options.retry_policy ? options.retry_policy : DefaultRetryPolicy();

    std::vector<ChannelHandle> tried;
    std::unique_ptr<Controller> last;
    for (int attempt = 0;; ++attempt) {
        ChannelHandle id = 0;
        std::shared_ptr<Channel> channel;
        // An id whose channel disappeared between Select and Find goes into tried, so Select skips
        // it. The loop ends when Select has nothing left to offer.
        while (!channel) {
            if (!balancer.Select(tried, &id)) break;
            channel = Find(id);
            if (!channel) tried.push_back(id);  // removed meanwhile
        }
        if (!channel) {
            if (!last) {
                cntl->SetFailed(kEChannel, "No sub channel available to select from");
                return;
            }
            // Reached only after at least one attempt, whose controller last still holds.
            break;  // every server was tried: report the last failure
        }
        auto sub = std::make_unique<Controller>();
        if (cntl->has_http_request()) sub->http_request() = cntl->http_request();
        sub->request_attachment().append(cntl->request_attachment());
        sub->set_log_id(cntl->log_id());
        sub->set_max_response_body_size(cntl->max_response_body_size());
        if (deadline_us >= 0) {
            const int64_t left_ms = (deadline_us - MonotonicMicros()) / 1000;
            // Each sub-call gets whatever remains of the whole call's deadline, at least 1 ms, so
            // all retries share one budget: 120 ms left gives 120, and 0.4 ms left gives 1.
            sub->set_timeout_ms(std::max<int64_t>(left_ms, 1));
        } else {
            sub->set_timeout_ms(-1);
        }
        // Clears whatever a failed earlier attempt may have written into the response.
        if (response && attempt > 0) response->Clear();
        const int64_t sub_start = MonotonicMicros();
        channel->CallMethod(method, sub.get(), request, response, nullptr);
        // Ends the in-flight count that the Select above added for this id.
        balancer.Feedback(id, std::chrono::microseconds(MonotonicMicros() - sub_start),
                          ServerFailed(sub->ErrorCode()));
        tried.push_back(id);
        last = std::move(sub);
        if (!last->Failed()) break;
        // With max_retry 2, attempts 0, 1 and 2 can run, which is three sub-calls in all. Success,
        // the retry budget, the deadline and the policy are checked in that order.
        if (attempt >= max_retry) break;
        if (deadline_us >= 0 && MonotonicMicros() >= deadline_us) break;
        if (!policy->DoRetry(last.get())) break;
        // Holds the number of retries started so far.
        cntl->set_retried_count(attempt + 1);
    }

    // last is never null here, because the loop either returned or ran at least one sub-call
    // before breaking.
    if (last->Failed()) {
        cntl->SetFailed(last->ErrorCode(), "%s", last->ErrorText().c_str());
    }
    cntl->set_remote_side(last->remote_side());
    cntl->http_response() = last->http_response();
    cntl->response_attachment().append(last->response_attachment());
    cntl->set_latency_us(MonotonicMicros() - start_us);
    // The caller's controller takes over the last sub-call's controller.
    cntl->set_sub(std::move(last));
}

SelectiveChannel::SelectiveChannel() : shared_(std::make_shared<Shared>()) {}
SelectiveChannel::~SelectiveChannel() = default;

int SelectiveChannel::Init(const char* lb_name, const ChannelOptions* options) {
    if (!lb_name || std::string(lb_name) != "la") {
        RPC_LOG(ERROR) << "Fail to init selective channel: unknown load balancer \""
                       << (lb_name ? lb_name : "") << "\"";
        return -1;
    }
    if (options) shared_->options = *options;
    initialized_ = true;
    return 0;
}

int SelectiveChannel::AddChannel(Channel* sub_channel, ChannelHandle* handle) {
    // Wrapped at once, so the channel is deleted on every failure return below, since ownership
    // passes in all cases.
    std::shared_ptr<Channel> owned(sub_channel);
    if (!initialized_ || !owned || !owned->initialized()) {
        RPC_LOG(ERROR) << "Fail to add sub channel: "
                       << (!initialized_ ? "selective channel not initialized"
                                         : "sub channel missing or not initialized");
        return -1;
    }
    // The exclusive lock makes the balancer id and its map entry appear together for Find, which
    // takes the shared lock.
    std::unique_lock<std::shared_mutex> lock(shared_->mutex);
    const ChannelHandle id = shared_->balancer.Add();
    shared_->channels.emplace(id, std::move(owned));
    if (handle) *handle = id;
    return 0;
}

void SelectiveChannel::RemoveAndDestroyChannel(ChannelHandle handle) {
    std::shared_ptr<Channel> gone;
    // gone is declared before the lock, so the channel's last reference held here is dropped after
    // the lock is released. The channel is destroyed then only if no sub-call still holds a copy.
    std::unique_lock<std::shared_mutex> lock(shared_->mutex);
    auto it = shared_->channels.find(handle);
    if (it == shared_->channels.end()) return;
    gone = std::move(it->second);
    shared_->channels.erase(it);
    shared_->balancer.Remove(handle);
}

size_t SelectiveChannel::channel_count() const {
    std::shared_lock<std::shared_mutex> lock(shared_->mutex);
    return shared_->channels.size();
}

void SelectiveChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                  google::protobuf::RpcController* controller,
                                  const google::protobuf::Message* request,
                                  google::protobuf::Message* response,
                                  google::protobuf::Closure* done) {
    auto* cntl = dynamic_cast<Controller*>(controller);
    if (!cntl) {
        controller->SetFailed("SelectiveChannel needs an rpc::Controller");
        // done runs on the completion pool, not on the calling thread, even for an immediate
        // failure.
        if (done) RunInCompletionPool([done] { done->Run(); });
        return;
    }
    // Clears the failure, retry count and sub controller left by an earlier call before anything
    // can fail.
    cntl->ClearFailure();
    cntl->set_retried_count(0);
    cntl->set_sub(nullptr);
    if (!initialized_) {
        cntl->SetFailed(kEChannel, "Selective channel is not initialized");
        if (done) RunInCompletionPool([done] { done->Run(); });
        return;
    }
    if (!done) {
        shared_->Call(method, cntl, request, response);
        return;
    }
    // The lambda copies shared_, so the SelectiveChannel may be destroyed before the call ends.
    // cntl, request, response and done must still outlive the call.
    std::shared_ptr<Shared> shared = shared_;
    RunInCompletionPool([shared, method, cntl, request, response, done] {
        shared->Call(method, cntl, request, response);
        done->Run();
    });
}

}  // namespace rpc
