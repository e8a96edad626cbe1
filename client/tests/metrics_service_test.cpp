// MutableCounter and MetricsService: counting, exchange-with-zero, and no lost increments under
// concurrent counting and resetting.
#include "client/metrics_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A counter sums every increment, negative ones included, and incr() with no argument adds one.
// getAndReset hands back the total and sets the counter to zero.
TEST(MutableCounterTest, CountsAndResets) {
    MutableCounter counter("c");
    EXPECT_EQ(counter.name(), "c");
    EXPECT_EQ(counter.get(), 0);
    EXPECT_EQ(counter.getAndReset(), 0);
    counter.incr(5);
    counter.incr();
    EXPECT_EQ(counter.get(), 6);
    EXPECT_EQ(counter.getAndReset(), 6);
    EXPECT_EQ(counter.get(), 0);
    counter.incr(2);
    counter.incr(-3);
    EXPECT_EQ(counter.get(), -1);
}

// Every increment must land either in a value the resetter took or in what is left at the end.
// That holds only if getAndReset reads and clears in one atomic exchange.
TEST(MutableCounterTest, ConcurrentCountingAndResettingLosesNothing) {
    MutableCounter counter("ops");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100000;
    std::atomic<bool> done{false};
    std::atomic<int64_t> taken{0};
    std::thread resetter([&] {
        while (!done) taken += counter.getAndReset();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) counter.incr();
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    resetter.join();
    // Taken plus leftover must equal 4 × 100000 = 400000.
    EXPECT_EQ(taken.load() + counter.get(), int64_t{kThreads} * kPerThread);
}

// Each add takes bytes first, then time, and also counts one op. Each kind keeps its own three
// counters, named after their accessors.
TEST(MetricsServiceTest, EachKindCountsBytesTimeAndOps) {
    MetricsService service;
    service.addBackendRead(4096, 250);
    service.addBackendRead(4096, 250);
    // A read of zero bytes and zero time still counts as one op.
    service.addLocalRead(0, 0);
    service.addRemoteRead(10, 20);
    service.addSliceletRead(7, 1);
    struct Row {
        MutableCounter& counter;
        const char* name;
        int64_t value;
    };
    const std::vector<Row> rows = {
        {service.localReadBytes(), "localReadBytes", 0},
        {service.localReadTime(), "localReadTime", 0},
        {service.localReadOps(), "localReadOps", 1},
        {service.remoteReadBytes(), "remoteReadBytes", 10},
        {service.remoteReadTime(), "remoteReadTime", 20},
        {service.remoteReadOps(), "remoteReadOps", 1},
        {service.backendReadBytes(), "backendReadBytes", 8192},
        {service.backendReadTime(), "backendReadTime", 500},
        {service.backendReadOps(), "backendReadOps", 2},
        {service.sliceletReadBytes(), "sliceletReadBytes", 7},
        {service.sliceletReadTime(), "sliceletReadTime", 1},
        {service.sliceletReadOps(), "sliceletReadOps", 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.counter.name(), row.name);
        EXPECT_EQ(row.counter.get(), row.value) << row.name;
    }
}

}  // namespace
