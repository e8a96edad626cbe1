#pragma once

// BlockUploadClock: the time seam of the block-mode upload group. The group reads the time, sleeps
// between polls of its bound on unfinished uploads (10 ms; 60 s before it uploads on the caller's
// thread) and waits for each upload (600 s) through it, so tests can run those waits on a manual
// clock. The system clock is the default; `setForTest` replaces it for groups made afterwards.
//
// Threading: called on the writer's thread only; the default may be replaced while no writer runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "client/sync_waiter.h"

class BlockUploadClock {
  public:
    virtual ~BlockUploadClock() = default;
    // Monotonic milliseconds.
    virtual int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    virtual void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // Waits at most `ms` for the waiter's signal; true when it timed out (SyncWaiter::wait_for).
    virtual bool waitMs(SyncWaiter<bool>& waiter, int64_t ms) {
        return waiter.wait_for(std::chrono::milliseconds(ms));
    }

    // The clock of groups made from now on.
    static std::shared_ptr<BlockUploadClock> current();
    // Null restores the system clock.
    static void setForTest(std::shared_ptr<BlockUploadClock> clock);
};
