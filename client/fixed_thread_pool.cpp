/*
 * Workers share the queue through a shared_ptr that each thread captures, so detached workers keep
 * the queue alive after the pool object is gone. submit pushes a task under the queue mutex and
 * wakes one worker. stop sets the queue's finished flag under that same mutex, wakes every worker,
 * then joins them. Each worker takes at most one task per round, runs it unless it is cancelled,
 * and checks the finished flag after every round. stopped_ starts true, so the destructor of a
 * pool that was never started does nothing.
 */
#include "client/fixed_thread_pool.h"

#include "common/kestrun_log_message.h"

namespace {

const char* nameOf(const std::shared_ptr<std::string>& name) {
    return name ? name->c_str() : "<null>";
}

}  // namespace

FixedThreadPool::FixedThreadPool(std::shared_ptr<std::string> name, int32_t threadCount,
                                 int32_t maxQueueSize)
    : name_(std::move(name)),
      queue_(std::make_shared<Queue>()),
      threadCount_(threadCount),
      maxQueueSize_(maxQueueSize) {
    if (threadCount_ <= 0) {
        KLOG(WARNING) << "Thread count " << threadCount_ << " of pool " << nameOf(name_)
                      << " is not positive, will use 1";
        threadCount_ = 1;
    }
}

FixedThreadPool::~FixedThreadPool() {
    if (!stopped_ && !detached_) {
        stop();
    }
}

void FixedThreadPool::start() {
    for (int32_t i = 0; i < threadCount_; ++i) {
        auto queue = queue_;
        threads_.push_back(std::make_shared<std::thread>([queue] { workerLoop(queue); }));
    }
    stopped_ = false;
}

void FixedThreadPool::submit(const std::shared_ptr<Runnable>& task) {
    size_t waiting;
    {
        std::lock_guard<std::mutex> guard(queue_->mutex);
        waiting = queue_->items.size();
    }
    // With a maxQueueSize of 0 or less no task is ever queued, and every submit runs the task on
    // the calling thread.
    if (maxQueueSize_ > 0 && waiting < static_cast<size_t>(maxQueueSize_)) {
        {
            std::lock_guard<std::mutex> guard(queue_->mutex);
            queue_->items.push_back(task);
        }
        queue_->cond.notify_one();
        return;
    }
    KLOG(INFO) << "Too many pending tasks in queue which exceeds max queue size " << maxQueueSize_
               << ", will run in synchronize";
    // A task run on the caller is skipped when cancelled, the same as a worker would skip it.
    if (!task->cancelled) {
        task->doRun();
    }
}

int32_t FixedThreadPool::getQueueSize() {
    std::lock_guard<std::mutex> guard(queue_->mutex);
    return static_cast<int32_t>(queue_->items.size());
}

void FixedThreadPool::workerLoop(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::shared_ptr<Runnable> task;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            // A single wait per round with no predicate: after a spurious wake-up the loop simply
            // comes round and checks the queue and the flag again.
            if (queue->items.empty() && !queue->finished) {
                queue->cond.wait(lock);
            }
            // The queue can still be empty here, after a wake-up from stop or a spurious one.
            if (!queue->items.empty()) {
                task = std::move(queue->items.front());
                queue->items.pop_front();
            }
        }
        if (task) {
            if (!task->cancelled) {
                task->doRun();
            }
            task.reset();
        }
        // The flag is checked after each round. Once the queue is finished, a worker runs at most
        // the task it already took and then returns, leaving any others queued.
        std::lock_guard<std::mutex> guard(queue->mutex);
        if (queue->finished) {
            return;
        }
    }
}

void FixedThreadPool::stop() {
    if (stopped_) {
        return;
    }
    KLOG(INFO) << "Begin >> Shutting down " << nameOf(name_) << " queue";
    {
        std::lock_guard<std::mutex> guard(queue_->mutex);
        queue_->finished = true;
    }
    queue_->cond.notify_all();
    KLOG(INFO) << "E-n-d >> Shutting down " << nameOf(name_) << " queue";
    // Detached threads have no handles to join, so stop ends after waking them and leaves stopped_
    // false.
    if (detached_) {
        return;
    }
    KLOG(INFO) << "Begin >> Waiting for " << nameOf(name_) << " threads to finish";
    for (int32_t i = 0; i < threadCount_ && i < static_cast<int32_t>(threads_.size()); ++i) {
        if (threads_[i]->joinable()) {
            threads_[i]->join();
        }
    }
    KLOG(INFO) << "E-n-d >> Waiting for " << nameOf(name_) << " threads to finish";
    stopped_ = true;
}

void FixedThreadPool::detach() {
    if (stopped_ || detached_) {
        return;
    }
    for (int32_t i = 0; i < threadCount_ && i < static_cast<int32_t>(threads_.size()); ++i) {
        // After this the threads are no longer joinable, and the destructor skips stop. Workers
        // end only if stop is called, since only stop sets the finished flag.
        threads_[i]->detach();
    }
    detached_ = true;
}
