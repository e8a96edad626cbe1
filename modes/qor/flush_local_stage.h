#pragma once

// The copy of downloaded blocklets into the block cache that a reader runs beside its reads.
// Each blocklet is admitted once. The first admitted one starts a one-worker pool
// ("FlushLocalPool"), which takes one of the process's "FlushLocal" permits; with none left
// nothing is copied. A blocklet that finds more than the allowed number waiting is skipped.
// The owner stops the stage before anything its flush function uses goes away, and gives the
// permit back when it is done with the stage (the destructor does both too).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "client/concurrency_manager.h"
#include "client/libclient_main.h"
#include "client/mc_thread_pool.h"
#include "common/kestrun_log_message.h"
#include "common/string_ptr.h"

template <typename TaskPtr>
class FlushLocalStage {
  public:
    using Flush = std::function<void(const TaskPtr&)>;

    FlushLocalStage(std::shared_ptr<LibclientMain> main, Flush flush)
        : main_(std::move(main)), flush_(std::move(flush)) {}
    ~FlushLocalStage() {
        stop();
        returnPermit();
    }
    FlushLocalStage(const FlushLocalStage&) = delete;
    FlushLocalStage& operator=(const FlushLocalStage&) = delete;

    // Queues the task's blocklet for the copy, once per blocklet id.
    void admit(const StringPtr& id, const TaskPtr& task, int32_t maxPending) {
        {
            std::lock_guard<std::mutex> lock(flushedMutex_);
            if (!flushed_.insert(id ? *id : std::string()).second) return;
        }
        if (!pool_) {
            auto permits = main_ ? main_->getFlushLocalConcurrencyManager() : nullptr;
            if (!permits || !permits->tryFetchPermission()) {
                KLOG(WARNING) << "Failed to init flush local thread for thread number exceeds max "
                                 "number";
                return;
            }
            holdsPermit_ = true;
            pool_ = std::make_shared<Pool>(this);
            pool_->start();
        }
        if (maxPending < static_cast<int32_t>(pool_->getQueueSize())) {
            KLOG(WARNING) << "Too many pending flush blocklets, will not flush this task " << *task;
            return;
        }
        pool_->push(task);
    }

    // Ends the worker; a copy under way finishes first. Safe to call more than once.
    void stop() {
        if (pool_) pool_->stop();
    }

    // Gives the permit back, once.
    void returnPermit() {
        if (!holdsPermit_) return;
        holdsPermit_ = false;
        if (auto permits = main_ ? main_->getFlushLocalConcurrencyManager() : nullptr) {
            permits->returnPermission();
        }
    }

    bool started() const { return pool_ != nullptr; }
    bool holdsPermit() const { return holdsPermit_; }
    size_t queued() { return pool_ ? pool_->getQueueSize() : 0; }

  private:
    class Pool : public MCThreadPool<TaskPtr> {
      public:
        explicit Pool(FlushLocalStage* owner)
            : MCThreadPool<TaskPtr>(std::make_shared<std::string>("FlushLocalPool"), 1),
              owner(owner) {}
        ~Pool() override { this->stop(); }
        void process(TaskPtr task) override { owner->flush_(task); }
        FlushLocalStage* owner;
    };

    std::shared_ptr<LibclientMain> main_;
    Flush flush_;
    std::shared_ptr<Pool> pool_;
    bool holdsPermit_ = false;
    std::mutex flushedMutex_;
    std::unordered_set<std::string> flushed_;
};
