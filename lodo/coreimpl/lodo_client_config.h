// Settings of a table-service client (ClientConfiguration), the retry strategy that decides on
// another attempt of a call (IRetryStrategy, KestrunRetryStrategy) and the timeline of one call
// (Profiling).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lodo/coreimpl/lodo_table_meta.h"

namespace torrimo::cellvane {

class IRetryStrategy {
  public:
    virtual ~IRetryStrategy() = default;
    // `retryCount` is the number of attempts finished, the one just finished included; a status
    // below 200 means no HTTP reply was obtained.
    virtual bool ShouldRetry(const std::string& action, const std::vector<Error>& errors,
                             int32_t httpStatus, int32_t retryCount) const = 0;
    // Pause before the next attempt, in milliseconds.
    virtual int64_t GetPauseDelay(const std::string& action, const std::vector<Error>& errors,
                                  int32_t httpStatus, int32_t retryCount) const = 0;
};

// Retries busy and throttled replies always, and for idempotent actions also transport
// failures, time-outs and 5xx replies; at most `maxRetryTimes` retries, with pauses doubling
// from `retryIntervalInMs` up to kMaxPauseInMs.
class KestrunRetryStrategy : public IRetryStrategy {
  public:
    static constexpr int64_t kMaxPauseInMs = 60000;

    KestrunRetryStrategy(int32_t maxRetryTimes, int32_t retryIntervalInMs)
        : mMaxRetryTimes(maxRetryTimes), mRetryIntervalInMs(retryIntervalInMs) {}

    bool ShouldRetry(const std::string& action, const std::vector<Error>& errors,
                     int32_t httpStatus, int32_t retryCount) const override;
    int64_t GetPauseDelay(const std::string& action, const std::vector<Error>& errors,
                          int32_t httpStatus, int32_t retryCount) const override;

    bool IsErrorRetriable(const Error& error, int32_t httpStatus, bool idempotent) const;
    static bool IsIdempotent(const std::string& action);
    static bool IsClientError(int32_t httpStatus) { return httpStatus < 200; }

  private:
    int32_t mMaxRetryTimes;
    int32_t mRetryIntervalInMs;
};

struct ClientConfiguration {
    int32_t MaxConnections = 5000;
    int32_t ConnectTimeoutInMS = 2000;
    int32_t RequestTimeoutInMS = 10000;
    int32_t ClientTracerThresholdInMS = 100;
    bool EnableCheckResponseMD5 = true;
    bool EnableKeepAlive = true;
    int32_t RetryMaxTimes = 3;
    int32_t RetryIntervalInMS = 500;
    std::shared_ptr<IRetryStrategy> RetryStrategy;
    // Sleeps of the retry pauses and of the wait for a connection; null sleeps the thread.
    std::function<void(int64_t milliseconds)> Sleep;
    // Told the action and status of every attempt (a status below 200: no reply arrived).
    std::function<void(const std::string& action, int32_t httpStatus)> AttemptObserver;
};

struct TimeRecord {
    std::string state;
    int64_t timestampUs = 0;
};

class Profiling {
  public:
    Profiling() { KeepTimeWithState("START"); }
    void KeepTimeWithState(const std::string& state);
    int64_t GetTotalTime() const;
    std::string GetProfilingInfo() const;
    const std::vector<TimeRecord>& GetRecords() const { return mRecords; }

  private:
    std::vector<TimeRecord> mRecords;
};

}  // namespace torrimo::cellvane
