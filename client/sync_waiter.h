#pragma once

// A latch on which the thread that started an asynchronous operation blocks until another thread
// reports that the operation is over. The flag latches: a notify that comes before the wait makes
// the next wait return at once; several notifies before one wait collapse into one; every wait
// clears the flag when it returns, so the waiter can be used again.
//
// One waiter serves one waiting thread at a time; notify may come from any thread. The owner
// keeps the waiter alive until both sides are done with it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

template <typename T>
class SyncWaiter {
  public:
    SyncWaiter() = default;
    SyncWaiter(const SyncWaiter&) = delete;
    SyncWaiter& operator=(const SyncWaiter&) = delete;

    // Sets the flag and wakes one waiting thread.
    void notify() {
        std::lock_guard<std::mutex> guard(mutex_);
        flag_ = true;
        cond_.notify_one();
    }

    // Blocks until the flag is set, then clears it.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return flag_; });
        flag_ = false;
    }

    // Waits at most `seconds` for the flag. Returns true when the wait timed out, false when the
    // flag was found set; the flag is clear afterwards in both cases. The flag is looked at on
    // every wake-up before the clock: a notify that came in while the waiting thread was being
    // woken (also after the deadline) is reported as found, never cleared as a time-out, so a
    // caller that waits in slices cannot lose its completion. A spurious wake-up before the
    // deadline starts a new wait of the whole duration.
    bool wait_for(int64_t seconds) { return wait_for(std::chrono::seconds(seconds)); }

    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> duration) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool timedOut = false;
        if (!flag_) {
            for (;;) {
                const auto deadline = std::chrono::steady_clock::now() + duration;
                cond_.wait_until(lock, deadline);
                if (flag_) {
                    break;
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    timedOut = true;
                    break;
                }
            }
        }
        flag_ = false;
        return timedOut;
    }

    // Slots for the owner; the waiter's own operations never touch them.
    T value{};
    int32_t status = 0;
    std::shared_ptr<void> attachment;

  private:
    bool flag_ = false;
    std::mutex mutex_;
    std::condition_variable cond_;
};
