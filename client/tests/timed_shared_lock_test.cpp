/*
 * Tests TimedSharedLock through its RAII guards. A guard that gets the lock records one lock entry
 * and, on release, one unlock entry into a ring of kHistorySize slots. A write lock also records
 * the owner's thread id and lock time. A guard that gives up writes warnings and records nothing.
 * The helpers rebuild each expected warning from the lock's own getters, so whole lines are
 * compared. The constructor takes the try timeout in ms and the max try times; the defaults read
 * back as 10000 and 1. The tests show that tries = max try times + 1.
 */
#include "client/timed_shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "common/tests/capture_sink.h"

namespace {

using kestrun::testing::ScopedCaptureLogger;
using std::chrono::milliseconds;

// Formats nanoseconds since the epoch as local "MMDD HH:MM:SS.uuuuuu". For example, ns = 1,500,000
// gives a microsecond field of (1500000 / 1000) % 1000000 = 1500, printed as 001500.
std::string ownerTimeText(int64_t ns) {
    const time_t sec = static_cast<time_t>(ns / 1000000000);
    const struct tm* tm = fast_localtime_r(sec);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02d%02d %02d:%02d:%02d.%06lld", tm->tm_mon + 1, tm->tm_mday,
                  tm->tm_hour, tm->tm_min, tm->tm_sec,
                  static_cast<long long>((ns / 1000) % 1000000));
    return buf;
}

// Lists every slot as (idx, pid, tp, ts), with the time divided by 1e6 to milliseconds.
std::string historyText(const TimedSharedLock& lock) {
    std::string out;
    for (int s = 0; s < TimedSharedLock::kHistorySize; ++s) {
        const auto& r = lock.getHistory(s);
        out += "(idx" + std::to_string(s) + "pid" + std::to_string(r.tid.load()) + "tp" +
               std::to_string(r.type.load()) + "ts" + std::to_string(r.time.load() / 1000000) + ")";
    }
    return out;
}

// The leading "W " comes from the "%L %v" pattern the tests capture with. The history is read
// after the failure, and the failed guard never adds to it.
std::string warning(const TimedSharedLock& lock, bool write) {
    return "W thread has wait " + std::to_string(lock.getTryLockTimeoutMs()) + "ms for " +
           (write ? "write" : "read") + " lock (owned by " + std::to_string(lock.getOwnerTid()) +
           " at " + ownerTimeText(lock.getOwnerLockTime()) + "), current historyIndex " +
           std::to_string(lock.getHistoryIndex()) + ", history:" + historyText(lock);
}

// History entries advance the index by one each. Readers leave the owner at -1. A writer sets the
// owner, and its lock time equals its history timestamp. Unlocking resets the owner to -1.
TEST(TimedSharedLockTest, UncontendedGuardsRecordTheirOperations) {
    auto lock = std::make_shared<TimedSharedLock>();
    EXPECT_EQ(lock->getTryLockTimeoutMs(), 10000);
    EXPECT_EQ(lock->getMaxTryTimes(), 1);
    EXPECT_EQ(lock->getOwnerTid(), -1);
    const int32_t tid = KestrunUtil::getTid();
    {
        TimedReadTryLockGuard guard(lock);
        EXPECT_TRUE(guard.isLocked());
        EXPECT_EQ(lock->getHistoryIndex(), 1);
        EXPECT_EQ(lock->getHistory(0).type.load(), TimedSharedLock::kReadLocked);
        EXPECT_EQ(lock->getHistory(0).tid.load(), tid);
        EXPECT_EQ(lock->getOwnerTid(), -1);  // readers do not set the owner
    }
    EXPECT_EQ(lock->getHistory(1).type.load(), TimedSharedLock::kReadUnlocked);
    {
        TimedWriteTryLockGuard guard(lock);
        EXPECT_TRUE(guard.isLocked());
        EXPECT_EQ(lock->getOwnerTid(), tid);
        EXPECT_EQ(lock->getHistory(2).type.load(), TimedSharedLock::kWriteLocked);
        EXPECT_EQ(lock->getHistory(2).time.load(), lock->getOwnerLockTime());
    }
    EXPECT_EQ(lock->getOwnerTid(), -1);
    EXPECT_EQ(lock->getHistory(3).type.load(), TimedSharedLock::kWriteUnlocked);
    EXPECT_EQ(lock->getHistoryIndex(), 4);
}

TEST(TimedSharedLockTest, WriterGivesUpWhileReaderHolds) {
    ScopedCaptureLogger capture("%L %v");
    // With a 50 ms timeout and max try times 1, the writer makes two tries. Each failed try logs a
    // warning, then the error line follows.
    auto lock = std::make_shared<TimedSharedLock>(50, 1);
    TimedReadTryLockGuard reader(lock);
    ASSERT_TRUE(reader.isLocked());
    std::vector<std::string> expected;
    // The writer runs on another thread while this thread holds the read lock.
    std::thread writer([&] {
        TimedWriteTryLockGuard guard(lock);
        EXPECT_FALSE(guard.isLocked());
    });
    writer.join();
    // Two tries, two warnings, then the error; the failed guard records nothing.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], warning(*lock, true));
    EXPECT_EQ(lines[1], warning(*lock, true));
    EXPECT_EQ(lines[2], "E reach max try lock times, probably dead lock!");
    // Only the reader's lock entry is in the history: the failed writer added nothing.
    EXPECT_EQ(lock->getHistoryIndex(), 1);
    // A warning on a lock never write-locked names owner -1 at the epoch's local time.
    EXPECT_NE(lines[0].find("(owned by -1 at " + ownerTimeText(0) + ")"), std::string::npos);
}

TEST(TimedSharedLockTest, ReaderWarningNamesTheWriter) {
    ScopedCaptureLogger capture("%L %v");
    // With max try times 0, the reader tries once, which yields one warning and one more line.
    auto lock = std::make_shared<TimedSharedLock>(30, 0);
    std::atomic<int32_t> writerTid{0};
    std::atomic<bool> locked{false}, release{false};
    std::thread writer([&] {
        TimedWriteTryLockGuard guard(lock);
        writerTid = KestrunUtil::getTid();
        locked = true;
        while (!release) {
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    while (!locked) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    {
        TimedReadTryLockGuard guard(lock);
        EXPECT_FALSE(guard.isLocked());
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], warning(*lock, false));
    EXPECT_NE(lines[0].find("(owned by " + std::to_string(writerTid.load()) + " at "),
              std::string::npos);
    release = true;
    writer.join();
    // The release cleared the owner before anyone else could take the lock.
    TimedReadTryLockGuard after(lock);
    EXPECT_TRUE(after.isLocked());
    EXPECT_EQ(lock->getOwnerTid(), -1);
}

// While a writer waits, new readers wait too; when the writer's try times out, they go on.
TEST(TimedSharedLockTest, WaitingWriterBlocksNewReaders) {
    // The first reader holds the lock while the writer waits up to 300 ms. The 100 ms sleep lets
    // the writer start waiting first, so the second reader is held at least 100 ms until the
    // writer gives up.
    ScopedCaptureLogger capture("%L %v");
    auto lock = std::make_shared<TimedSharedLock>(300, 0);
    TimedReadTryLockGuard first(lock);
    std::thread writer([&] {
        TimedWriteTryLockGuard guard(lock);
        EXPECT_FALSE(guard.isLocked());
    });
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    {
        TimedReadTryLockGuard second(lock);
        EXPECT_TRUE(second.isLocked());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
    writer.join();
}

// Operation k is stored at index k - 1, in slot (k - 1) % 20. Twelve read guards make 24
// operations, and the write lock is operation 25, at index 24, slot 4. In want, 3 and 4 are the
// read lock and unlock entries, and 1 is the write lock.
TEST(TimedSharedLockTest, HistoryIsARingOfTwenty) {
    auto lock = std::make_shared<TimedSharedLock>();
    for (int i = 0; i < 12; ++i) {
        TimedReadTryLockGuard guard(lock);  // operations 2i+1 and 2i+2
    }
    TimedWriteTryLockGuard writer(lock);  // operation 25
    EXPECT_EQ(lock->getHistoryIndex(), 25);
    // Slots 0-4 hold operations 21-25, slots 5-19 operations 6-20.
    const int32_t want[20] = {3, 4, 3, 4, 1, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4};
    for (int s = 0; s < 20; ++s) {
        EXPECT_EQ(lock->getHistory(s).type.load(), want[s]) << "slot " << s;
    }
}

// 32767 read guards make 65534 operations. The write guard then uses indexes 65534 and 65535,
// which map to slots 65534 % 20 = 14 and 15. The index then wraps to 0.
TEST(TimedSharedLockTest, IndexWrapsAfter65535) {
    auto lock = std::make_shared<TimedSharedLock>();
    for (int i = 0; i < 32767; ++i) {
        TimedReadTryLockGuard guard(lock);
    }
    EXPECT_EQ(lock->getHistoryIndex(), 65534);
    { TimedWriteTryLockGuard guard(lock); }  // indexes 65534 (slot 14) and 65535 (slot 15)
    EXPECT_EQ(lock->getHistoryIndex(), 0);
    { TimedReadTryLockGuard guard(lock); }  // indexes 0 and 1: slots 0 and 1
    EXPECT_EQ(lock->getHistory(14).type.load(), TimedSharedLock::kWriteLocked);
    EXPECT_EQ(lock->getHistory(15).type.load(), TimedSharedLock::kWriteUnlocked);
    EXPECT_EQ(lock->getHistory(0).type.load(), TimedSharedLock::kReadLocked);
    EXPECT_EQ(lock->getHistory(1).type.load(), TimedSharedLock::kReadUnlocked);
    EXPECT_EQ(lock->getHistoryIndex(), 2);
}

}  // namespace
