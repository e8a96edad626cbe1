/*
 * Spreads calls over sub channels that it owns, taking them in turn and steering past those that
 * failed recently. Init stores the options and must come before AddChannel; each added channel
 * gets a handle, and the exclusion ring is sized one less than the channel count. Each call
 * becomes an AsCall, which picks a sub channel through Shared::Select, sends over it with a fresh
 * sub controller and records failures with Shared::Exclude. Within the retry budget and deadline
 * it tries again before running the caller's closure. Every call in flight holds the Shared state
 * through a shared pointer, so it outlives the channel object; a synchronous call waits on a
 * SyncDone.
 */
#include "rpc/active_standby_channel.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "rpc/channel.h"
#include "rpc/completion_pool.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/log.h"
#include "rpc/retry_policy.h"
#include "rpc/settings.h"
#include "rpc/time_util.h"

namespace rpc {

namespace {

struct SubChannel {
    // Handles start at 1, so 0 marks an empty selection.
    ActiveStandbyChannel::ChannelHandle handle = 0;
    std::shared_ptr<Channel> channel;
    int32_t check_interval_s = 1;
};

}  // namespace

// State shared with calls in flight, so that the channel may go away under them.
struct ActiveStandbyChannel::Shared {
    mutable std::mutex mutex;  // guards everything below
    bool initialized = false;
    ChannelOptions options;
    std::vector<SubChannel> subs;  // in the order they were added
    ChannelHandle next_handle = 1;
    // Handles of sub channels that failed lately, oldest first, at most ring_capacity long.
    std::deque<ChannelHandle> ring;
    size_t ring_capacity = 1;
    std::atomic<uint64_t> rr{0};

    // Round robin over the sub channels, skipping excluded ones but taking the walk's last
    // candidate anyway. Empty when there is no sub channel.
    SubChannel Select() {
        std::lock_guard<std::mutex> lock(mutex);
        if (subs.empty()) return {};
        const size_t n = subs.size();
        // Example: with three sub channels and rr at 4, the walk starts at index 1 and goes 1, 2,
        // 0. If 1 and 2 are excluded, 0 is returned even when it is excluded too, so no call is
        // refused while any sub channel exists.
        const size_t start = rr.fetch_add(1, std::memory_order_relaxed) % n;
        for (size_t i = 0; i < n; ++i) {
            const SubChannel& s = subs[(start + i) % n];
            const bool excluded = std::find(ring.begin(), ring.end(), s.handle) != ring.end();
            if (!excluded || i + 1 == n) return s;
        }
        return {};
    }

    void Exclude(ChannelHandle h) {
        std::lock_guard<std::mutex> lock(mutex);
        // A handle already at the back is not added again, but one further in may still appear
        // twice.
        if (!ring.empty() && ring.back() == h) return;
        // The oldest exclusion falls out once the ring is full, so with n sub channels at most n −
        // 1 are excluded at a time.
        if (ring.size() >= ring_capacity) ring.pop_front();
        ring.push_back(h);
        RPC_VLOG(99) << "Add exclude socket id " << h << ", size = " << ring.size();
    }
};

namespace {

// One call on its way through the sub channels; it deletes itself when the call has ended.
class AsCall {
  public:
    AsCall(std::shared_ptr<ActiveStandbyChannel::Shared> shared,
           const google::protobuf::MethodDescriptor* method, Controller* cntl,
           const google::protobuf::Message* request, google::protobuf::Message* response,
           google::protobuf::Closure* done)
        : shared_(std::move(shared)),
          method_(method),
          cntl_(cntl),
          request_(request),
          response_(response),
          done_(done) {
        ChannelOptions options;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            options = shared_->options;
        }
        start_us_ = MonotonicMicros();
        // A negative controller timeout or max_retry means "not set" and falls back to the channel
        // options; a negative resulting timeout means no deadline.
        const int64_t timeout_ms = cntl->timeout_ms() >= 0 ? cntl->timeout_ms() : options.timeout_ms;
        deadline_us_ = timeout_ms >= 0 ? start_us_ + timeout_ms * 1000 : -1;
        max_retry_ = cntl->max_retry() >= 0 ? cntl->max_retry() : options.max_retry;
        policy_ = options.retry_policy ? options.retry_policy : DefaultRetryPolicy();
    }

    void Issue() {
        SubChannel chosen = shared_->Select();
        if (!chosen.channel) {
            RPC_LOG(WARNING) << "Failed to select channel  " << EHOSTDOWN;
            cntl_->SetFailed(EHOSTDOWN, "Failed to select channel: %s",
                             ErrorCodeName(EHOSTDOWN));
            // The failure is delivered from the completion pool, not from inside Issue, even on
            // the synchronous path.
            RunInCompletionPool([this] { Finish(); });
            return;
        }
        handle_ = chosen.handle;
        channel_ = std::move(chosen.channel);
        // A fresh controller for every attempt, carrying a copy of the request attachment, with
        // retries off because this class counts them itself.
        sub_ = std::make_unique<Controller>();
        sub_->request_attachment().append(cntl_->request_attachment());
        sub_->set_log_id(cntl_->log_id());
        sub_->set_max_response_body_size(cntl_->max_response_body_size());
        sub_->set_max_retry(0);
        if (deadline_us_ >= 0) {
            // The sub-call gets only what remains of the overall deadline, at least 1 ms. With a
            // 500 ms timeout and 480 ms elapsed it gets 20 ms; past the deadline it gets 1 ms.
            const int64_t left_ms = (deadline_us_ - MonotonicMicros()) / 1000;
            sub_->set_timeout_ms(std::max<int64_t>(left_ms, 1));
        } else {
            sub_->set_timeout_ms(-1);
        }
        // Clears whatever a failed earlier attempt may have written into the response before it is
        // reused.
        if (response_ && attempt_ > 0) response_->Clear();
        channel_->CallMethod(method_, sub_.get(), request_, response_,
                             google::protobuf::NewCallback(this, &AsCall::SubDone));
    }

  private:
    void SubDone() {
        const int code = sub_->ErrorCode();
        // The failed sub channel is excluded before any retry, so Select favours another one next.
        if (code != 0 && ActiveStandbyChannel::ExcludesOnFailure(code)) shared_->Exclude(handle_);
        const bool expired = deadline_us_ >= 0 && MonotonicMicros() >= deadline_us_;
        // A retry needs a failure, attempts left, time left and the policy's consent. The policy
        // is the one from the channel options, or else the default policy.
        if (code != 0 && attempt_ < max_retry_ && !expired && policy_->DoRetry(sub_.get())) {
            ++attempt_;
            cntl_->set_retried_count(attempt_);
            Issue();
            return;
        }
        if (code != 0) {
            // A sub-call that ended at the whole call's deadline reports the call's time-out.
            const int reported = expired && code != kETimedOut && code != ECANCELED ? kETimedOut
                                                                                     : code;
            cntl_->SetFailed(reported, "%s", sub_->ErrorText().c_str());
        }
        cntl_->set_remote_side(sub_->remote_side());
        cntl_->response_attachment().clear();
        cntl_->response_attachment().append(sub_->response_attachment());
        // The caller's controller takes over the last sub controller, so its details stay
        // available.
        cntl_->set_sub(std::move(sub_));
        Finish();
    }

    void Finish() {
        cntl_->set_latency_us(MonotonicMicros() - start_us_);
        // done is copied out before delete this, because the object must not be touched
        // afterwards; done runs last.
        google::protobuf::Closure* done = done_;
        delete this;
        if (done) done->Run();
    }

    std::shared_ptr<ActiveStandbyChannel::Shared> shared_;
    const google::protobuf::MethodDescriptor* method_;
    Controller* cntl_;
    const google::protobuf::Message* request_;
    google::protobuf::Message* response_;
    google::protobuf::Closure* done_;
    int64_t start_us_ = 0;
    int64_t deadline_us_ = -1;
    int max_retry_ = 0;
    const RetryPolicy* policy_ = nullptr;
    int attempt_ = 0;
    ActiveStandbyChannel::ChannelHandle handle_ = 0;
    std::shared_ptr<Channel> channel_;
    std::unique_ptr<Controller> sub_;
};

// Lets a synchronous caller wait for the asynchronous path.
class SyncDone : public google::protobuf::Closure {
  public:
    void Run() override {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

}  // namespace

using ChannelHandle = ActiveStandbyChannel::ChannelHandle;

// A failure with any code up to 3999, or from 27000 to 27099, excludes the sub channel; other
// codes leave it in rotation.
bool ActiveStandbyChannel::ExcludesOnFailure(int code) {
    return code != 0 && (code <= 3999 || (code >= 27000 && code <= 27099));
}

ActiveStandbyChannel::ActiveStandbyChannel() : shared_(std::make_shared<Shared>()) {}
ActiveStandbyChannel::~ActiveStandbyChannel() = default;

int ActiveStandbyChannel::Init(const ChannelOptions* options) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A second Init is refused and leaves the options and sub channels as they were.
    if (shared_->initialized) {
        RPC_LOG(ERROR) << "Already initialized";
        return -1;
    }
    // With null options the defaults of ChannelOptions stay.
    if (options) shared_->options = *options;
    shared_->ring.clear();
    shared_->ring_capacity = 1;
    shared_->initialized = true;
    return 0;
}

int ActiveStandbyChannel::AddChannel(Channel* sub_channel, ChannelHandle* handle) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (const SubChannel& s : shared_->subs) {
        // The duplicate check comes before the pointer is wrapped, so a refused duplicate is not
        // owned twice.
        if (sub_channel && s.channel.get() == sub_channel) {
            // Already owned here: refused, and not deleted a second time.
            RPC_LOG(ERROR) << "Duplicated sub_channel=" << static_cast<void*>(sub_channel);
            return -1;
        }
    }
    // Ownership is taken here. If this channel is not yet initialised, or the passed channel is
    // null or uninitialised, the passed object is deleted when owned goes out of scope.
    std::shared_ptr<Channel> owned(sub_channel);
    if (!shared_->initialized) {
        RPC_LOG(ERROR) << "You must call Init() to initialize a ActiveStandbyChannel";
        return -1;
    }
    int rc = 0;
    if (!owned) {
        RPC_LOG(ERROR) << "Parameter[sub_channel] is NULL";
        rc = -1;
    } else if (!owned->initialized()) {
        RPC_LOG(ERROR) << "Fail to add sub channel " << owned->Describe()
                       << ": it is not initialized";
        rc = -1;
    } else {
        SubChannel s;
        s.handle = shared_->next_handle++;
        s.channel = std::move(owned);
        s.check_interval_s = GetSettings().ha_channel_check_interval.load();
        if (handle) *handle = s.handle;
        shared_->subs.push_back(std::move(s));
    }
    const size_t n = shared_->subs.size();
    // Any add that gets past the Init check, even a refused one, resets the ring and resizes it to
    // n − 1 when there is more than one sub channel; with one channel the capacity stays 1.
    if (n > 1) {
        shared_->ring.clear();
        shared_->ring_capacity = n - 1;
    }
    return rc;
}

void ActiveStandbyChannel::RemoveAndDestroyChannel(ChannelHandle handle) {
    std::shared_ptr<Channel> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->initialized) {
        RPC_LOG(ERROR) << "You must call Init() to initialize a ActiveStandbyChannel";
        return;
    }
    auto& subs = shared_->subs;
    auto it = std::find_if(subs.begin(), subs.end(),
                           [handle](const SubChannel& s) { return s.handle == handle; });
    // An unknown handle is ignored.
    if (it == subs.end()) return;
    gone = std::move(it->channel);
    subs.erase(it);
}

int ActiveStandbyChannel::CheckHealth() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (const SubChannel& s : shared_->subs) {
        // Healthy as soon as any sub channel reports itself initialised; -1 when none does or
        // there are none.
        if (s.channel && s.channel->initialized()) return 0;
    }
    return -1;
}

std::string ActiveStandbyChannel::Describe(bool verbose) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::string out = "ActiveStandbyChannel[";
    if (!shared_->initialized) {
        out += "uninitialized";
    } else if (!verbose) {
        // The short form shows only the count, e.g. "ActiveStandbyChannel[2]".
        out += std::to_string(shared_->subs.size());
    } else {
        for (size_t i = 0; i < shared_->subs.size(); ++i) {
            if (i > 0) out += ' ';
            out += shared_->subs[i].channel->Describe();
        }
    }
    return out + "]";
}

bool ActiveStandbyChannel::initialized() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->initialized;
}

size_t ActiveStandbyChannel::channel_count() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->subs.size();
}

std::vector<ChannelHandle> ActiveStandbyChannel::excluded() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A copy, oldest exclusion first.
    return {shared_->ring.begin(), shared_->ring.end()};
}

void ActiveStandbyChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                      google::protobuf::RpcController* controller,
                                      const google::protobuf::Message* request,
                                      google::protobuf::Message* response,
                                      google::protobuf::Closure* done) {
    // Only an rpc::Controller carries the attachments, timeouts and sub controller this class
    // needs; any other controller fails at once.
    auto* cntl = dynamic_cast<Controller*>(controller);
    if (!cntl) {
        controller->SetFailed("ActiveStandbyChannel needs an rpc::Controller");
        // With a done closure, the failure is reported from the completion pool; without one, the
        // caller just sees the failed controller.
        if (done) RunInCompletionPool([done] { done->Run(); });
        return;
    }
    // Reset so a reused controller carries no failure, retry count or sub controller over from an
    // earlier call.
    cntl->ClearFailure();
    cntl->set_retried_count(0);
    cntl->set_sub(nullptr);
    if (!initialized()) {
        cntl->SetFailed(EINVAL, "ActiveStandbyChannel=%p is not initialized yet",
                        static_cast<void*>(this));
        if (done) RunInCompletionPool([done] { done->Run(); });
        return;
    }
    if (!done) {
        // With no closure the call still runs on the asynchronous path, and this thread waits on a
        // stack closure until AsCall finishes.
        SyncDone wait;
        (new AsCall(shared_, method, cntl, request, response, &wait))->Issue();
        wait.Wait();
        return;
    }
    (new AsCall(shared_, method, cntl, request, response, done))->Issue();
}

}  // namespace rpc
