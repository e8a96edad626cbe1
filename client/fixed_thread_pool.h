#pragma once

// A fixed number of worker threads sharing one bounded queue of tasks. When the queue is full the
// submitting thread runs the task itself. Tasks still queued when the pool stops are never run.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/runnable.h"
#include "client/safe_queue.h"

class FixedThreadPool {
  public:
    // A thread count of 0 or less is raised to 1: a pool without workers would hold its queued
    // tasks for ever.
    FixedThreadPool(std::shared_ptr<std::string> name, int32_t threadCount, int32_t maxQueueSize);
    FixedThreadPool(const FixedThreadPool&) = delete;
    FixedThreadPool& operator=(const FixedThreadPool&) = delete;
    // Stops and joins the workers unless they were detached.
    ~FixedThreadPool();

    // Creates the workers; called once.
    void start();
    // Queues the task, or runs it on the calling thread when the queue holds maxQueueSize tasks.
    void submit(const std::shared_ptr<Runnable>& task);
    int32_t getQueueSize();
    // Marks the queue finished and wakes every worker; then joins them unless they were detached.
    void stop();
    // Lets the workers live on without handles; a later stop only marks the queue finished.
    void detach();

    int32_t getThreadCount() const { return threadCount_; }

  private:
    using Queue = SafeQueue<std::shared_ptr<Runnable>>;
    static void workerLoop(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<std::string> name_;
    std::shared_ptr<Queue> queue_;
    int32_t threadCount_;
    int32_t maxQueueSize_;
    std::vector<std::shared_ptr<std::thread>> threads_;
    bool stopped_ = true;
    bool detached_ = false;
};
