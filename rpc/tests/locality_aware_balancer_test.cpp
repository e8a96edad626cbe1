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

    // One very slow call does not starve a server: it keeps a share and recovers.
    LocalityAwareBalancer lb2;
    const uint64_t x = lb2.Add(), y = lb2.Add();
    uint64_t id = 0;
    ASSERT_TRUE(lb2.Select({y}, &id));
    lb2.Feedback(x, 500ms, false);
    auto run = [&] {
        std::map<uint64_t, int> picks2;
        for (int i = 0; i < 400; ++i) {
            EXPECT_TRUE(lb2.Select({}, &id));
            ++picks2[id];
            lb2.Feedback(id, 1ms, false);
        }
        return picks2[x];
    };
    EXPECT_GE(run(), 5);  // still measured while slow
    // and gets more again once it is fast: how soon depends on how often the draw picked it while
    // it was slow, so a few rounds are allowed.
    int later = 0;
    for (int round = 0; round < 5 && later < 40; ++round) later = run();
    EXPECT_GE(later, 40);
    EXPECT_TRUE(lb.Remove(slow));
    EXPECT_FALSE(lb.Remove(slow));
    EXPECT_EQ(1u, lb.size());
}

}  // namespace
}  // namespace rpc
