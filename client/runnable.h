#pragma once

#include <atomic>

// A task of a thread pool. A task whose `cancelled` flag is set when a thread is about to run it
// is dropped without running; the flag may be set from any thread.
class Runnable {
  public:
    virtual ~Runnable() = default;
    virtual void doRun() = 0;

    std::atomic<bool> cancelled{false};
};
