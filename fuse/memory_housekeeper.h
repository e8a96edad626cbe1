// Gives memory back while the daemon runs: now and then it drops what the handlers keep only for
// speed and has expired (listing and status caches), then hands the allocator's free pages back
// to the system. Without it a large listing or a burst of reads keeps its peak footprint for
// the life of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class MemoryHousekeeper {
  public:
    using Task = std::function<void()>;

    MemoryHousekeeper() = default;
    ~MemoryHousekeeper() { stop(); }
    MemoryHousekeeper(const MemoryHousekeeper&) = delete;
    MemoryHousekeeper& operator=(const MemoryHousekeeper&) = delete;

    // Runs `sweep`, then returns free memory, every `period` until stop. A second start is
    // ignored.
    void start(std::chrono::milliseconds period, Task sweep);
    // Ends the thread; waits for a round under way. Safe to call more than once.
    void stop();

    // Returns the allocator's free pages to the system.
    static void releaseFreeMemory();
    // Rounds completed so far.
    int rounds() const;

  private:
    void run(std::chrono::milliseconds period);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int rounds_ = 0;
    Task sweep_;
    std::thread thread_;
};
