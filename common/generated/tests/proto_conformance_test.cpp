// Round trip of every message table: distinct non-default values in every field survive encode
// and decode; absent fields read their defaults; a new wrapper writes every scalar and nothing
// else. The per-table cases are generated from the schema.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/generated/proto_conformance_includes.inc"

namespace kestrun::protocol::type {
namespace {

// Round-trips every generated message table through a case table generated from the schema. Each
// ConformanceCase names its schema group and table, holds a runCase instantiation bound to that
// table's fill and expect functions, and lists the vtable offsets of its scalar fields and of its
// other fields. runCase first fills a wrapper with values from scalarValue, textValue and textList
// and checks them before and after decoding. It then checks the defaults read from an empty table,
// and checks which fields a new wrapper writes. The cases run as one parameterised test per schema
// group, and a separate test pins the number of tables.
constexpr int kMaxDepth = 3;

// A value that differs from the default and from the other fields of the same table.
template <typename H>
H scalarValue(H def, int id, int salt) {
    // A bool can only differ from its default by being flipped.
    if constexpr (std::is_same_v<H, bool>) {
        return !def;
    } else {
        using W = std::conditional_t<std::is_enum_v<H>, std::underlying_type<H>,
                                     std::type_identity<H>>::type;
        // step runs from 1 to 90 and differs from field to field. For example, id 3 with salt 0
        // gives step 4, so a default of 0 becomes 4.
        const long long step = 1 + (id + salt) % 90;
        long long v = static_cast<long long>(def) + step;
        // Adding 2^40 puts the value beyond 32 bits, so a field read or written with only 4 bytes
        // would come back different.
        if constexpr (sizeof(W) == 8) v += 1LL << 40;
        if constexpr (sizeof(W) == 1 && std::is_signed_v<W>) {
            // A signed byte would overflow past 127, so the step goes downward instead. For
            // example, default 100 with step 40 gives 60.
            if (v > 127) v = static_cast<long long>(def) - step;
        }
        // Enums are cast through their underlying type, and other types through themselves.
        return static_cast<H>(static_cast<W>(v));
    }
}

// Texts carry a zero byte: readers must use the length.
std::shared_ptr<std::string> textValue(const char* tag, int salt) {
    // textValue("a", 3) gives "a\0#3", 4 bytes, which a reader stopping at the zero byte would cut
    // to "a".
    std::string s(tag);
    s.push_back('\0');
    s += '#' + std::to_string(salt);
    return std::make_shared<std::string>(std::move(s));
}

std::shared_ptr<std::vector<std::shared_ptr<std::string>>> textList(const char* tag, int salt) {
    auto list = std::make_shared<std::vector<std::shared_ptr<std::string>>>();
    list->push_back(textValue(tag, salt));
    // The empty middle entry checks that an empty string inside a list survives as empty and does
    // not become null.
    list->push_back(std::make_shared<std::string>());
    list->push_back(textValue(tag, salt + 1));
    return list;
}

void expectText(const std::shared_ptr<std::string>& got, const std::shared_ptr<std::string>& want,
                const char* tag) {
    // A failing ASSERT returns only from this helper; the calling case goes on.
    ASSERT_TRUE(got != nullptr) << tag;
    EXPECT_EQ(*got, *want) << tag;
}

void expectTextList(const std::shared_ptr<std::vector<std::shared_ptr<std::string>>>& got,
                    const std::shared_ptr<std::vector<std::shared_ptr<std::string>>>& want,
                    const char* tag) {
    ASSERT_TRUE(got != nullptr) << tag;
    ASSERT_EQ(got->size(), want->size()) << tag;
    for (size_t i = 0; i < got->size(); ++i) expectText((*got)[i], (*want)[i], tag);
}

struct ConformanceCase {
    const char* group;  // schema file
    const char* name;
    void (*run)(const struct ConformanceCase&);
    std::vector<std::pair<int, int>> scalarFields;  // vtable offset, size
    std::vector<int> otherFields;                   // vtable offsets
};

std::shared_ptr<std::string> emptyTableBuffer() {
    flatbuffers::FlatBufferBuilder builder;
    const auto start = builder.StartTable();
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
    return std::make_shared<std::string>(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                                         builder.GetSize());
}

template <typename P, void (*Fill)(P&, int, int), void (*Expect)(P&, int, int),
          void (*ExpectAbsent)(P&)>
void runCase(const ConformanceCase& c) {
    {
        SCOPED_TRACE("set, encode, decode");
        P p;
        // Salt 0 is used for both filling and expecting, so the two see the same values.
        Fill(p, 0, 0);
        const std::shared_ptr<std::string> buf = p.encode();
        // Checking the encoding wrapper before decoding shows that encode keeps the values
        // readable.
        Expect(p, 0, 0);
        auto decoded = P::fromData(buf);
        ASSERT_TRUE(decoded != nullptr);
        Expect(*decoded, 0, 0);
        // The same string object must come back, showing that an unchanged decoded wrapper is not
        // re-encoded.
        EXPECT_EQ(decoded->encode().get(), buf.get()) << "unchanged wrapper re-encoded";
    }
    {
        SCOPED_TRACE("absent fields");
        auto decoded = P::fromData(emptyTableBuffer());
        ASSERT_TRUE(decoded != nullptr);
        ExpectAbsent(*decoded);
    }
    {
        SCOPED_TRACE("new wrapper");
        P p;
        const auto& buf = p.encode();
        const auto* table = flatbuffers::GetRoot<flatbuffers::Table>(buf->data());
        // A new wrapper writes every scalar, even at its default, and leaves every string, list
        // and nested field absent.
        for (const auto& [vt, size] : c.scalarFields) {
            EXPECT_TRUE(table->CheckField(static_cast<flatbuffers::voffset_t>(vt)))
                << "scalar at " << vt << " not written";
        }
        for (int vt : c.otherFields) {
            EXPECT_FALSE(table->CheckField(static_cast<flatbuffers::voffset_t>(vt)))
                << "field at " << vt << " written";
        }
        // A new wrapper's encoding must decode to the same defaults as an empty table.
        auto decoded = P::fromData(buf);
        ASSERT_TRUE(decoded != nullptr);
        ExpectAbsent(*decoded);
    }
}

#include "common/generated/proto_conformance_cases.inc"

// One test per schema file keeps the number of test processes small.
class ProtoConformance : public ::testing::TestWithParam<std::string> {};

TEST_P(ProtoConformance, RoundTrip) {
    // Scans all cases and runs only those of this test's group.
    for (const auto& c : kConformanceCases) {
        if (GetParam() != c.group) continue;
        SCOPED_TRACE(c.name);
        c.run(c);
    }
}

// Collects the distinct groups in order of first appearance; each serves as both the parameter and
// the test name suffix.
std::vector<std::string> allGroups() {
    std::vector<std::string> out;
    for (const auto& c : kConformanceCases) {
        if (std::find(out.begin(), out.end(), c.group) == out.end()) out.push_back(c.group);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllTables, ProtoConformance, ::testing::ValuesIn(allGroups()),
                         [](const auto& info) { return info.param; });

// The count is fixed, so adding or removing a schema table must update it here too.
TEST(ProtoConformanceSchema, HasEveryTable) { EXPECT_EQ(std::size(kConformanceCases), 249u); }

}  // namespace
}  // namespace kestrun::protocol::type
