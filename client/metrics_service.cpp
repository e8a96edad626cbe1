/*
 * Forwards each kind of completed read to one shared helper that adds the read's bytes, its time
 * and one operation to that kind's three counters.
 */
#include "client/metrics_service.h"

namespace {
// The three increments are separate atomic steps taken in this order.
void addRead(MutableCounter& bytesCounter, MutableCounter& timeCounter, MutableCounter& ops,
             int64_t bytes, int64_t timeUs) {
    bytesCounter.incr(bytes);
    timeCounter.incr(timeUs);
    ops.incr();
}
}  // namespace

void MetricsService::addLocalRead(int64_t bytes, int64_t timeUs) {
    addRead(localReadBytes_, localReadTime_, localReadOps_, bytes, timeUs);
}

void MetricsService::addRemoteRead(int64_t bytes, int64_t timeUs) {
    addRead(remoteReadBytes_, remoteReadTime_, remoteReadOps_, bytes, timeUs);
}

void MetricsService::addBackendRead(int64_t bytes, int64_t timeUs) {
    addRead(backendReadBytes_, backendReadTime_, backendReadOps_, bytes, timeUs);
}

void MetricsService::addSliceletRead(int64_t bytes, int64_t timeUs) {
    addRead(sliceletReadBytes_, sliceletReadTime_, sliceletReadOps_, bytes, timeUs);
}
