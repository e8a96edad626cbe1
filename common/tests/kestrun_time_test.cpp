/*
 * Tests KestrunTime's elapsed-time, clock and formatting helpers, mostly against an injected clock
 * whose nanosecond value the test sets directly. Further tests show that fast_localtime_r reuses
 * one result structure per thread and that the random helpers give different values on different
 * threads.
 */
#include "common/kestrun_time.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace {

// The fake clock's current value in nanoseconds, read by fakeClock; tests move time by changing
// it.
int64_t gFakeNanos = 0;
int64_t fakeClock() { return gFakeNanos; }

// Installs the fake clock for the lifetime of the object and passes nullptr on destruction, so
// later tests use the real clock again.
struct FakeClock {
    explicit FakeClock(int64_t ns) {
        gFakeNanos = ns;
        KestrunTime::setClockForTest(&fakeClock);
    }
    ~FakeClock() { KestrunTime::setClockForTest(nullptr); }
};

}  // namespace

TEST(KestrunTime, ElapsedFollowsTheClock) {
    FakeClock clock(1'000'000'000'000);
    KestrunTime t;
    EXPECT_EQ(t.elapsedMilli(), 0);
    EXPECT_EQ(t.elapsed2(), "0.000000MS");
    // A 12.5 ms step prints as "12.500000MS" with six decimals, reads as 12 in whole milliseconds
    // and 12500 in microseconds.
    gFakeNanos += 12'500'000;
    EXPECT_EQ(t.elapsed2(), "12.500000MS");
    EXPECT_EQ(*t.elapsed(), "12.500000MS");
    EXPECT_EQ(t.elapsedMilli(), 12);
    EXPECT_EQ(t.elapsedMicro(), 12500);
    // The clock set back: negative values, truncated toward zero.
    gFakeNanos -= 12'500'000 + 1'999;
    // The clock is now 1999 ns before the start, so the elapsed time is −1.999 µs, giving −1 µs
    // and 0 ms.
    EXPECT_EQ(t.elapsedMicro(), -1);
    EXPECT_EQ(t.elapsedMilli(), 0);
    gFakeNanos = -1'500'000;
    // −1.5 ms since the epoch gives −1 ms from currentTimeMillis.
    EXPECT_EQ(KestrunTime::currentTimeMillis(), -1);
    t.reset();
    EXPECT_EQ(t.elapsedMicro(), 0);
    // diff returns seconds from the first point to the second: 1,500,000,000 ns gives 1.5.
    EXPECT_DOUBLE_EQ(
        KestrunTime::diff(KestrunTime::TimePoint(std::chrono::nanoseconds(0)),
                          KestrunTime::TimePoint(std::chrono::nanoseconds(1500000000))),
        1.5);
}

TEST(KestrunTime, RealClockElapsedIsSmallAndNeverEmpty) {
    KestrunTime t;
    EXPECT_EQ(t.elapsedMilli(), 0);
    EXPECT_TRUE(std::regex_match(t.elapsed2(), std::regex("[0-9]+\\.[0-9]{6}MS")));
    // The free function and the static member read the real clock, so they need only agree within
    // a second.
    int64_t a = currentTimeMillis();
    int64_t b = KestrunTime::currentTimeMillis();
    EXPECT_LE(std::abs(a - b), 1000);
    EXPECT_LE(std::abs(currentTimeMicros() / 1000 - b), 1000);
}

TEST(KestrunTime, Formatting) {
    auto text = KestrunTime::currentTime("%Y%m%d-%H%M%S");
    EXPECT_TRUE(std::regex_match(*text, std::regex("[0-9]{8}-[0-9]{6}"))) << *text;
    auto ctimeText = KestrunTime::currentTime();
    ASSERT_FALSE(ctimeText->empty());
    // The default format ends in a newline, as ctime-style text does.
    EXPECT_EQ(ctimeText->back(), '\n');
    // 49 characters fit, 50 do not.
    EXPECT_EQ(KestrunTime::formatTime(std::string(49, 'x').c_str(), KestrunTime::now())->size(),
              49u);
    EXPECT_EQ(*KestrunTime::formatTime(std::string(50, 'x').c_str(), KestrunTime::now()), "");
}

TEST(KestrunTime, FastLocaltimeCachesPerThread) {
    time_t zero = 0;
    struct tm* first = fast_localtime_r(zero);
    struct tm expected {};
    localtime_r(&zero, &expected);
    EXPECT_EQ(first->tm_year, expected.tm_year);
    EXPECT_EQ(first->tm_hour, expected.tm_hour);
    // Repeated calls on one thread return the same pointer; the second call only overwrites its
    // contents.
    EXPECT_EQ(fast_localtime_r(zero), first);
    time_t later = 86400 * 40;
    struct tm* second = fast_localtime_r(later);
    EXPECT_EQ(second, first);  // same per-thread structure, new contents
    localtime_r(&later, &expected);
    EXPECT_EQ(second->tm_yday, expected.tm_yday);
    struct tm* other = nullptr;
    std::thread([&other, zero] { other = fast_localtime_r(zero); }).join();
    // A different thread gets its own structure.
    EXPECT_NE(other, first);
}

TEST(KestrunTime, RandomNumbersDifferAcrossThreads) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 4; ++i) {
        uint64_t a = 0;
        uint32_t b = 0;
        std::thread([&a, &b] {
            a = thread_safe_rand_uint64();
            b = thread_safe_rand_uint32();
        }).join();
        seen.insert(a);
        seen.insert(b);
    }
    // Four threads each give two values, and all eight must be distinct.
    EXPECT_EQ(seen.size(), 8u);
    uint64_t hiSeen = 0;
    for (int i = 0; i < 64; ++i) {
        // ORing the top 32 bits of 64 draws stays zero only if the high half is never filled.
        hiSeen |= thread_safe_rand_uint64() >> 32;
    }
    EXPECT_NE(hiSeen, 0u);  // the high half is filled
}
