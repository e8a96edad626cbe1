/*
 * Keeps a mutex-guarded list of servers, each with a smoothed latency, a count of calls in flight,
 * a count of consecutive failures and a quarantine deadline, and picks one at random with a weight
 * inversely proportional to its latency times one plus its calls in flight. Select counts a call
 * in flight on the server it returns, and Feedback takes that count back and updates the latency
 * or the quarantine, so each successful Select should be paired with one Feedback. When a clock
 * function is given, it replaces steady_clock for quarantine times.
 */
#include "rpc/locality_aware_balancer.h"

#include <algorithm>

namespace rpc {

LocalityAwareBalancer::LocalityAwareBalancer(ClockFn clock)
    : clock_(std::move(clock)), rng_(std::random_device{}()) {}

// Ids come from a counter that starts at 1 and only grows, so 0 never names a server and a removed
// server's id is not handed out again.
uint64_t LocalityAwareBalancer::Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    Server s;
    s.id = next_id_++;
    servers_.push_back(s);
    return s.id;
}

bool LocalityAwareBalancer::Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(servers_.begin(), servers_.end(),
                           [id](const Server& s) { return s.id == id; });
    if (it == servers_.end()) return false;
    // Any calls still counted in flight go away with the entry; a later Feedback for this id
    // matches no server and does nothing.
    servers_.erase(it);
    return true;
}

size_t LocalityAwareBalancer::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_.size();
}

bool LocalityAwareBalancer::Select(const std::vector<uint64_t>& excluded, uint64_t* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Now();
    // Servers never measured get the mean latency of the measured ones, so they are tried soon.
    double sum = 0;
    int measured = 0;
    for (const Server& s : servers_) {
        if (s.avg_latency_us > 0) {
            sum += s.avg_latency_us;
            ++measured;
        }
    }
    // Example: measured averages of 200 and 600 µs give unmeasured servers 400; with nothing
    // measured every server uses 1000, so their weights differ only by calls in flight.
    const double default_latency = measured > 0 ? sum / measured : 1000.0;
    std::vector<double> weights(servers_.size(), 0.0);
    double max_weight = 0;
    for (size_t i = 0; i < servers_.size(); ++i) {
        const Server& s = servers_[i];
        if (std::find(excluded.begin(), excluded.end(), s.id) != excluded.end()) continue;
        const double latency = s.avg_latency_us > 0 ? s.avg_latency_us : default_latency;
        // Example: 500 µs with one call in flight gives 1e6 / (500 * 2) = 1000. Latencies below 1
        // µs count as 1. Excluded servers keep weight 0, which the later loops use to skip them.
        weights[i] = 1e6 / (std::max(latency, 1.0) * (1 + s.inflight));
        max_weight = std::max(max_weight, weights[i]);
    }
    // A floor keeps a server that had one slow call from starving: it is only measured again
    // when it gets calls.
    double total_healthy = 0;
    double total_all = 0;
    for (size_t i = 0; i < servers_.size(); ++i) {
        if (weights[i] <= 0) continue;
        // Example: with the fastest server at 1000, a server computed at 10 is raised to 1000 / 20
        // = 50.
        weights[i] = std::max(weights[i], max_weight / kMaxWeightRatio);
        total_all += weights[i];
        // Quarantined servers count in total_all but not in total_healthy; when every candidate is
        // quarantined, total_healthy stays 0 and all candidates become eligible again.
        if (servers_[i].quarantine_until <= now) total_healthy += weights[i];
    }
    if (total_all <= 0) return false;
    const bool healthy_only = total_healthy > 0;
    const double total = healthy_only ? total_healthy : total_all;
    double pick = std::uniform_real_distribution<double>(0, total)(rng_);
    size_t chosen = servers_.size();
    for (size_t i = 0; i < servers_.size(); ++i) {
        if (weights[i] <= 0 || (healthy_only && servers_[i].quarantine_until > now)) continue;
        chosen = i;
        // Walks the running sum of weights: with weights 30 and 70 and pick 50, the first is
        // skipped (50 - 30 = 20) and the second is chosen. chosen is set before the test, so if
        // rounding leaves pick past the end, the last eligible server is taken.
        if (pick < weights[i]) break;
        pick -= weights[i];
    }
    if (chosen == servers_.size()) return false;
    servers_[chosen].inflight++;
    *id = servers_[chosen].id;
    return true;
}

void LocalityAwareBalancer::Feedback(uint64_t id, std::chrono::microseconds latency, bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Server& s : servers_) {
        if (s.id != id) continue;
        if (s.inflight > 0) s.inflight--;
        if (failed) {
            s.failures++;
            // The quarantine doubles with each consecutive failure: 100, 200, 400 ms for failures
            // 1, 2, 3. The exponent is capped at 10, and kMaxQuarantine caps the result at 5 s
            // from the seventh failure on (6400 ms becomes 5000).
            auto q = kFirstQuarantine * (1LL << std::min(s.failures - 1, 10));
            s.quarantine_until = Now() + std::min<Clock::duration>(q, kMaxQuarantine);
            return;
        }
        s.failures = 0;
        s.quarantine_until = {};
        const double us = static_cast<double>(std::max<int64_t>(latency.count(), 1));
        // Exponential moving average: an average of 1000 and a sample of 500 give 0.8 * 1000 + 0.2
        // * 500 = 900. The first success sets it directly. Samples are at least 1 µs, so the
        // average stays above 0, the mark of a measured server.
        s.avg_latency_us = s.avg_latency_us > 0 ? 0.8 * s.avg_latency_us + 0.2 * us : us;
        return;
    }
}

}  // namespace rpc
