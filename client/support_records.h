#pragma once

// Support records: an event (Eventlet) or a metric (Metriclet) about this client, and the support
// message (Messagelet) that carries either one to the support outbox as a kind and the record's
// finished buffer.
//
// The functions keep nothing and take no lock. Wrapping a record encodes it when it has changes,
// so the caller must not use that record from another thread during the call; afterwards the
// record's buffer and the message's content are one shared byte string.

#include <cstdint>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

// Kinds of a support message.
inline constexpr int32_t kSupportMessageMetric = 0;
inline constexpr int32_t kSupportMessageEvent = 1;

// A new metric with value v and texts 1, 2, 3 and 5 set to a, b, c and d (text 4 absent). The
// texts are shared, not copied; a null text leaves its field absent.
kestrun::protocol::type::MetricletProtoPtr generateMetric(int64_t v, const StringPtr& a,
                                                          const StringPtr& b, const StringPtr& c,
                                                          const StringPtr& d);
// As above, with text 4 set to e.
kestrun::protocol::type::MetricletProtoPtr generateMetric(int64_t v, const StringPtr& a,
                                                          const StringPtr& b, const StringPtr& c,
                                                          const StringPtr& d, const StringPtr& e);

// A new, not yet encoded message of kind 1 (event) or 0 (metric) whose content is the record's
// own encoded buffer. The record must not be null.
kestrun::protocol::type::MessageletProtoPtr event2Message(
    const kestrun::protocol::type::EventletProtoPtr& event);
kestrun::protocol::type::MessageletProtoPtr metric2Message(
    const kestrun::protocol::type::MetricletProtoPtr& metric);
