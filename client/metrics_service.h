#pragma once

// MetricsService: counts completed reads by where their data came from (local replica, remote
// replica, storage backend, slicelet), summing bytes, time in microseconds and operations per
// kind in twelve named counters. Reporting a read is three atomic additions: no lock, no
// allocation. The three additions of one read are separate steps, so a reader of the counters
// may see a read's bytes in one period and its operation in the next.

#include <cstdint>

#include "client/mutable_counter.h"

class MetricsService {
  public:
    MetricsService() = default;
    MetricsService(const MetricsService&) = delete;
    MetricsService& operator=(const MetricsService&) = delete;
    virtual ~MetricsService() = default;

    // Each adds bytes, then timeUs, then one operation to its kind's counters.
    virtual void addLocalRead(int64_t bytes, int64_t timeUs);
    virtual void addRemoteRead(int64_t bytes, int64_t timeUs);
    virtual void addBackendRead(int64_t bytes, int64_t timeUs);
    virtual void addSliceletRead(int64_t bytes, int64_t timeUs);

    MutableCounter& localReadBytes() { return localReadBytes_; }
    MutableCounter& localReadTime() { return localReadTime_; }
    MutableCounter& localReadOps() { return localReadOps_; }
    MutableCounter& remoteReadBytes() { return remoteReadBytes_; }
    MutableCounter& remoteReadTime() { return remoteReadTime_; }
    MutableCounter& remoteReadOps() { return remoteReadOps_; }
    MutableCounter& backendReadBytes() { return backendReadBytes_; }
    MutableCounter& backendReadTime() { return backendReadTime_; }
    MutableCounter& backendReadOps() { return backendReadOps_; }
    MutableCounter& sliceletReadBytes() { return sliceletReadBytes_; }
    MutableCounter& sliceletReadTime() { return sliceletReadTime_; }
    MutableCounter& sliceletReadOps() { return sliceletReadOps_; }

  protected:
    MutableCounter localReadBytes_{"localReadBytes"};
    MutableCounter localReadTime_{"localReadTime"};
    MutableCounter localReadOps_{"localReadOps"};
    MutableCounter remoteReadBytes_{"remoteReadBytes"};
    MutableCounter remoteReadTime_{"remoteReadTime"};
    MutableCounter remoteReadOps_{"remoteReadOps"};
    MutableCounter backendReadBytes_{"backendReadBytes"};
    MutableCounter backendReadTime_{"backendReadTime"};
    MutableCounter backendReadOps_{"backendReadOps"};
    MutableCounter sliceletReadBytes_{"sliceletReadBytes"};
    MutableCounter sliceletReadTime_{"sliceletReadTime"};
    MutableCounter sliceletReadOps_{"sliceletReadOps"};
};
