/*
 * ExclusiveLock is a flag guarded by a mutex and condition variable, and it records the owning
 * thread and the time it was taken. LockManager maps each key to a weak pointer plus the raw
 * address, and hands out shared pointers. Their deleter erases the entry and then frees the lock.
 * unlock() is private, so GuardLock and GuardTryLock are the only ways to release, at the end of
 * their scope.
 */
#include "client/lock_manager.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

namespace {

const char* keyText(const std::shared_ptr<std::string>& key) {
    return key ? key->c_str() : "<null>";
}

}  // namespace

ExclusiveLock::ExclusiveLock(std::shared_ptr<std::string> key,
                             std::chrono::nanoseconds warnInterval)
    : key_(std::move(key)), warnInterval_(warnInterval) {}

void ExclusiveLock::lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    KVLOG(99) << "Lock " << keyText(key_) << " _locked " << (locked_ ? 1 : 0) << " wait locks "
              << waitCount_;
    // The count covers only threads still waiting and drops again once the lock is taken.
    ++waitCount_;
    while (locked_) {
        // Each pass waits at most one interval and logs a warning if the lock is still held, then
        // waits again. With 60 seconds and a holder that keeps the lock 150 seconds, a waiter logs
        // two warnings.
        const auto deadline = std::chrono::steady_clock::now() + warnInterval_;
        cond_.wait_until(guard, deadline, [this] { return !locked_; });
        if (!locked_) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto text = KestrunTime::formatTime("%Y-%m-%d %H:%M:%S", lockTime_);
            KLOG(WARNING) << "Wait lock " << keyText(key_) << " timeout, locked by" << ownerTid_
                          << " at " << (text ? *text : std::string());
        }
    }
    --waitCount_;
    locked_ = true;
    ownerTid_ = KestrunUtil::getTid();
    lockTime_ = KestrunTime::now();
}

bool ExclusiveLock::tryLock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (locked_) {
        return false;
    }
    locked_ = true;
    ownerTid_ = KestrunUtil::getTid();
    lockTime_ = KestrunTime::now();
    return true;
}

void ExclusiveLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        locked_ = false;
    }
    // Only one waiter is woken. It rechecks locked_ under the mutex, and the others sleep until
    // the next unlock or their deadline.
    cond_.notify_one();
}

int32_t ExclusiveLock::getWaitCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return waitCount_;
}

bool ExclusiveLock::isLocked() {
    std::lock_guard<std::mutex> guard(mutex_);
    return locked_;
}

int32_t ExclusiveLock::getOwnerTid() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ownerTid_;
}

GuardLock::GuardLock(std::shared_ptr<ExclusiveLock> lock) : lock_(std::move(lock)) {
    lock_->lock();
}

GuardLock::~GuardLock() {
    // Unlocking comes before dropping the reference, because the last reference's deleter may
    // erase the entry and delete the lock.
    lock_->unlock();
    lock_.reset();
}

GuardTryLock::GuardTryLock(std::shared_ptr<ExclusiveLock> lock)
    : lock_(std::move(lock)), locked_(lock_->tryLock()) {}

GuardTryLock::~GuardTryLock() {
    if (locked_) {
        lock_->unlock();
    }
    lock_.reset();
}

LockManager::LockManager(std::chrono::nanoseconds warnInterval) : warnInterval_(warnInterval) {}

std::shared_ptr<ExclusiveLock> LockManager::getLock(const std::shared_ptr<std::string>& key) {
    KVLOG(99) << "Get lock " << keyText(key);
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = locks_.find(*key);
    if (it != locks_.end()) {
        // An expired weak pointer means the last holder has gone but its deleter has not yet
        // erased the entry. The stale entry is dropped and a fresh lock is made.
        if (auto live = it->second.lock.lock()) {
            return live;
        }
        KLOG(WARNING) << "Lock is deleted but records not removed " << *key;
        locks_.erase(it);
    }
    // The last release removes the key (only while the entry still names this lock), then frees
    // the lock.
    std::shared_ptr<ExclusiveLock> lock(new ExclusiveLock(key, warnInterval_),
                                        [this](ExclusiveLock* dying) {
                                            remove(dying);
                                            delete dying;
                                        });
    locks_.emplace(*key, Entry{lock, lock.get()});
    return lock;
}

void LockManager::remove(const ExclusiveLock* lock) {
    std::lock_guard<std::mutex> guard(mutex_);
    KVLOG(99) << "Remove lock " << keyText(lock->getKey());
    const auto& key = lock->getKey();
    // A null key is looked up as the empty string.
    auto it = locks_.find(key ? *key : std::string());
    // The address check keeps a dying lock from erasing a newer lock made for the same key. For
    // example, if getLock replaced a stale entry for "a", the old lock's deleter finds a different
    // raw pointer and leaves the new entry in place.
    if (it != locks_.end() && it->second.raw == lock) {
        locks_.erase(it);
    }
}

size_t LockManager::size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return locks_.size();
}
