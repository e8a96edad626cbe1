/*
 * Reads time through one replaceable clock. now() calls the test clock held in an atomic function
 * pointer when one is set, and the system clock otherwise. The stopwatch, the time texts and
 * currentTimeMicros all derive from now(). The free currentTimeMillis reads gettimeofday directly,
 * so a test clock does not affect it. The random functions keep one engine per thread, seeded once
 * from a shared random device.
 */
#include "common/kestrun_time.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>

namespace {

std::atomic<KestrunTime::ClockFn> gClock{nullptr};

}  // namespace

void KestrunTime::setClockForTest(ClockFn clock) { gClock.store(clock); }

KestrunTime::TimePoint KestrunTime::now() {
    // The pointer is loaded once, so the null check and the call use the same clock even if a test
    // swaps it in between.
    ClockFn clock = gClock.load(std::memory_order_relaxed);
    if (clock != nullptr) {
        return TimePoint(std::chrono::nanoseconds(clock()));
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string KestrunTime::elapsed2() const {
    double d = static_cast<double>((now() - start_).count());
    // Nanoseconds to milliseconds: 12,500,000 ns gives 12.5, printed as 12.500000MS.
    double ms = d / 1e9 * 1000;
    char buf[64];
    snprintf(buf, sizeof(buf), "%fMS", ms);
    return buf;
}

StringPtr KestrunTime::elapsed() const { return std::make_shared<std::string>(elapsed2()); }

StringPtr KestrunTime::currentTime() {
    // Integer division truncates to whole seconds before ctime_r; when ctime_r fails, the result
    // is an empty text.
    time_t seconds = static_cast<time_t>(now().time_since_epoch().count() / 1000000000);
    char buf[64] = {0};
    if (ctime_r(&seconds, buf) == nullptr) {
        return std::make_shared<std::string>();
    }
    return std::make_shared<std::string>(buf);
}

StringPtr KestrunTime::formatTime(const char* pattern, TimePoint t) {
    time_t seconds = static_cast<time_t>(t.time_since_epoch().count() / 1000000000);
    struct tm tmv {};
    char buf[50];
    if (pattern == nullptr || localtime_r(&seconds, &tmv) == nullptr) {
        return std::make_shared<std::string>();
    }
    size_t n = strftime(buf, sizeof(buf), pattern, &tmv);
    return std::make_shared<std::string>(buf, n);
}

int64_t currentTimeMillis() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t currentTimeMicros() { return KestrunTime::now().time_since_epoch().count() / 1000; }

struct tm* fast_localtime_r(const time_t& when) {
    thread_local struct tm tmCache {};
    thread_local time_t secCache = 0;
    thread_local bool cached = false;
    // Only a different second recomputes; the returned pointer refers to the thread's cache, which
    // the next call with another second overwrites.
    if (!cached || secCache != when) {
        localtime_r(&when, &tmCache);
        secCache = when;
        cached = true;
    }
    return &tmCache;
}

uint64_t thread_safe_rand_uint64() {
    static std::random_device dev("default");
    thread_local std::mt19937 generator(dev());
    // Two 32-bit draws, the first becoming the high half of the result.
    uint64_t hi = generator();
    uint64_t lo = generator();
    return (hi << 32) | lo;
}

uint32_t thread_safe_rand_uint32() {
    static std::random_device dev("default");
    thread_local std::mt19937 generator(dev());
    return generator();
}
