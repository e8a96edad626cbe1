#pragma once

// VornelMetricsReporter: turns the exposed counters whose names match "vornelfsx_node*" into a
// compact JSON object of increments for the heartbeats, {"name":increment,...} in ascending name
// order, leaving out zero increments. Increments are measured against a baseline that moves only
// when a heartbeat completed (commit), so increments of a heartbeat that never completed are
// sent again, summed with newer ones, by the next report.
//
// Threading: several heartbeat timers share one reporter. Each report and each commit runs under
// the reporter's own mutex; the two maps handed out by the getters lock each step themselves.
// A timer that must not let another timer's report fall between its report and its commit (so
// that one increment is not sent twice) holds lockForHeartbeat() from report to commit.
// A disabled reporter does nothing: every report gives a null text.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/safe_hash_map.h"
#include "common/string_ptr.h"

class VornelMetricsReporter {
  public:
    using MetricsMap = SafeHashMap<std::string, int64_t>;
    using MetricsMapPtr = std::shared_ptr<MetricsMap>;

    // The wildcard pattern of the variables reported.
    static constexpr const char* kMetricsPattern = "vornelfsx_node*";

    explicit VornelMetricsReporter(bool enabled);

    // The increments since the baseline as JSON text; null when disabled or when listing the
    // variables failed. Remembers the values it read for the next commit.
    StringPtr reportJsonIncrementMetricsDuringHeartBeatCall();
    // Makes the values read by the last report the baseline. Always true.
    bool updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
    // Add the integer members of a JSON object text into the delta map (storage-service form) or
    // into the baseline and the delta map (namespace-service form). A text that is not one JSON
    // object whose members all hold signed 64-bit integers is ignored as a whole. Always true.
    bool handleReportMetricsWithSTSHeartBeatCall(const StringPtr& metrics);
    bool handleReportMetricsWithNSHeartBeatCall(const StringPtr& metrics);

    // Held by a heartbeat timer from its report to its commit; not taken by the reporter itself.
    std::unique_lock<std::mutex> lockForHeartbeat();

    // The live maps, not copies.
    MetricsMapPtr getLastReportedMetrics() const;
    MetricsMapPtr getLastReportedMetricsDelta() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
