/*
 * Builds metric records from a value and texts, and wraps an encoded event or metric into a
 * support message whose kind tells which record it carries and whose content is the record's
 * encoded buffer.
 */
#include "client/support_records.h"

#include "common/generated/eventlet_proto.h"
#include "common/generated/messagelet_proto.h"
#include "common/generated/metriclet_proto.h"

using kestrun::protocol::type::MessageletProto;
using kestrun::protocol::type::MetricletProto;

kestrun::protocol::type::MetricletProtoPtr generateMetric(int64_t v, const StringPtr& a,
                                                          const StringPtr& b, const StringPtr& c,
                                                          const StringPtr& d) {
    auto metric = std::make_shared<MetricletProto>();
    metric->setAttrLong0(v);
    metric->setAttrText1(a);
    metric->setAttrText2(b);
    metric->setAttrText3(c);
    metric->setAttrText5(d);
    return metric;
}

kestrun::protocol::type::MetricletProtoPtr generateMetric(int64_t v, const StringPtr& a,
                                                          const StringPtr& b, const StringPtr& c,
                                                          const StringPtr& d, const StringPtr& e) {
    // The six-text form reuses the five-text one, so both set the same fields apart from text 4.
    auto metric = generateMetric(v, a, b, c, d);
    metric->setAttrText4(e);
    return metric;
}

namespace {
// Events and metrics are wrapped the same way; only the kind constant passed in tells them apart.
kestrun::protocol::type::MessageletProtoPtr wrap(int32_t kind, const StringPtr& content) {
    auto message = std::make_shared<MessageletProto>();
    message->setKind(kind);
    message->setPayloadData(content);
    return message;
}
}  // namespace

kestrun::protocol::type::MessageletProtoPtr event2Message(
    const kestrun::protocol::type::EventletProtoPtr& event) {
    return wrap(kSupportMessageEvent, event->encode());
}

kestrun::protocol::type::MessageletProtoPtr metric2Message(
    const kestrun::protocol::type::MetricletProtoPtr& metric) {
    return wrap(kSupportMessageMetric, metric->encode());
}
