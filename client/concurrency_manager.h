#pragma once

// ConcurrencyManager: a named pool of permits that caps how many of one kind of work run at once
// in the process (the readers' flush-to-local workers take one each). `start` fills the pool;
// `tryFetchPermission` takes a permit without waiting, `fetchPermission` waits for one, and
// `returnPermission` gives one back. `stop` closes the pool: waiters are released without a
// permit, permits still in the pool can be taken, and permits returned afterwards are dropped
// with a log line. Every take and return is logged with the count left.
//
// Any thread may call any operation.

#include <cstdint>
#include <memory>

#include "client/blocking_queue.h"
#include "common/string_ptr.h"

class ConcurrencyManager {
  public:
    ConcurrencyManager(int32_t permitCount, StringPtr name);
    ~ConcurrencyManager();

    // Puts `permitCount` permits into the pool (none when it is 0 or less).
    void start();
    // Waits for a permit; returns at once once the pool is stopped and empty. True when a
    // permit was taken.
    bool fetchPermission();
    bool tryFetchPermission();
    void returnPermission();
    void stop();

    uint64_t available() const { return queue.size(); }

  private:
    const char* label() const;

    int32_t permitCount;
    StringPtr name;
    BlockingQueue<int32_t> queue;
};
