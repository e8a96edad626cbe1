// LatencyRecorder: records latencies (in microseconds) and reports, over a window of the last
// seconds, their count, average, maximum, rate and percentiles, plus the count since start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "rpc/var/adder.h"
#include "rpc/var/variable.h"

namespace rpc::var {

class LatencyRecorder {
  public:
    // Seconds since some fixed point; replaceable in tests.
    using Clock = int64_t (*)();

    explicit LatencyRecorder(int window_seconds = 10, Clock clock = nullptr);
    ~LatencyRecorder();
    LatencyRecorder(const LatencyRecorder&) = delete;
    LatencyRecorder& operator=(const LatencyRecorder&) = delete;

    LatencyRecorder& operator<<(int64_t latency_us);

    // Over the window (the current second included):
    int64_t latency() const;  // average, 0 when nothing was recorded
    int64_t max_latency() const;
    int64_t latency_percentile(double ratio) const;  // ratio in [0, 1]
    int64_t qps() const;                             // records per second
    int64_t window_count() const;
    // Since construction.
    int64_t count() const;

    // Exposes prefix_latency, prefix_max_latency, prefix_qps, prefix_count, prefix_latency_50,
    // prefix_latency_90, prefix_latency_99 and prefix_latency_999. Returns 0, or -1 when a name
    // is taken (the others are exposed regardless).
    int expose(std::string_view prefix);
    void hide();

  private:
    struct Second {
        int64_t at = -1;
        int64_t count = 0;
        int64_t sum = 0;
        int64_t max = 0;
        std::vector<int64_t> samples;  // bounded reservoir
    };
    Second& Current(int64_t now);
    template <typename Fn>
    void ForWindow(Fn fn) const;

    int window_;
    Clock clock_;
    mutable std::mutex mu_;
    std::vector<Second> seconds_;
    uint64_t rng_ = 0x9E3779B97F4A7C15ull;
    Adder<int64_t> total_;
    std::vector<std::unique_ptr<Variable>> exposed_;
};

}  // namespace rpc::var
