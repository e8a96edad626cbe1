#pragma once

// A reader-writer lock for data that many threads read and one thread now and then replaces.
// Taking it is bounded: a guard tries for tryLockTimeoutMs, then maxTryTimes more times; each
// failed try writes a warning naming the current write owner and the last 20 lock operations, and
// after the last one the guard reports a probable dead lock and goes on without the lock. The
// holder must check isLocked() before it touches the guarded data.
//
// A thread waiting for the write lock blocks new readers while it waits; when its try times out
// it withdraws and the readers go on.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class TimedSharedLock {
  public:
    static constexpr int32_t kDefaultTryLockTimeoutMs = 10000;
    static constexpr int32_t kDefaultMaxTryTimes = 1;
    static constexpr int kHistorySize = 20;

    // Operation types of the history.
    static constexpr int32_t kWriteLocked = 1;
    static constexpr int32_t kWriteUnlocked = 2;
    static constexpr int32_t kReadLocked = 3;
    static constexpr int32_t kReadUnlocked = 4;

    struct HistoryRecord {
        std::atomic<int32_t> tid{0};
        std::atomic<int32_t> type{0};
        std::atomic<int64_t> time{0};  // nanoseconds since the epoch, wall clock
    };

    // The limits are for tests; the system uses the defaults. A negative try count is taken as 0.
    explicit TimedSharedLock(int32_t tryLockTimeoutMs = kDefaultTryLockTimeoutMs,
                             int32_t maxTryTimes = kDefaultMaxTryTimes);
    TimedSharedLock(const TimedSharedLock&) = delete;
    TimedSharedLock& operator=(const TimedSharedLock&) = delete;
    ~TimedSharedLock();

    // Writes the contention warning of a failed try.
    void printLog(bool isWrite);

    int32_t getTryLockTimeoutMs() const { return tryLockTimeoutMs_; }
    int32_t getMaxTryTimes() const { return maxTryTimes_; }
    int32_t getOwnerTid() const { return ownerTid_.load(); }
    int64_t getOwnerLockTime() const { return ownerLockTime_.load(std::memory_order_relaxed); }
    uint16_t getHistoryIndex() const { return historyIndex_.load(); }
    const HistoryRecord& getHistory(int slot) const { return history_[slot]; }

  private:
    friend class TimedReadTryLockGuard;
    friend class TimedWriteTryLockGuard;
    struct RwLock;

    bool tryLockShared();
    bool tryLockExclusive();
    void unlockShared();
    void unlockExclusive();
    void record(int32_t type, int64_t timeNs);

    int32_t tryLockTimeoutMs_;
    int32_t maxTryTimes_;
    std::unique_ptr<RwLock> rwLock_;
    std::atomic<int32_t> ownerTid_{-1};
    std::atomic<int64_t> ownerLockTime_{0};
    std::array<HistoryRecord, kHistorySize> history_;
    std::atomic<uint16_t> historyIndex_{0};
};

// Holds the lock in shared mode for one scope, if it could be taken.
class TimedReadTryLockGuard {
  public:
    explicit TimedReadTryLockGuard(std::shared_ptr<TimedSharedLock> lock);
    TimedReadTryLockGuard(const TimedReadTryLockGuard&) = delete;
    TimedReadTryLockGuard& operator=(const TimedReadTryLockGuard&) = delete;
    virtual ~TimedReadTryLockGuard();

    bool isLocked() const { return locked_; }

  private:
    std::shared_ptr<TimedSharedLock> lock_;
    bool locked_ = false;
};

// Holds the lock in exclusive mode for one scope, if it could be taken.
class TimedWriteTryLockGuard {
  public:
    explicit TimedWriteTryLockGuard(std::shared_ptr<TimedSharedLock> lock);
    TimedWriteTryLockGuard(const TimedWriteTryLockGuard&) = delete;
    TimedWriteTryLockGuard& operator=(const TimedWriteTryLockGuard&) = delete;
    virtual ~TimedWriteTryLockGuard();

    bool isLocked() const { return locked_; }

  private:
    std::shared_ptr<TimedSharedLock> lock_;
    bool locked_ = false;
};
