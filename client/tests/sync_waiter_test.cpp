#include "client/sync_waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(SyncWaiterTest, NotifyBeforeWaitLatches) {
    SyncWaiter<bool> w;
    w.notify();
    auto start = Clock::now();
    w.wait();
    EXPECT_LT(since(start), milliseconds(500));
    // The flag is clear again: a zero-length wait times out.
    EXPECT_TRUE(w.wait_for(0));

    w.notify();
    start = Clock::now();
    EXPECT_FALSE(w.wait_for(5));
    EXPECT_LT(since(start), milliseconds(500));
}

TEST(SyncWaiterTest, TimesOutWithoutNotify) {
    SyncWaiter<bool> w;
    auto start = Clock::now();
    EXPECT_TRUE(w.wait_for(1));
    EXPECT_GE(since(start), milliseconds(1000));
    EXPECT_LT(since(start), milliseconds(3000));
    EXPECT_TRUE(w.wait_for(0));
    start = Clock::now();
    EXPECT_TRUE(w.wait_for(milliseconds(50)));
    EXPECT_GE(since(start), milliseconds(50));
}

TEST(SyncWaiterTest, NotifiesCollapseIntoOne) {
    SyncWaiter<bool> w;
    w.notify();
    w.notify();
    w.wait();
    std::atomic<bool> second{false};
    std::thread waiter([&] {
        w.wait();
        second = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(second.load());
    w.notify();
    waiter.join();
    EXPECT_TRUE(second.load());
}

TEST(SyncWaiterTest, NotifyFromAnotherThreadWakesTimedWait) {
    SyncWaiter<bool> w;
    const auto start = Clock::now();
    std::thread notifier([&] {
        std::this_thread::sleep_for(milliseconds(50));
        w.notify();
    });
    EXPECT_FALSE(w.wait_for(10));
    EXPECT_LT(since(start), milliseconds(5000));
    notifier.join();
}

// A caller that waits in short slices (the timer's connect loop) must see every notify, also one
// that comes in while the waiting thread is woken at its deadline. The slices here are shorter
// than a thread's wake-up, so nearly every notify lands in that window; a waiter that cleared it
// as a time-out leaves the loop waiting for a completion that already happened.
TEST(SyncWaiterTest, NotifyNearTheDeadlineIsNeverLost) {
    SyncWaiter<bool> w;
    int lost = 0;
    for (int i = 0; i < 300 && lost == 0; ++i) {
        std::thread notifier([&w, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 40));
            w.notify();
        });
        const auto start = Clock::now();
        while (w.wait_for(std::chrono::microseconds(50))) {
            if (since(start) > milliseconds(2000)) {
                ++lost;
                break;
            }
        }
        notifier.join();
        w.wait_for(0);  // a lost notify must not leak into the next round
    }
    EXPECT_EQ(lost, 0);
}

TEST(SyncWaiterTest, OwnerSlotsUntouched) {
    SyncWaiter<bool> w;
    EXPECT_FALSE(w.value);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.attachment, nullptr);
    w.value = true;
    w.status = 7;
    w.attachment = std::make_shared<int>(3);
    w.notify();
    w.wait();
    EXPECT_TRUE(w.value);
    EXPECT_EQ(w.status, 7);
    EXPECT_EQ(*std::static_pointer_cast<int>(w.attachment), 3);
}

}  // namespace
