#pragma once

// Stopwatch, time texts and lock-free random numbers.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/string_ptr.h"

class KestrunTime {
  public:
    // A system-clock time point in nanoseconds since the epoch (not monotonic).
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    KestrunTime() : start_(now()) {}

    void reset() { start_ = now(); }
    int64_t elapsedMicro() const { return (now() - start_).count() / 1000; }
    int64_t elapsedMilli() const { return (now() - start_).count() / 1000000; }
    // Elapsed milliseconds as "%f" followed by "MS", e.g. "12.500000MS".
    std::string elapsed2() const;
    StringPtr elapsed() const;

    static TimePoint now();
    static int64_t currentTimeMillis() { return now().time_since_epoch().count() / 1000000; }
    // Seconds from a to b.
    static double diff(TimePoint a, TimePoint b) {
        return static_cast<double>((b - a).count()) / 1e9;
    }
    // The current local time in ctime's layout, ending with a newline.
    static StringPtr currentTime();
    static StringPtr currentTime(const char* pattern) { return formatTime(pattern, now()); }
    // The local time of t formatted by strftime; empty when the text would be 50 bytes or more.
    static StringPtr formatTime(const char* pattern, TimePoint t);

    // Replaces the clock read by now() (nanoseconds since the epoch); null restores the system
    // clock. For tests that move time.
    using ClockFn = int64_t (*)();
    static void setClockForTest(ClockFn clock);

  private:
    TimePoint start_;
};

// Wall clock in milliseconds: whole seconds * 1000 + the millisecond part.
int64_t currentTimeMillis();
// System clock in microseconds.
int64_t currentTimeMicros();
// Local time of an epoch second in the calling thread's one-entry cache.
struct tm* fast_localtime_r(const time_t& when);
// Uniform random numbers from per-thread engines; no lock.
uint64_t thread_safe_rand_uint64();
uint32_t thread_safe_rand_uint32();
