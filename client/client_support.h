#pragma once

// ClientSupport: the client's outbox of support messages. Reporting code hands it events, which
// it keeps as support messages in arrival order; the heartbeat timers drain it with
// getNewMessages. Metrics handed to it are dropped. There is no bound and no thread: a drain
// takes whatever is pending at that moment.
//
// Threading: reportEvent from any thread, getNewMessages from the timer threads; one mutex
// guards the queue and is held only while the queue is touched (an event is wrapped before).

#include <cstdint>
#include <memory>
#include <vector>

#include "client/kestrun_service.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

enum class MetricLevel : int32_t { LOW = 0, MEDIUM = 1, HIGH = 2 };

class ClientSupport : public KestrunService {
  public:
    using MessageList = std::vector<kestrun::protocol::type::MessageletProtoPtr>;

    explicit ClientSupport(std::shared_ptr<LibclientMain> main);
    ~ClientSupport() override;

    // Wraps the event (never null) into a support message of kind 1 and queues it.
    void reportEvent(const kestrun::protocol::type::EventletProtoPtr& event);
    // Both forms drop the metric.
    void reportMetric(MetricLevel level, const kestrun::protocol::type::MetricletProtoPtr& metric);
    void reportMetric(MetricLevel level, int64_t value, const StringPtr& a, const StringPtr& b,
                      const StringPtr& c);
    // Moves every pending message, oldest first, to the end of `out` (never null).
    void getNewMessages(const std::shared_ptr<MessageList>& out);

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
