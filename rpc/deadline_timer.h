// DeadlineTimer: runs callbacks at monotonic deadlines on one process-wide timer thread (internal
// header). Scheduling and unscheduling take a lock but rarely wake the thread: only a deadline
// earlier than every pending one does.
#pragma once

#include <cstdint>
#include <functional>

namespace rpc {

struct TimerId {
    int64_t deadline_us = -1;
    uint64_t seq = 0;
    bool valid() const { return deadline_us >= 0; }
};

// Runs `fn` on the timer thread once MonotonicMicros() reaches deadline_us.
TimerId ScheduleTimer(int64_t deadline_us, std::function<void()> fn);
// Cancels a timer that has not started running. Returns false when it already ran or runs.
bool UnscheduleTimer(const TimerId& id);

}  // namespace rpc
