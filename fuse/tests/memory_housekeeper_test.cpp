// The daemon's housekeeping thread: it runs its sweep every period and stops promptly.

#include "fuse/memory_housekeeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace memory_housekeeper_test {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(MemoryHousekeeper, SweepsEveryPeriodAndStopsPromptly) {
    std::atomic<int> sweeps{0};
    MemoryHousekeeper keeper;
    keeper.start(20ms, [&] { ++sweeps; });
    keeper.start(20ms, [&] { sweeps += 100; });  // ignored: already running
    ASSERT_TRUE(waitFor([&] { return keeper.rounds() >= 3; }, 10s));
    EXPECT_GE(sweeps.load(), 3);
    EXPECT_LT(sweeps.load(), 100);

    // A long period does not hold up the stop.
    MemoryHousekeeper slow;
    slow.start(std::chrono::hours(1), [] {});
    auto before = std::chrono::steady_clock::now();
    slow.stop();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(slow.rounds(), 0);

    keeper.stop();
    const int after = sweeps.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(sweeps.load(), after);
}

}  // namespace memory_housekeeper_test
