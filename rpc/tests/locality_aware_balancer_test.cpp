#include "rpc/locality_aware_balancer.h"

#include <gtest/gtest.h>

#include <map>

namespace rpc {
namespace {

using namespace std::chrono_literals;

TEST(LocalityAwareBalancer, FailingServerIsAvoidedForAGrowingWhile) {
    auto now = std::chrono::steady_clock::now();
    LocalityAwareBalancer lb([&] { return now; });
    const uint64_t a = lb.Add(), b = lb.Add();
    uint64_t id = 0;
    // b fails twice: 100 ms, then 200 ms of quarantine.
    for (auto quarantine : {100ms, 200ms}) {
        ASSERT_TRUE(lb.Select({a}, &id));
        ASSERT_EQ(b, id);
        lb.Feedback(b, 1ms, true);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(lb.Select({}, &id));
            EXPECT_EQ(a, id);
            lb.Feedback(a, 1ms, false);
        }
        now += quarantine - 1ms;
        ASSERT_TRUE(lb.Select({}, &id));
        EXPECT_EQ(a, id);
        lb.Feedback(a, 1ms, false);
        now += 1ms;
    }
    // With every server failing, the quarantined ones are still chosen rather than none.
    lb.Feedback(a, 1ms, true);
    ASSERT_TRUE(lb.Select({b}, &id));  // b's quarantine ended; a is quarantined but the only one
    EXPECT_EQ(a, id);
    EXPECT_FALSE(lb.Select({a, b}, &id));
}

TEST(LocalityAwareBalancer, FasterServerGetsMoreCalls) {
    LocalityAwareBalancer lb;
    const uint64_t fast = lb.Add(), slow = lb.Add();
    std::map<uint64_t, int> picks;
    for (int i = 0; i < 2000; ++i) {
        uint64_t id = 0;
        ASSERT_TRUE(lb.Select({}, &id));
        ++picks[id];
        lb.Feedback(id, id == fast ? 1ms : 10ms, false);
    }
    EXPECT_GT(picks[fast], 4 * picks[slow]);
    EXPECT_GT(picks[slow], 0);
    EXPECT_TRUE(lb.Remove(slow));
    EXPECT_FALSE(lb.Remove(slow));
    EXPECT_EQ(1u, lb.size());
}

}  // namespace
}  // namespace rpc
