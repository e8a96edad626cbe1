#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class KestrunOptions;

// The worker of KestrunTmpfileCleaner. The clock and the tick are seams for tests.
class KestrunTmpfileCleanerImpl {
  public:
    // Nanoseconds since the epoch.
    using Clock = std::function<int64_t()>;

    static constexpr const char* kPrefix = "qor-write-";
    static constexpr int kSleepsPerCycle = 10;
    static constexpr int kSleepMillis = 100;
    static constexpr int64_t kNanosPerHour = 3600000000000LL;

    explicit KestrunTmpfileCleanerImpl(std::shared_ptr<KestrunOptions> options);

    void workThread();
    // One pass over every configured directory, when the cleaner is enabled.
    void runPass();
    // One pass over one directory with the given minimum age in whole hours.
    void processDir(std::string dir, int minHours);

    std::thread thread;
    std::shared_ptr<KestrunOptions> options;
    std::atomic<bool> stopped{false};
    Clock clock;
    int tickMillis = kSleepMillis;
};
