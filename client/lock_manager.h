#pragma once

// Per-key exclusive locks. LockManager hands out one ExclusiveLock per key while anybody holds it
// and forgets the key when the last holder lets go; GuardLock takes a lock for one scope. A thread
// that waits long for a lock writes a warning at every interval (60 seconds unless the manager was
// given another) naming the holder's thread and when it took the lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/kestrun_time.h"

class LockManager;

class ExclusiveLock {
  public:
    ExclusiveLock(std::shared_ptr<std::string> key, std::chrono::nanoseconds warnInterval);
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    virtual ~ExclusiveLock() = default;

    // Blocks until the calling thread holds the lock; never gives up.
    void lock();
    // Takes the lock when it is free; false at once when it is held.
    bool tryLock();

    const std::shared_ptr<std::string>& getKey() const { return key_; }
    // Threads inside lock() that have not yet taken it.
    int32_t getWaitCount();
    bool isLocked();
    // Kernel thread id of the thread that took the lock last (0 before the first lock).
    int32_t getOwnerTid();

  private:
    friend class GuardLock;
    friend class GuardTryLock;
    void unlock();

    std::shared_ptr<std::string> key_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool locked_ = false;
    int32_t waitCount_ = 0;
    int32_t ownerTid_ = 0;
    KestrunTime::TimePoint lockTime_{};
    std::chrono::nanoseconds warnInterval_;
};

// Holds a lock from construction to destruction.
class GuardLock {
  public:
    explicit GuardLock(std::shared_ptr<ExclusiveLock> lock);
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;
    virtual ~GuardLock();

  private:
    std::shared_ptr<ExclusiveLock> lock_;
};

// Holds a lock from construction to destruction when one attempt to take it succeeded.
class GuardTryLock {
  public:
    explicit GuardTryLock(std::shared_ptr<ExclusiveLock> lock);
    GuardTryLock(const GuardTryLock&) = delete;
    GuardTryLock& operator=(const GuardTryLock&) = delete;
    virtual ~GuardTryLock();

    bool isLocked() const { return locked_; }

  private:
    std::shared_ptr<ExclusiveLock> lock_;
    bool locked_;
};

class LockManager {
  public:
    explicit LockManager(std::chrono::nanoseconds warnInterval = std::chrono::seconds(60));
    LockManager(const LockManager&) = delete;
    LockManager& operator=(const LockManager&) = delete;
    // Every lock the manager created must be gone by now.
    virtual ~LockManager() = default;

    // The key's live lock, or a new one. The key must be present.
    std::shared_ptr<ExclusiveLock> getLock(const std::shared_ptr<std::string>& key);

    // Keys in the table (live locks, and dead ones not yet removed).
    size_t size();

  private:
    struct Entry {
        std::weak_ptr<ExclusiveLock> lock;
        const ExclusiveLock* raw;
    };
    void remove(const ExclusiveLock* lock);

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> locks_;
    std::chrono::nanoseconds warnInterval_;
};
