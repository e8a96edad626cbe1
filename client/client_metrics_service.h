#pragma once

// ClientMetricsService: the client's periodic read report. Readers report completed reads by
// kind through the four add operations, readers and writers register their open streams, and a
// report thread wakes every period to write up to six info lines: the IO buffer quota's usage
// when it changed, the open stream counts every sixth period when they changed, and one line per
// read kind that had reads in the period. The read counters are reset at every report.
//
// Threading: the add and stream operations are atomic additions, callable from any thread with
// no lock. start and stop run on the owner's thread; stop joins the report thread and may be
// called any number of times. The destructor stops a report that is still running.
//
// The service keeps no reference to the client main object: an owner that hands out its buffer
// quota through `bufferManager` captures itself weakly, so the two never keep each other alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/metrics_service.h"

class MemoryBufferManager;

struct ClientMetricsServiceSettings {
    // Seconds between reports ("client.metrics.report.period.second"); below 1 disables them.
    int32_t reportPeriodSeconds = 20;
    // When non-zero, the timer waits this long instead of the period (tests).
    std::chrono::milliseconds tickInterval{0};
    // The IO buffer quota, looked up at every report; no memory line while it gives none.
    std::function<std::shared_ptr<MemoryBufferManager>()> bufferManager;
    // Wall-clock seconds since the epoch; the system clock when empty.
    std::function<int64_t()> wallSeconds;
};

class ClientMetricsService : public MetricsService {
  public:
    explicit ClientMetricsService(ClientMetricsServiceSettings settings);
    ~ClientMetricsService() override;

    void addLocalRead(int64_t bytes, int64_t timeUs) override;
    void addRemoteRead(int64_t bytes, int64_t timeUs) override;
    void addBackendRead(int64_t bytes, int64_t timeUs) override;
    void addSliceletRead(int64_t bytes, int64_t timeUs) override;

    virtual void start();
    virtual void stop();

    void addOutputStream();
    void removeOutputStream();
    void addInputStream();
    void removeInputStream();
    // Streams counted open now.
    int64_t openOutputStreams() const;
    int64_t openInputStreams() const;

    // The counters that are reported (those the add operations reach).
    MetricsService& reportedCounters();
    // Runs one report tick on the calling thread, as the report thread does (tests). Must not
    // overlap the report thread.
    void reportOnce();

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
