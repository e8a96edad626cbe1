#include "client/rpc_client_call.h"

#include "rpc/completion_pool.h"
#include "rpc/deadline_timer.h"
#include "rpc/time_util.h"

// Waits on the RPC layer's timer thread, then runs the task on a completion thread, so neither
// the completion thread that asked nor the timer thread is held by the next attempt.
void RetryScheduler::schedule(uint64_t delayMs, std::function<void()> task) {
    auto run = [task = std::move(task)]() mutable { rpc::RunInCompletionPool(std::move(task)); };
    if (delayMs == 0) {
        run();
        return;
    }
    rpc::ScheduleTimer(rpc::MonotonicMicros() + static_cast<int64_t>(delayMs) * 1000,
                       std::move(run));
}

std::shared_ptr<RetryScheduler> RetryScheduler::defaultScheduler() {
    static const std::shared_ptr<RetryScheduler> scheduler = std::make_shared<RetryScheduler>();
    return scheduler;
}

void logRpcRetry(const rpc::Controller& cntl, int attemptCount, uint64_t sleepMs) {
    KLOG(INFO) << "cntl error code=" << cntl.ErrorCode() << ", text=" << cntl.ErrorText() << ", "
               << cntl.remote_side().ToString() << ", attempt count " << attemptCount << ", sleep "
               << sleepMs << "ms and retry.";
}

void logRpcFailure(const rpc::Controller& cntl) {
    const std::string text = cntl.ErrorText();
    KLOG(INFO) << "RpcClientCall _cntl.Failed() errorCode: " << cntl.ErrorCode()
               << ", errMsg: " << (text.empty() ? std::string("<null>") : text);
}

void logRpcReplySize(size_t size, bool compressed) {
    KVLOG(1) << "receive rpc response_attachment : " << size
             << " decompress:" << (compressed ? 1 : 0);
}
