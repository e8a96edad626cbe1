#include "rpc/completion_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "rpc/log.h"
#include "rpc/settings.h"

namespace rpc {
namespace {

class CompletionPool {
  public:
    explicit CompletionPool(int threads) : threads_(threads) {
        for (int i = 0; i < threads; ++i) std::thread([this] { Loop(); }).detach();
    }

    void Post(std::function<void()> task) {
        size_t pending;
        {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.push_back(std::move(task));
            pending = queue_.size();
        }
        cv_.notify_one();
        size_t limit = static_cast<size_t>(threads_) *
                       static_cast<size_t>(GetSettings().max_pending_per_completion_thread.load());
        if (pending > limit && pending % limit == 1) {
            RPC_LOG(WARNING) << "Completion queue holds " << pending << " tasks for " << threads_
                             << " threads";
        }
    }

  private:
    void Loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    int threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace

void RunInCompletionPool(std::function<void()> task) {
    // Never destroyed: its threads may still run completions while the process exits.
    static CompletionPool* pool =
        new CompletionPool(std::max(1, GetSettings().completion_threads.load()));
    pool->Post(std::move(task));
}

}  // namespace rpc
