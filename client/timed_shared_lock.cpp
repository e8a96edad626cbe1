#include "client/timed_shared_lock.h"

#include <boost/thread/shared_mutex.hpp>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"

struct TimedSharedLock::RwLock {
    boost::shared_mutex mutex;
};

namespace {

int64_t nowNs() { return KestrunTime::now().time_since_epoch().count(); }

}  // namespace

TimedSharedLock::TimedSharedLock(int32_t tryLockTimeoutMs, int32_t maxTryTimes)
    : tryLockTimeoutMs_(tryLockTimeoutMs),
      maxTryTimes_(maxTryTimes < 0 ? 0 : maxTryTimes),
      rwLock_(std::make_unique<RwLock>()) {}

TimedSharedLock::~TimedSharedLock() = default;

bool TimedSharedLock::tryLockShared() {
    return rwLock_->mutex.try_lock_shared_for(boost::chrono::milliseconds(tryLockTimeoutMs_));
}

bool TimedSharedLock::tryLockExclusive() {
    return rwLock_->mutex.try_lock_for(boost::chrono::milliseconds(tryLockTimeoutMs_));
}

void TimedSharedLock::unlockShared() { rwLock_->mutex.unlock_shared(); }

void TimedSharedLock::unlockExclusive() { rwLock_->mutex.unlock(); }

void TimedSharedLock::record(int32_t type, int64_t timeNs) {
    const uint16_t slot = historyIndex_.fetch_add(1) % kHistorySize;
    HistoryRecord& r = history_[slot];
    r.tid.store(KestrunUtil::getTid(), std::memory_order_relaxed);
    r.type.store(type, std::memory_order_relaxed);
    r.time.store(timeNs, std::memory_order_relaxed);
}

void TimedSharedLock::printLog(bool isWrite) {
    const int64_t ownerTime = ownerLockTime_.load(std::memory_order_relaxed);
    const time_t seconds = static_cast<time_t>(ownerTime / 1000000000);
    const struct tm* tm = fast_localtime_r(seconds);
    const int64_t micros = (ownerTime / 1000) % 1000000;
    char when[32];
    std::snprintf(when, sizeof(when), "%02d%02d %02d:%02d:%02d.%06lld", tm->tm_mon + 1, tm->tm_mday,
                  tm->tm_hour, tm->tm_min, tm->tm_sec, static_cast<long long>(micros));

    std::ostringstream history;
    for (int s = 0; s < kHistorySize; ++s) {
        const HistoryRecord& r = history_[s];
        history << "(idx" << s << "pid" << r.tid.load(std::memory_order_relaxed) << "tp"
                << r.type.load(std::memory_order_relaxed) << "ts"
                << r.time.load(std::memory_order_relaxed) / 1000000 << ")";
    }
    KLOG(WARNING) << "thread has wait " << tryLockTimeoutMs_ << "ms for "
                  << (isWrite ? "write" : "read") << " lock (owned by " << ownerTid_.load()
                  << " at " << when << "), current historyIndex " << historyIndex_.load()
                  << ", history:" << history.str();
}

TimedReadTryLockGuard::TimedReadTryLockGuard(std::shared_ptr<TimedSharedLock> lock)
    : lock_(std::move(lock)) {
    for (int32_t i = 0;; ++i) {
        if (lock_->tryLockShared()) {
            lock_->record(TimedSharedLock::kReadLocked, nowNs());
            locked_ = true;
            return;
        }
        lock_->printLog(false);
        if (i >= lock_->getMaxTryTimes()) {
            KLOG(ERROR) << "reach max try lock times, probably dead lock!";
            return;
        }
    }
}

TimedReadTryLockGuard::~TimedReadTryLockGuard() {
    if (locked_) {
        lock_->unlockShared();
        lock_->record(TimedSharedLock::kReadUnlocked, nowNs());
    }
}

TimedWriteTryLockGuard::TimedWriteTryLockGuard(std::shared_ptr<TimedSharedLock> lock)
    : lock_(std::move(lock)) {
    for (int32_t i = 0;; ++i) {
        if (lock_->tryLockExclusive()) {
            const int64_t now = nowNs();
            lock_->ownerLockTime_.store(now, std::memory_order_relaxed);
            lock_->ownerTid_.store(KestrunUtil::getTid());
            lock_->record(TimedSharedLock::kWriteLocked, now);
            locked_ = true;
            return;
        }
        lock_->printLog(true);
        if (i >= lock_->getMaxTryTimes()) {
            KLOG(ERROR) << "reach max try lock times, probably dead lock!";
            return;
        }
    }
}

TimedWriteTryLockGuard::~TimedWriteTryLockGuard() {
    if (locked_) {
        lock_->ownerTid_.store(-1);
        lock_->unlockExclusive();
        lock_->record(TimedSharedLock::kWriteUnlocked, nowNs());
    }
}
