// ClientSupport: events queue as support messages in order and drain once; metrics are dropped.
#include "client/client_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/generated/eventlet_proto.h"
#include "common/generated/messagelet_proto.h"

using kestrun::protocol::type::EventletProto;
using kestrun::protocol::type::EventletProtoPtr;
using kestrun::protocol::type::MessageletProto;

namespace {

// The long attribute carries the number, so valueOf can recover order after the event passes
// through a message payload.
EventletProtoPtr event(int64_t value) {
    auto e = std::make_shared<EventletProto>();
    e->setAttrLong0(value);
    e->setAttrText1(std::make_shared<std::string>("event-" + std::to_string(value)));
    return e;
}

// Decodes the message payload as an EventletProto and reads the long attribute back.
int64_t valueOf(const kestrun::protocol::type::MessageletProtoPtr& message) {
    return EventletProto::fromData(message->getPayloadData())->getAttrLong0();
}

TEST(ClientSupportTest, EventsDrainInOrderOnce) {
    ClientSupport support(nullptr);
    support.start();
    auto out = std::make_shared<ClientSupport::MessageList>();
    support.getNewMessages(out);
    EXPECT_TRUE(out->empty());

    // getNewMessages appends to the list it is given, so an entry already there must stay first
    // and the three events follow it.
    auto earlier = std::make_shared<MessageletProto>();
    out->push_back(earlier);
    std::vector<EventletProtoPtr> events = {event(1), event(2), event(3)};
    for (const auto& e : events) support.reportEvent(e);
    support.getNewMessages(out);
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ((*out)[0], earlier);
    for (size_t i = 0; i < 3; ++i) {
        const auto& message = (*out)[i + 1];
        // Kind 1 marks a message built from a reported event.
        EXPECT_EQ(message->getKind(), 1);
        // The content is the reported event's own buffer.
        EXPECT_EQ(message->getPayloadData().get(), events[i]->encode().get());
        EXPECT_EQ(valueOf(message), static_cast<int64_t>(i + 1));
    }
    // A second drain adds nothing: each message is handed out once.
    support.getNewMessages(out);
    EXPECT_EQ(out->size(), 4u);
    support.stop();
}

// Both reportMetric overloads are accepted, even with null arguments and without start, and leave
// nothing to drain.
TEST(ClientSupportTest, MetricsAreDropped) {
    ClientSupport support(nullptr);
    support.reportMetric(MetricLevel::HIGH, nullptr);
    support.reportMetric(MetricLevel::LOW, 5, nullptr, nullptr, nullptr);
    auto out = std::make_shared<ClientSupport::MessageList>();
    support.getNewMessages(out);
    EXPECT_TRUE(out->empty());
}

TEST(ClientSupportTest, ConcurrentReportersKeepTheirOwnOrder) {
    ClientSupport support(nullptr);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    auto drained = std::make_shared<ClientSupport::MessageList>();
    std::atomic<bool> done{false};
    // Draining runs alongside the reporters, so messages leave the queue while others are still
    // being added.
    std::thread drainer([&] {
        while (!done) support.getNewMessages(drained);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&support, t] {
            // Each value is t * 100000 + i with i below 500, so v / 100000 gives the thread and v
            // % 100000 its index; thread 2's eighth event is 200007.
            for (int i = 0; i < kPerThread; ++i) support.reportEvent(event(t * 100000 + i));
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    drainer.join();
    // A last drain after the drainer stops picks up whatever was queued after its final pass.
    support.getNewMessages(drained);
    ASSERT_EQ(drained->size(), static_cast<size_t>(kThreads * kPerThread));
    std::map<int64_t, int64_t> next;
    for (const auto& message : *drained) {
        const int64_t v = valueOf(message);
        // next holds the index each thread must show next; for 200007 to pass, thread 2's previous
        // six events must already have appeared in order.
        EXPECT_EQ(v % 100000, next[v / 100000]++) << v;
    }
}

TEST(ClientSupportTest, DestroyingWithPendingMessagesReleasesThem) {
    std::weak_ptr<std::string> content;
    {
        ClientSupport support(nullptr);
        auto e = event(1);
        support.reportEvent(e);
        // encode returns the buffer the message shares, as the pointer check in the first test
        // shows, so this weak pointer follows the message's payload.
        content = e->encode();
        e.reset();
        EXPECT_FALSE(content.expired());  // held by the pending message
    }
    // Destroying the service with an undrained message must free that payload.
    EXPECT_TRUE(content.expired());
}

}  // namespace
