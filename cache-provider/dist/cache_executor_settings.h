#pragma once

// What tests change of the caching executors (SyncBlockletCacheExecutor, AtomicCacheExecutor);
// the defaults are the system's. Every wait goes through `sleep`, so a test can record the waits
// instead of sleeping them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CacheExecutorSettings {
    // Waits between the tries of getting a node list (11 tries, 10 waits).
    std::chrono::milliseconds nodeListPause{1000};
    // Between two progress queries of a running batch.
    std::chrono::milliseconds progressPause{500};
    // Between two progress reports on standard error.
    std::chrono::milliseconds reportPeriod{1000};
    // Between two batch requests of an atomic cache whose metadata sync has not finished.
    std::chrono::milliseconds metaSyncPause{2000};
    // Waits before a batch whose add or progress call failed is sent again; one more attempt
    // than waits. With the defaults a batch is given up after 5 attempts and 60 s of waits, plus
    // each attempt's RPC time-outs.
    std::vector<std::chrono::milliseconds> batchRetryWaits{
        std::chrono::seconds(2), std::chrono::seconds(8), std::chrono::seconds(18),
        std::chrono::seconds(32)};
    // Ranges in one add request at most.
    size_t maxRangesPerAdd = 100000;
    // Empty: this thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The clock that picks the first node of a scan; empty: the wall clock in milliseconds.
    std::function<int64_t()> nowMillis;
    // Where progress lines go; empty: standard error.
    std::function<void(const std::string&)> progressOut;
};
