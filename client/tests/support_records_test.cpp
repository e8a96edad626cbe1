// Support records: metrics made from values and texts, and events and metrics wrapped into
// support messages that share the record's buffer.
#include "client/support_records.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/generated/eventlet_proto.h"
#include "common/generated/messagelet_proto.h"
#include "common/generated/metriclet_proto.h"

using kestrun::protocol::type::EventletProto;
using kestrun::protocol::type::MessageletProto;
using kestrun::protocol::type::MetricletProto;

namespace {

std::string textOrNull(const StringPtr& s) { return s ? "[" + *s + "]" : "<null>"; }

// True when the encoded root table holds the field at this vtable offset.
bool hasField(const StringPtr& buf, flatbuffers::voffset_t vt) {
    auto* table = flatbuffers::GetRoot<flatbuffers::Table>(buf->data());
    return table->GetOptionalFieldOffset(vt) != 0;
}

TEST(SupportRecordsTest, GenerateMetricPlacesTheTexts) {
    struct Case {
        const char* name;
        kestrun::protocol::type::MetricletProtoPtr metric;
        std::vector<std::string> texts;  // text1..text5
    };
    const std::vector<Case> cases = {
        {"four texts",
         generateMetric(7, S("a"), S("b"), S("c"), S("d")),
         {"[a]", "[b]", "[c]", "<null>", "[d]"}},
        {"five texts",
         generateMetric(7, S("a"), S("b"), S("c"), S("d"), S("e")),
         {"[a]", "[b]", "[c]", "[e]", "[d]"}},
        {"null and empty",
         generateMetric(7, nullptr, S(""), nullptr, S(""), nullptr),
         {"<null>", "[]", "<null>", "<null>", "[]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = metric2Message(c.metric);
        EXPECT_EQ(message->getKind(), 0);
        auto decoded = MetricletProto::fromData(message->getPayloadData());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->getAttrLong0(), 7);
        EXPECT_EQ(textOrNull(decoded->getAttrText1()), c.texts[0]);
        EXPECT_EQ(textOrNull(decoded->getAttrText2()), c.texts[1]);
        EXPECT_EQ(textOrNull(decoded->getAttrText3()), c.texts[2]);
        EXPECT_EQ(textOrNull(decoded->getAttrText4()), c.texts[3]);
        EXPECT_EQ(textOrNull(decoded->getAttrText5()), c.texts[4]);
        // A null text is absent on the wire, an empty one present.
        EXPECT_EQ(hasField(message->getPayloadData(), 12), c.texts[3] != "<null>");
    }
}

TEST(SupportRecordsTest, MetricTextsAreSharedAndValueZeroIsWritten) {
    auto a = S("before");
    auto metric = generateMetric(0, a, nullptr, nullptr, nullptr);
    EXPECT_EQ(metric->getAttrText1().get(), a.get());
    *a = "after";  // the record holds the caller's string, not a copy
    auto message = metric2Message(metric);
    const StringPtr content = message->getPayloadData();
    EXPECT_TRUE(hasField(content, 4));
    EXPECT_EQ(*MetricletProto::fromData(content)->getAttrText1(), "after");
    // The record's buffer and the message's content are one byte string.
    EXPECT_EQ(metric->encode().get(), content.get());
    // The message decodes as a Messagelet of kind 0 carrying those bytes.
    auto decoded = MessageletProto::fromData(message->encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->getKind(), 0);
    EXPECT_EQ(*decoded->getPayloadData(), *content);
}

TEST(SupportRecordsTest, EventMessagesShareTheEventBuffer) {
    auto made = std::make_shared<EventletProto>();
    made->setAttrLong0(-5);
    made->setAttrText2(S("disk full"));
    const StringPtr received = made->encode();

    auto event = EventletProto::fromData(received);
    ASSERT_TRUE(event);
    auto first = event2Message(event);
    auto second = event2Message(event);
    EXPECT_EQ(first->getKind(), 1);
    // An unchanged decoded event is not re-encoded: its own buffer is the content, twice.
    EXPECT_EQ(first->getPayloadData().get(), received.get());
    EXPECT_EQ(second->getPayloadData().get(), received.get());

    // A changed event is encoded anew; earlier messages keep the old bytes.
    event->setAttrText1(S("new"));
    auto third = event2Message(event);
    EXPECT_NE(third->getPayloadData().get(), received.get());
    auto decoded = EventletProto::fromData(third->getPayloadData());
    EXPECT_EQ(decoded->getAttrLong0(), -5);
    EXPECT_EQ(*decoded->getAttrText1(), "new");
    EXPECT_EQ(*decoded->getAttrText2(), "disk full");
    EXPECT_EQ(first->getPayloadData().get(), received.get());
}

}  // namespace
