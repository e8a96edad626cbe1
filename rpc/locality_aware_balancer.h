// Locality-aware choice among the servers of a selective channel: a server is picked with a
// probability that falls with its recent latency and with the calls it already has in flight;
// no server gets less than a twentieth of the fastest one's share, so a slow one is measured
// again; a server whose calls just failed is left alone for a short while that doubles with each
// further failure (it gets calls again only when every server is in that state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

namespace rpc {

class LocalityAwareBalancer {
  public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    explicit LocalityAwareBalancer(ClockFn clock = nullptr);

    // Adds a server; returns its id (ids are never reused).
    uint64_t Add();
    bool Remove(uint64_t id);
    size_t size() const;

    // A server not in `excluded`, or false when there is none. Counts a call in flight on it.
    bool Select(const std::vector<uint64_t>& excluded, uint64_t* id);
    // Ends the call counted by Select: its latency, and whether the server failed it.
    void Feedback(uint64_t id, std::chrono::microseconds latency, bool failed);

    // The longest a failing server is left alone.
    static constexpr std::chrono::milliseconds kMaxQuarantine{5000};
    static constexpr std::chrono::milliseconds kFirstQuarantine{100};
    // The slowest server still gets at least this fraction of the fastest one's share.
    static constexpr double kMaxWeightRatio = 20;

  private:
    struct Server {
        uint64_t id = 0;
        double avg_latency_us = 0;  // 0: no call finished yet
        int inflight = 0;
        int failures = 0;  // consecutive
        Clock::time_point quarantine_until{};
    };
    Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }

    ClockFn clock_;
    mutable std::mutex mutex_;
    std::vector<Server> servers_;
    uint64_t next_id_ = 1;
    std::minstd_rand rng_;
};

}  // namespace rpc
