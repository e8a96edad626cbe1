/*
 * Keeps pending callbacks in one map ordered by deadline and then by a per-schedule sequence
 * number, served by a single detached thread made on first use. ScheduleTimer inserts under the
 * mutex and wakes the thread only when the new entry became the first one; UnscheduleTimer erases
 * by the same key. The thread sleeps until the first deadline, removes that entry and runs it with
 * the lock released.
 */
#include "rpc/deadline_timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "rpc/time_util.h"

namespace rpc {
namespace {

class TimerThread {
  public:
    TimerThread() {
        std::thread([this] { Loop(); }).detach();
    }

    TimerId Schedule(int64_t deadline_us, std::function<void()> fn) {
        TimerId id;
        bool earliest;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The sequence number keeps two timers with the same deadline apart, and among them
            // the one scheduled first sorts and runs first.
            id = TimerId{deadline_us, ++seq_};
            auto it = tasks_.emplace(Key{deadline_us, id.seq}, std::move(fn)).first;
            earliest = it == tasks_.begin();
        }
        if (earliest) cv_.notify_one();
        return id;
    }

    bool Unschedule(const TimerId& id) {
        std::lock_guard<std::mutex> lock(mu_);
        return tasks_.erase(Key{id.deadline_us, id.seq}) > 0;
    }

  private:
    using Key = std::pair<int64_t, uint64_t>;

    void Loop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (tasks_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = tasks_.begin();
            int64_t now = MonotonicMicros();
            if (it->first.first > now) {
                // Any wake-up, whether timed out, notified or spurious, goes back to the top and
                // looks at the first entry again.
                cv_.wait_for(lock, std::chrono::microseconds(it->first.first - now));
                continue;
            }
            std::function<void()> fn = std::move(it->second);
            tasks_.erase(it);
            // Running unlocked lets fn schedule or unschedule timers; from the erase on,
            // Unschedule of this id returns false.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t seq_ = 0;
    std::map<Key, std::function<void()>> tasks_;
};

TimerThread& Instance() {
    // Never destroyed: its thread runs until the process ends.
    static TimerThread* t = new TimerThread();
    return *t;
}

}  // namespace

TimerId ScheduleTimer(int64_t deadline_us, std::function<void()> fn) {
    return Instance().Schedule(deadline_us, std::move(fn));
}

bool UnscheduleTimer(const TimerId& id) {
    if (!id.valid()) return false;
    return Instance().Unschedule(id);
}

}  // namespace rpc
