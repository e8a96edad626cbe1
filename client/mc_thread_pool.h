#pragma once

// A worker pool for jobs described by a plain value (a partition number, a shared pointer to a
// task). A subclass supplies process(); the pool keeps an unbounded queue of values and a fixed
// set of workers that take values from the front. Values still queued when the pool stops are not
// processed; an owner that needs every value processed waits for the queue to empty first.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kestrun_log_message.h"

template <typename T>
class MCThreadPool {
  public:
    // A thread count of 0 or less is raised to 1: a pool without workers would hold its values
    // for ever.
    MCThreadPool(std::shared_ptr<std::string> name, int32_t threadCount)
        : name_(std::move(name)), threadCount_(threadCount) {
        if (threadCount_ <= 0) {
            KLOG(WARNING) << "Thread count " << threadCount_ << " of pool " << nameText()
                          << " is not positive, will use 1";
            threadCount_ = 1;
        }
    }
    MCThreadPool(const MCThreadPool&) = delete;
    MCThreadPool& operator=(const MCThreadPool&) = delete;

    // The owner calls stop() before the subclass goes away; this only keeps an idle, forgotten
    // pool from ending the process with joinable threads.
    virtual ~MCThreadPool() {
        if (!stopped_) {
            stop();
        }
    }

    virtual void process(T value) = 0;

    virtual void push(T value) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(std::move(value));
        }
        cond_.notify_one();
    }

    void start() {
        for (int32_t i = 0; i < threadCount_; ++i) {
            threads_.push_back(std::make_shared<std::thread>([this] { workerLoop(); }));
        }
        stopped_ = false;
    }

    void stop() {
        if (stopped_) {
            return;
        }
        KLOG(INFO) << "Begin >> Shutting down " << nameText() << " queue";
        {
            std::lock_guard<std::mutex> guard(mutex_);
            finished_ = true;
        }
        cond_.notify_all();
        KLOG(INFO) << "E-n-d >> Shutting down " << nameText() << " queue";
        KLOG(INFO) << "Begin >> Waiting for " << nameText() << " threads to finish";
        for (int32_t i = 0; i < threadCount_ && i < static_cast<int32_t>(threads_.size()); ++i) {
            if (threads_[i]->joinable()) {
                threads_[i]->join();
            }
        }
        KLOG(INFO) << "E-n-d >> Waiting for " << nameText() << " threads to finish";
        stopped_ = true;
    }

    size_t getQueueSize() {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.size();
    }

    int32_t getThreadCount() const { return threadCount_; }

  private:
    const char* nameText() const { return name_ ? name_->c_str() : "<null>"; }

    void workerLoop() {
        for (;;) {
            bool have = false;
            T value{};
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (queue_.empty() && !finished_) {
                    cond_.wait(lock);
                }
                if (!queue_.empty()) {
                    value = std::move(queue_.front());
                    queue_.pop_front();
                    have = true;
                }
            }
            if (have) {
                process(std::move(value));
            }
            std::lock_guard<std::mutex> guard(mutex_);
            if (finished_) {
                return;
            }
        }
    }

    std::shared_ptr<std::string> name_;
    std::deque<T> queue_;
    bool finished_ = false;
    std::mutex mutex_;
    std::condition_variable cond_;
    int32_t threadCount_;
    std::vector<std::shared_ptr<std::thread>> threads_;
    bool stopped_ = true;
};
