/*
 * Tests LockManager, which hands out one shared ExclusiveLock per key text and forgets the key
 * once no holder keeps its lock. GuardLock takes the lock for a scope and GuardTryLock tries it
 * once. The tests check ownership by thread id, the count of waiting threads, the warnings a
 * waiter logs at each interval, and that only one thread is ever inside under heavy
 * create-and-drop churn.
 */
#include "client/lock_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/kestrun_util.h"
#include "common/tests/capture_sink.h"

namespace {

using kestrun::testing::ScopedCaptureLogger;
using std::chrono::milliseconds;

// A new string object per call, so a lookup must match by text, not by pointer.
std::shared_ptr<std::string> key(const std::string& k) { return std::make_shared<std::string>(k); }

TEST(LockManagerTest, OneLockPerLiveKey) {
    LockManager manager;
    auto a = manager.getLock(key("blob-1"));
    auto b = manager.getLock(key("blob-1"));  // same text, another string object
    auto c = manager.getLock(key("blob-2"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(manager.size(), 2u);
    // Dropping the last holder of blob-2's lock removes that key from the manager.
    c.reset();
    EXPECT_EQ(manager.size(), 1u);
    {
        GuardLock guard(a);
        EXPECT_TRUE(a->isLocked());
        EXPECT_EQ(a->getOwnerTid(), KestrunUtil::getTid());
    }
    EXPECT_FALSE(a->isLocked());
    const ExclusiveLock* old = a.get();
    a.reset();
    EXPECT_EQ(manager.size(), 1u);  // b still holds it
    b.reset();
    EXPECT_EQ(manager.size(), 0u);
    // Once every holder of blob-1 is gone, the next request gets a new lock: unlocked, owner tid
    // 0.
    auto fresh = manager.getLock(key("blob-1"));
    EXPECT_FALSE(fresh->isLocked());
    EXPECT_EQ(fresh->getOwnerTid(), 0);
    (void)old;
}

// The holder keeps the lock until two warnings are captured; the waiter, blocked on the same key,
// logs one warning per 100 ms interval and then gets the lock.
TEST(LockManagerTest, WaiterWarnsAtEveryIntervalThenTakesTheLock) {
    ScopedCaptureLogger capture("%L %v");
    LockManager manager(milliseconds(100));
    auto lock = manager.getLock(key("k"));
    std::atomic<bool> held{false};
    std::atomic<int32_t> holderTid{0};
    std::thread holder([&] {
        GuardLock guard(lock);
        holderTid = KestrunUtil::getTid();
        held = true;
        // Hold the lock until the waiter has warned twice (bounded, so a broken waiter fails
        // the test instead of hanging it).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (capture.lines().size() < 2 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    // Wait until the holder owns the lock, so the main thread really has to wait.
    while (!held) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    const auto waitStart = std::chrono::steady_clock::now();
    {
        GuardLock guard(manager.getLock(key("k")));
        EXPECT_EQ(lock->getOwnerTid(), KestrunUtil::getTid());
    }
    const auto waitedMs =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - waitStart)
            .count();
    holder.join();
    const std::string prefix =
        "W Wait lock k timeout, locked by" + std::to_string(holderTid.load()) + " at ";
    int warnings = 0;
    for (const auto& line : capture.lines()) {
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // "%Y-%m-%d %H:%M:%S"
        EXPECT_EQ(line.size(), prefix.size() + 19) << line;
        ++warnings;
    }
    // One warning per full interval waited, never more.
    EXPECT_GE(warnings, 2);
    // E.g. a 250 ms wait allows at most 2 warnings.
    EXPECT_LE(warnings, waitedMs / 100);
}

TEST(LockManagerTest, WaitCountCountsThreadsInsideLock) {
    LockManager manager;
    auto lock = manager.getLock(key("k"));
    std::vector<std::thread> waiters;
    {
        GuardLock guard(lock);
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] { GuardLock g(manager.getLock(key("k"))); });
        }
        // Poll for up to about 5 s for the three threads to be counted as waiting.
        for (int i = 0; i < 5000 && lock->getWaitCount() < 3; ++i) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_EQ(lock->getWaitCount(), 3);
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(lock->getWaitCount(), 0);
    EXPECT_FALSE(lock->isLocked());
}

// Threads take and drop the same key's lock over and over, so locks die and are re-created while
// others look the key up; no two threads may ever be inside at once.
TEST(LockManagerTest, ExclusiveUnderChurn) {
    LockManager manager;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                GuardLock guard(manager.getLock(key("hot")));
                // Records the highest number of threads seen inside at once; the compare-exchange
                // loop retries until maxInside is at least now.
                const int now = ++inside;
                int seen = maxInside.load();
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                ++counter;
                --inside;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(counter, 8 * 2000);
    // Every lock was dropped, so no key remains.
    EXPECT_EQ(manager.size(), 0u);
}

}  // namespace

namespace {

// A refused GuardTryLock returns at once and changes nothing; a blocked GuardLock waiter gets the
// lock when the holder releases it.
TEST(LockManagerTest, TryLockGivesUpAtOnceAndWakesAWaiterOnRelease) {
    LockManager manager;
    auto lock = manager.getLock(key("LC_7"));
    auto first = std::make_unique<GuardTryLock>(lock);
    EXPECT_TRUE(first->isLocked());
    const auto start = std::chrono::steady_clock::now();
    {
        GuardTryLock second(manager.getLock(key("LC_7")));
        EXPECT_FALSE(second.isLocked());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
    EXPECT_TRUE(lock->isLocked());  // the refused guard released nothing

    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        GuardLock guard(manager.getLock(key("LC_7")));
        taken = true;
    });
    // Release only after the waiter is counted, so the release is what lets it in.
    while (lock->getWaitCount() == 0) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    first.reset();
    waiter.join();
    EXPECT_TRUE(taken);
    GuardTryLock again(lock);
    EXPECT_TRUE(again.isLocked());
}

}  // namespace
