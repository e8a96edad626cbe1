/*
 * Tests the read-lock table that keeps a slot from being freed or moved while it is read. Several
 * locks may sit on one (container, offset) slot, each with its own uid. The slot counts as locked
 * until every lock is released, or until its lock time is more than thirty minutes old. The
 * fixture drives lock times through gNowMillis by installing a manual clock for each test and
 * removing it afterwards.
 */
#include "cache-provider/local/local_read_lock_manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cache-provider/local/tests/local_test_util.h"
#include "client/reading_slot.h"
#include "common/kestrun_time.h"
#include "common/tests/capture_sink.h"

namespace {

using namespace kestrun::testing;

class ReadLockTest : public ::testing::Test {
  protected:
    // Installed before each test so acquireLock stamps locks with gNowMillis; TearDown takes it
    // out again so later tests do not inherit the manual clock.
    void SetUp() override { KestrunTime::setClockForTest(&manualClock); }
    void TearDown() override { KestrunTime::setClockForTest(nullptr); }
    LocalReadLockManager locks_;
    StringPtr path_ = std::make_shared<std::string>("/d/subdir3/subdir0/lcntr_3");
};

TEST_F(ReadLockTest, ASlotStaysLockedUntilEveryLockIsReleased) {
    // Both locks land on container 3 at offset 8388608, the slot that contains() is later asked
    // about.
    auto a = locks_.acquireLock(3, path_, 1LL << 57, 8388608, 100);
    auto b = locks_.acquireLock(3, path_, 1LL << 57, 8388608, 100);
    EXPECT_NE(a->getUid(), b->getUid());
    EXPECT_EQ(a->getPartitionId(), 1LL << 57);  // kept whole, not cut to 32 bits
    EXPECT_EQ(a->getLockTime(), gNowMillis.load());
    // contains() matches container and offset together: offset 0 of container 3 and the same
    // offset in container 13 are both free.
    EXPECT_FALSE(locks_.contains(3, 0));              // another slot of the container
    EXPECT_FALSE(locks_.contains(13, 8388608));       // same shard, other container
    locks_.releaseLock(3, 8388608, a->getUid() + 1);  // wrong id keeps both
    locks_.releaseLock(3, 8388608, a->getUid());
    EXPECT_TRUE(locks_.contains(3, 8388608));
    locks_.releaseLock(3, 8388608, a->getUid());  // twice changes nothing
    locks_.releaseLock(3, 8388608, b->getUid());
    EXPECT_FALSE(locks_.contains(3, 8388608));
}

// The limit is inclusive: an age of exactly 1,800,000 ms still blocks and 1,800,001 ms does not.
// An age just past twenty minutes is still counted as locked.
TEST_F(ReadLockTest, ALockStopsCountingThirtyMinutesAfterItWasTaken) {
    struct Case {
        const char* name;
        int64_t age;
        bool locked;
    };
    const Case cases[] = {
        {"expired for its holder, still blocks", 1'200'001, true},
        {"exactly thirty minutes", 1'800'000, true},
        {"thirty minutes and a millisecond", 1'800'001, false},
    };
    for (const auto& c : cases) {
        const int64_t start = gNowMillis.load();
        auto lock = locks_.acquireLock(7, path_, 1, 0, 10);
        // Each case releases its lock and puts the clock back to start, so one case's lock cannot
        // make the next one look locked.
        gNowMillis = start + c.age;
        EXPECT_EQ(locks_.contains(7, 0), c.locked) << c.name;
        locks_.releaseLock(7, 0, lock->getUid());
        gNowMillis = start;
    }
}

}  // namespace
