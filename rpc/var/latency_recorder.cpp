/*
 * Keeps a ring of per-second buckets, one more than the window, each holding a count, a sum, a
 * maximum and a bounded reservoir of samples. operator<< writes into the bucket of the clock's
 * current second under mu_, and every reader folds the buckets whose second lies in the window
 * under the same lock. The count since construction lives in a striped Adder outside the lock.
 * expose() registers PassiveStatus variables whose functions call back into this recorder; the
 * destructor drops them through hide().
 */
#include "rpc/var/latency_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace rpc::var {
namespace {

constexpr size_t kSamplesPerSecond = 512;

int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LatencyRecorder::LatencyRecorder(int window_seconds, Clock clock)
    : window_(std::max(1, window_seconds)),
      clock_(clock ? clock : &SteadySeconds),
      seconds_(static_cast<size_t>(window_) + 1) {}

LatencyRecorder::~LatencyRecorder() { hide(); }

LatencyRecorder::Second& LatencyRecorder::Current(int64_t now) {
    // The ring has window_ + 1 slots, so a slot comes round again window_ + 1 seconds later. With
    // window 10, seconds 1000 and 1011 share slot 1000 % 11. A bucket whose second differs is
    // stale and is emptied before use.
    Second& s = seconds_[static_cast<size_t>(now % static_cast<int64_t>(seconds_.size()))];
    if (s.at != now) {
        s.at = now;
        s.count = 0;
        s.sum = 0;
        s.max = 0;
        s.samples.clear();
    }
    return s;
}

LatencyRecorder& LatencyRecorder::operator<<(int64_t latency_us) {
    // Counted before the lock is taken, so count() never needs mu_.
    total_ << 1;
    int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    Second& s = Current(now);
    ++s.count;
    s.sum += latency_us;
    s.max = std::max(s.max, latency_us);
    // The first 512 records of a second are all kept.
    if (s.samples.size() < kSamplesPerSecond) {
        s.samples.push_back(latency_us);
    } else {
        // Reservoir sampling keeps every record of the second equally likely to be kept.
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        // j is drawn from [0, count), so the n-th record replaces a sample with probability 512/n.
        uint64_t j = rng_ % static_cast<uint64_t>(s.count);
        if (j < kSamplesPerSecond) s.samples[j] = latency_us;
    }
    return *this;
}

template <typename Fn>
void LatencyRecorder::ForWindow(Fn fn) const {
    int64_t now = clock_();
    for (const Second& s : seconds_) {
        // at >= 0 skips buckets never written. With window 10 and now 1010, seconds 1001 to 1010
        // count and the bucket of 1000 no longer does.
        if (s.at >= 0 && s.at > now - window_ && s.at <= now) fn(s);
    }
}

int64_t LatencyRecorder::latency() const {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t count = 0, sum = 0;
    ForWindow([&](const Second& s) {
        count += s.count;
        sum += s.sum;
    });
    // Integer division truncates; an empty window gives 0 rather than dividing by zero.
    return count ? sum / count : 0;
}

int64_t LatencyRecorder::max_latency() const {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t m = 0;
    ForWindow([&](const Second& s) { m = std::max(m, s.max); });
    return m;
}

int64_t LatencyRecorder::window_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t count = 0;
    ForWindow([&](const Second& s) { count += s.count; });
    return count;
}

// Divides by the whole window even when fewer seconds have passed: 100 records in one second over
// window 10 give 10.
int64_t LatencyRecorder::qps() const { return window_count() / window_; }

int64_t LatencyRecorder::count() const { return total_.get_value(); }

int64_t LatencyRecorder::latency_percentile(double ratio) const {
    ratio = std::clamp(ratio, 0.0, 1.0);
    std::vector<int64_t> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ForWindow(
            [&](const Second& s) { all.insert(all.end(), s.samples.begin(), s.samples.end()); });
    }
    if (all.empty()) return 0;
    // Nearest rank over the kept samples: with 100 samples, ratio 0.99 gives ceil(99) = 99 and
    // index 98, the 99th smallest; ratio 0 gives index 0, the minimum.
    size_t idx = static_cast<size_t>(std::ceil(ratio * static_cast<double>(all.size())));
    idx = idx == 0 ? 0 : idx - 1;
    std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(idx), all.end());
    return all[idx];
}

int LatencyRecorder::expose(std::string_view prefix) {
    // Dropping earlier exposures first keeps a second expose() from leaving the old names
    // registered.
    hide();
    int rc = 0;
    auto add = [&](std::string_view name, std::function<int64_t()> fn) {
        auto v = std::make_unique<PassiveStatus<int64_t>>(std::move(fn));
        if (v->expose_as(prefix, name) != 0) rc = -1;
        // Kept even when its name was taken, so hide() and the destructor still own it.
        exposed_.push_back(std::move(v));
    };
    add("latency", [this] { return latency(); });
    add("max_latency", [this] { return max_latency(); });
    add("qps", [this] { return qps(); });
    add("count", [this] { return count(); });
    add("latency_50", [this] { return latency_percentile(0.5); });
    add("latency_90", [this] { return latency_percentile(0.9); });
    add("latency_99", [this] { return latency_percentile(0.99); });
    add("latency_999", [this] { return latency_percentile(0.999); });
    return rc;
}

// Destroying the PassiveStatus objects withdraws them from the registry through their own
// destructors.
void LatencyRecorder::hide() { exposed_.clear(); }

}  // namespace rpc::var
