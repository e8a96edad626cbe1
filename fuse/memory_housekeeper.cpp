/*
 * Runs a periodic sweep on one background thread and then returns the allocator's free pages with
 * malloc_trim; start, stop, rounds and the thread share state under mutex_.
 */
#include "fuse/memory_housekeeper.h"

#include <malloc.h>

void MemoryHousekeeper::start(std::chrono::milliseconds period, Task sweep) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    sweep_ = std::move(sweep);
    thread_ = std::thread([this, period] { run(period); });
}

void MemoryHousekeeper::stop() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // The thread is moved out under the lock and joined outside it, so run can take mutex_
        // again to finish its round.
        t = std::move(thread_);
    }
    wake_.notify_all();
    if (t.joinable()) t.join();
}

void MemoryHousekeeper::releaseFreeMemory() { malloc_trim(0); }

int MemoryHousekeeper::rounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
}

void MemoryHousekeeper::run(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The predicate ends the wait at once on stop; the sweep runs on a copy with the lock
        // released, so rounds() and stop are not blocked meanwhile.
        if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
        Task sweep = sweep_;
        lock.unlock();
        if (sweep) sweep();
        releaseFreeMemory();
        lock.lock();
        ++rounds_;
    }
}
