// The expiring loading cache: shared loads, capacity and time-to-live rules, invalidation during a
// load and loaders that throw.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "csdk/expire_loading_cache.h"
#include "csdk/loading_cache.h"

namespace {

std::atomic<std::time_t> gNow{1000000};
std::time_t testClock() { return gNow.load(); }

struct Value {
    std::shared_ptr<int> status;
    int code = -1;
};

// A loader that blocks until released and counts its runs.
class GatedLoader {
  public:
    Value operator()() {
        runs.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
        if (throwIt) throw std::runtime_error("load failed");
        return Value{std::make_shared<int>(value), code};
    }
    void waitStarted() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return started; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }

    std::atomic<int> runs{0};
    int value = 7;
    int code = 0;
    bool throwIt = false;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool released = false;
};

Value plain(int v, int* runs) {
    ++*runs;
    return Value{std::make_shared<int>(v), 0};
}

}  // namespace

TEST(ExpireLoadingCache, TenThreadsShareOneLoadAndTheSameValue) {
    for (int code : {0, 25002}) {
        ExpireLoadingCache<std::string, Value> cache(100, 60, &testClock);
        GatedLoader loader;
        loader.code = code;
        std::vector<Value> results(10);
        std::vector<std::thread> threads;
        for (int i = 0; i < 10; ++i) {
            threads.emplace_back([&, i] { results[i] = cache.get("k", [&] { return loader(); }); });
        }
        loader.waitStarted();
        // Let the other nine reach the pending load before it ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loader.release();
        for (auto& t : threads) t.join();
        EXPECT_EQ(loader.runs.load(), 1);
        for (const auto& r : results) {
            EXPECT_EQ(r.status, results[0].status);
            EXPECT_EQ(r.code, code);
        }
        // The value, failure included, is stored.
        int runs = 0;
        EXPECT_EQ(cache.get("k", [&] { return plain(1, &runs); }).status, results[0].status);
        EXPECT_EQ(runs, 0);
    }
}

TEST(ExpireLoadingCache, CapacityRules) {
    int runs = 0;
    {
        // Capacity 0: always loads, stores nothing, put and invalidate do nothing.
        ExpireLoadingCache<std::string, Value> off(0, 60, &testClock);
        off.put("a", Value{std::make_shared<int>(1), 0});
        off.get("a", [&] { return plain(2, &runs); });
        off.get("a", [&] { return plain(2, &runs); });
        off.invalidate("a");
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(off.size(), 0u);
        EXPECT_FALSE(off.contains("a"));
    }
    {
        // Capacity 1: a second key evicts the first.
        ExpireLoadingCache<std::string, Value> one(1, 60, &testClock);
        runs = 0;
        one.get("a", [&] { return plain(1, &runs); });
        one.get("b", [&] { return plain(2, &runs); });
        EXPECT_FALSE(one.contains("a"));
        EXPECT_TRUE(one.contains("b"));
        EXPECT_EQ(*one.get("a", [&] { return plain(3, &runs); }).status, 3);
        EXPECT_EQ(runs, 3);
    }
    {
        // Negative capacity: never evicts.
        ExpireLoadingCache<std::string, Value> unbounded(-1, 60, &testClock);
        runs = 0;
        for (int i = 0; i < 500; ++i)
            unbounded.get(std::to_string(i), [&] { return plain(i, &runs); });
        EXPECT_EQ(unbounded.size(), 500u);
        EXPECT_EQ(*unbounded.get("0", [&] { return plain(-1, &runs); }).status, 0);
        EXPECT_EQ(runs, 500);
    }
    {
        // Storing an existing key in a full cache refreshes it without evicting; the least recently
        // used key is the one that goes next.
        ExpireLoadingCache<std::string, Value> two(2, 60, &testClock);
        runs = 0;
        two.get("a", [&] { return plain(1, &runs); });
        two.get("b", [&] { return plain(2, &runs); });
        two.put("a", Value{std::make_shared<int>(10), 0});
        EXPECT_TRUE(two.contains("a"));
        EXPECT_TRUE(two.contains("b"));
        two.get("c", [&] { return plain(3, &runs); });
        EXPECT_TRUE(two.contains("a"));
        EXPECT_FALSE(two.contains("b"));
        EXPECT_EQ(*two.get("a", [&] { return plain(0, &runs); }).status, 10);
    }
}

TEST(ExpireLoadingCache, TimeToLive) {
    struct Case {
        int ttl;
        int advance;
        bool reload;
    } cases[] = {
        {0, 0, false}, {0, 1, true}, {60, 60, false}, {60, 61, true}, {-1, 0, true}, {-5, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ttl " + std::to_string(c.ttl) + " advance " + std::to_string(c.advance));
        ExpireLoadingCache<std::string, Value> cache(10, c.ttl, &testClock);
        int runs = 0;
        cache.get("k", [&] { return plain(1, &runs); });
        gNow += c.advance;
        cache.get("k", [&] { return plain(2, &runs); });
        EXPECT_EQ(runs, c.reload ? 2 : 1);
    }
    // Setting the clock back makes entries look younger.
    ExpireLoadingCache<std::string, Value> cache(10, 5, &testClock);
    int runs = 0;
    cache.get("k", [&] { return plain(1, &runs); });
    gNow -= 100;
    cache.get("k", [&] { return plain(2, &runs); });
    EXPECT_EQ(runs, 1);
}

// Entries nobody asks for again go in a sweep once expired, their values released; fresh ones
// and a load under way stay.
TEST(ExpireLoadingCache, SweepDropsOnlyExpiredEntries) {
    ExpireLoadingCache<std::string, Value> cache(100, 10, &testClock);
    int runs = 0;
    std::weak_ptr<int> oldValue;
    {
        Value v = cache.get("old", [&] { return plain(1, &runs); });
        oldValue = v.status;
    }
    gNow += 8;
    cache.get("young", [&] { return plain(2, &runs); });
    GatedLoader gated;
    std::thread loading([&] { cache.get("loading", std::ref(gated)); });
    gated.waitStarted();
    gNow += 3;  // "old" is 11 s old, "young" 3 s
    EXPECT_EQ(cache.sweepExpired(), 1u);
    EXPECT_TRUE(oldValue.expired());
    EXPECT_EQ(cache.sweepExpired(), 0u);
    gated.release();
    loading.join();
    runs = 0;
    cache.get("young", [&] { return plain(3, &runs); });
    cache.get("loading", [&] { return plain(4, &runs); });
    EXPECT_EQ(runs, 0);
    cache.get("old", [&] { return plain(5, &runs); });
    EXPECT_EQ(runs, 1);
    // A cache switched off has nothing to sweep.
    ExpireLoadingCache<std::string, Value> off(0, 10, &testClock);
    EXPECT_EQ(off.sweepExpired(), 0u);
}

TEST(ExpireLoadingCache, InvalidateDuringALoad) {
    ExpireLoadingCache<std::string, Value> cache(10, 60, &testClock);
    GatedLoader first;
    first.value = 1;
    Value waited;
    std::thread loading([&] { cache.get("k", [&] { return first(); }); });
    first.waitStarted();
    std::thread waiting([&] { waited = cache.get("k", [] { return Value{}; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cache.invalidate("k");
    // A get after the invalidation starts a load of its own.
    GatedLoader second;
    second.value = 2;
    Value fresh;
    std::thread after([&] { fresh = cache.get("k", [&] { return second(); }); });
    second.waitStarted();
    first.release();
    loading.join();
    waiting.join();
    EXPECT_EQ(*waited.status, 1);
    second.release();
    after.join();
    EXPECT_EQ(*fresh.status, 2);
    EXPECT_EQ(first.runs.load(), 1);
    EXPECT_EQ(second.runs.load(), 1);
    // The later load's value is the one kept.
    int runs = 0;
    EXPECT_EQ(*cache.get("k", [&] { return plain(3, &runs); }).status, 2);
}

TEST(ExpireLoadingCache, ThrowingLoaderWakesItsWaitersAndIsForgotten) {
    ExpireLoadingCache<std::string, Value> cache(10, 60, &testClock);
    GatedLoader loader;
    loader.throwIt = true;
    std::atomic<int> failures{0};
    std::thread loading([&] {
        try {
            cache.get("k", [&] { return loader(); });
        } catch (const std::runtime_error&) {
            failures++;
        }
    });
    loader.waitStarted();
    std::thread waiting([&] {
        try {
            cache.get("k", [] { return Value{std::make_shared<int>(99), 0}; });
        } catch (const std::runtime_error&) {
            failures++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loader.release();
    loading.join();
    waiting.join();
    // The waiter either joined the failed load or, arriving after it ended, loaded afresh.
    EXPECT_GE(failures.load(), 1);
    int runs = 0;
    auto after = cache.get("k", [&] { return plain(5, &runs); });
    EXPECT_TRUE(after.status);
    EXPECT_FALSE(cache.size() == 0);
}

TEST(LoadingCache, NeverExpiresAndEvictsTheLeastRecentlyUsed) {
    LoadingCache<int, int> cache(3);
    int runs = 0;
    auto load = [&](int v) {
        return [&runs, v] {
            ++runs;
            return v;
        };
    };
    cache.get(1, load(1));
    cache.get(2, load(2));
    cache.get(3, load(3));
    cache.get(1, load(0));  // a use: 2 is now the least recently used
    cache.get(4, load(4));
    EXPECT_TRUE(cache.contains(1));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_EQ(runs, 4);
}
