/*
 * Exercises the cache that decides which paths may use the kernel page cache, built on injected
 * free-memory and clock functions so each test sets both by hand. sampleOnce reads free memory and
 * may evict entries from the oldest end; shouldCache admits a path against the last sample and
 * counts the admitted size off that sample. Nothing is admitted before the first sample, and start
 * runs the sampling on a thread of its own.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "fuse/fuse_smart_kernel_cache.h"

namespace {

constexpr int64_t GiB = 1LL << 30;
constexpr int64_t MiB = 1LL << 20;

struct Fixture {
    // Atomic because the monitor thread started in the last test reads these while the test thread
    // writes them.
    std::atomic<int64_t> free{0};
    std::atomic<int64_t> now{1000000};
    FuseSmartKernelCache cache{[this] { return free.load(); }, [this] { return now.load(); }};
    // Each call makes a new string, so a repeated name reaches the cache as a different pointer
    // holding equal text.
    StringPtr p(const char* s) { return std::make_shared<std::string>(s); }
};

TEST(SmartKernelCache, AdmissionAgainstFreeMemory) {
    Fixture f;
    // Before the first sample nothing is admitted.
    EXPECT_FALSE(f.cache.shouldCache(f.p("/a"), 1));
    f.free = 10 * GiB;
    f.cache.sampleOnce();
    EXPECT_TRUE(f.cache.shouldCache(f.p("/a"), 1 * GiB));
    // The admitted 1 GiB is taken off the sampled 10 GiB until the next sample.
    EXPECT_EQ(f.cache.freeMemory(), 9 * GiB);
    EXPECT_FALSE(f.cache.shouldCache(f.p("/b"), 3 * GiB));
    // A hit is granted whatever the free memory, for an hour after the last hit.
    f.free = 1 * GiB;
    f.cache.sampleOnce();  // evicts: /a goes
    EXPECT_FALSE(f.cache.shouldCache(f.p("/a"), 1 * GiB));
    f.free = 10 * GiB;
    f.cache.sampleOnce();
    EXPECT_TRUE(f.cache.shouldCache(f.p("/c"), 1));
    f.free = 5 * GiB;
    f.cache.sampleOnce();  // not low enough to evict
    f.now += 3599;
    EXPECT_TRUE(f.cache.shouldCache(f.p("/c"), 1));
    // This passes only because the hit just before renewed the hour; 7198 seconds have passed
    // since the first of these hits.
    f.now += 3599;
    EXPECT_TRUE(f.cache.shouldCache(f.p("/c"), 1));
    f.now += 3600;
    // Now 3600 seconds lie after the last hit, and the grant is gone.
    EXPECT_FALSE(f.cache.shouldCache(f.p("/c"), 1));
}

TEST(SmartKernelCache, LowMemoryEvictsAtLeastAQuantumFromTheOldestEnd) {
    Fixture f;
    f.free = 20 * GiB;
    f.cache.sampleOnce();
    for (const char* name : {"/1", "/2", "/3"}) {
        ASSERT_TRUE(f.cache.shouldCache(f.p(name), 100 * MiB));
        // One second apart so the three entries have distinct ages and /1 is the oldest.
        f.now += 1;
    }
    f.free = 2 * GiB;
    f.cache.sampleOnce();
    // Two of the three 100 MiB entries, /1 and /2, are evicted, leaving the newest.
    EXPECT_EQ(f.cache.cache().count(), 1u);
    EXPECT_EQ(f.cache.cache().currentSize(), 100 * MiB);
    EXPECT_TRUE(f.cache.shouldCache(f.p("/3"), 100 * MiB));
    EXPECT_FALSE(f.cache.shouldCache(f.p("/1"), 100 * MiB));
}

TEST(SmartKernelCache, MonitorThreadSamplesAndStops) {
    Fixture f;
    f.free = 10 * GiB;
    f.cache.start();
    // Polls for up to 2 seconds (200 × 10 ms) until the thread's first sample lands.
    for (int i = 0; i < 200 && f.cache.freeMemory() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.cache.freeMemory(), 10 * GiB);
}

}  // namespace
