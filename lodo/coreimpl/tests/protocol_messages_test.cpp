// The two protocol schemas on the wire, and the checked serialisation and parsing of bodies.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "lodo/coreimpl/lodo_protocol_builder.h"
#include "lodo_test_util.h"

namespace torrimo::cellvane {
namespace {

using test::ClientError;
using test::Hex;
using test::Unhex;

// Wraps SerializeMessage with the text "failed". A message with unset required fields still throws
// "Required fields are missing.", as the required-field test shows.
std::string Serialize(const google::protobuf::Message& message) {
    std::string out;
    LODOProtocolBuilder::SerializeMessage(message, &out, "failed");
    return out;
}

// Writes protobuf's base-128 varint, seven bits per byte from the lowest bits up, setting the high
// bit while more bytes follow. For example, 300 gives AC 02. Because the loop is a do-while, 0
// still gives the single byte 00.
std::string Varint(uint64_t v) {
    std::string out;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<char>(v ? (b | 0x80) : b));
    } while (v);
    return out;
}

TEST(ProtocolMessagesTest, SchemasDeclareEveryMessageAndEnum) {
    const auto* file = pb::Error::descriptor()->file();
    EXPECT_EQ(file->package(), "com.torrimo.cellvane.protocol");
    // The message and enum counts are pinned, so adding a message to or removing one from the
    // schema fails here.
    EXPECT_EQ(file->message_type_count(), 68);
    EXPECT_EQ(file->enum_type_count(), 16);
    // SplitLocation is the only nested type, and it belongs to the split reply.
    const auto* split = pb::ComputeSplitPointsBySizeResponse::descriptor();
    ASSERT_EQ(split->nested_type_count(), 1);
    EXPECT_EQ(split->nested_type(0)->full_name(),
              "com.torrimo.cellvane.protocol.ComputeSplitPointsBySizeResponse.SplitLocation");
    EXPECT_NE(file->FindMessageTypeByName("LoadTableRequest"), nullptr);
    EXPECT_NE(file->FindEnumTypeByName("DataBlockType"), nullptr);
    EXPECT_NE(file->FindEnumTypeByName("CompressType"), nullptr);

    // The filter schema sits in its own file, and neither file imports the other. Conditions reach
    // the main messages as serialized bytes, as the builder tests compare them.
    const auto* filter = pb::Filter::descriptor()->file();
    EXPECT_EQ(filter->package(), "com.torrimo.cellvane.protocol");
    EXPECT_EQ(filter->message_type_count(), 4);
    EXPECT_EQ(filter->enum_type_count(), 3);
    EXPECT_EQ(filter->dependency_count(), 0);
    EXPECT_EQ(file->dependency_count(), 0);

    // The three explicit defaults, and enum defaults that are not 0.
    EXPECT_TRUE(pb::GetRowRequest().cache_blocks());
    EXPECT_TRUE(pb::TableInBatchGetRowRequest().cache_blocks());
    EXPECT_TRUE(pb::GetRangeRequest().cache_blocks());
    // These enum fields default to a value other than 0.
    EXPECT_EQ(pb::RowInBatchWriteRowRequest().type(), pb::PUT);
    EXPECT_EQ(pb::PrimaryKeySchema().option(), pb::AUTO_INCREMENT);
    // DefinedColumnType has no 5 or 6, the same numbers the builder test expects the conversion to
    // refuse.
    EXPECT_FALSE(pb::DefinedColumnType_IsValid(5));
    EXPECT_FALSE(pb::DefinedColumnType_IsValid(6));
    EXPECT_TRUE(pb::DefinedColumnType_IsValid(7));
}

TEST(ProtocolMessagesTest, BytesOnTheWire) {
    // The lock table's CreateTable: throughput 0/0 and time to live -1 as a ten-byte varint.
    TableMeta meta("locks");
    meta.AddPrimaryKeySchema("PK_FILE_IDENTIFIER", PKT_BINARY);
    auto create =
        std::make_shared<CreateTableRequest>(meta, ReservedThroughput(0, 0), TableOptions(-1, 100));
    LODOProtocolBuilder::MessagePtr message;
    LODOProtocolBuilder::BuildProtobufRequest(create, &message);
    std::string bytes = Hex(Serialize(*message));
    EXPECT_NE(bytes.find("12060A0408001000"), std::string::npos);
    // -1 takes ten bytes as a varint because negative int64 values are sign-extended to 64 bits.
    EXPECT_EQ(bytes.substr(bytes.size() - 30), "1A0D08FFFFFFFFFFFFFFFFFF011064");

    // Field 18 of a range read takes the two-byte tag 92 01, written last.
    RangeRowQueryCriteria criteria("t");
    criteria.SetDirection(RangeRowQueryCriteria::FORWARD);
    PrimaryKey start, end;
    start.AddPrimaryKeyColumn("pk", InfMin());
    end.AddPrimaryKeyColumn("pk", InfMax());
    criteria.SetInclusiveStartPrimaryKey(start);
    criteria.SetExclusiveEndPrimaryKey(end);
    ScanOperation scan;
    scan.SetAggFunction(AggFunction(COUNT_ROW_FUNC));
    criteria.SetScanOperation(scan);
    auto range = std::make_shared<GetRangeRequest>(criteria);
    range->mTransactionId = "tx";
    LODOProtocolBuilder::BuildProtobufRequest(range, &message);
    bytes = Hex(Serialize(*message));
    // Fields go out in field-number order, which is why the transaction id and then field 18 end
    // the range read.
    EXPECT_EQ(bytes.substr(bytes.size() - 22), "720274789201040A020801");

    // sint64 `repeat` is zig-zag encoded.
    for (auto [repeat, hex] : {std::pair<int64_t, const char*>{1, "0A01781002"},
                               {-1, "0A01781001"},
                               {2, "0A01781004"}}) {
        // Zig-zag encoding maps n to 2n for n of 0 or more and to -2n-1 for negative n. That turns
        // 1 into 2, -1 into 1 and 2 into 4, each fitting in one byte.
        pb::ComputeSplitPointsBySizeResponse::SplitLocation location;
        location.set_location("x");
        location.set_repeat(repeat);
        EXPECT_EQ(Hex(Serialize(location)), hex) << repeat;
    }

    // Column a equals 1, the condition defaults: the 24-byte Filter.
    SingleColumnCondition equal("a", SingleColumnCondition::EQUAL, ColumnValue(1));
    // These are the same bytes the builder test finds in a delete's column_condition for this
    // condition.
    EXPECT_EQ(Hex(LODOProtocolBuilder::ToFilter(&equal)),
              "0801121408011201611A0900010000000000000020002801");

    // An empty message serializes to nothing.
    EXPECT_EQ(Serialize(pb::ListTableRequest()), "");

    // enable_local_txn goes after every partition and index, as field 8.
    create->SetPartitionRanges({PartitionRange(PrimaryKeyValue(1), PrimaryKeyValue(2))});
    create->AddIndex(IndexMeta("i"));
    create->SetLocalTxnEnabled(true);
    LODOProtocolBuilder::BuildProtobufRequest(create, &message);
    bytes = Hex(Serialize(*message));
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "4001");

    // The lock store's read: fields 1 and 2, then max_versions 1 as 28 01.
    PrimaryKey key;
    key.AddPrimaryKeyColumn("PK_FILE_IDENTIFIER", Blob("k"));
    SingleRowQueryCriteria get("locks", key);
    get.SetMaxVersions(1);
    LODOProtocolBuilder::BuildProtobufRequest(std::make_shared<GetRowRequest>(get), &message);
    bytes = Hex(Serialize(*message));
    // The request starts with the name "locks" as field 1, two header bytes and then five name
    // bytes. Field 2's tag therefore starts at byte 7, which is hex offset 14.
    EXPECT_EQ(bytes.substr(0, 4), "0A05");
    EXPECT_EQ(bytes.substr(14, 2), "12");
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "2801");

    // An atomic batch ends with is_atomic true.
    auto batch = std::make_shared<BatchWriteRowRequest>();
    batch->AddRowDeleteChange(RowDeleteChange("locks", key));
    batch->SetIsAtomic(true);
    LODOProtocolBuilder::BuildProtobufRequest(batch, &message);
    bytes = Hex(Serialize(*message));
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "1801");
}

TEST(ProtocolMessagesTest, RequiredFieldsAreCheckedBothWays) {
    pb::PutRowRequest put;
    put.set_table_name("t");
    put.set_row("r");
    // Without its condition the put is refused. Adding row_existence satisfies the check, but an
    // empty return_content fails again, so required fields are checked inside sub-messages too.
    EXPECT_EQ(ClientError([&] { Serialize(put); }), "Required fields are missing.");
    put.mutable_condition()->set_row_existence(pb::IGNORE);
    EXPECT_NO_THROW(Serialize(put));
    put.mutable_return_content();
    EXPECT_EQ(ClientError([&] { Serialize(put); }), "Required fields are missing.");

    // Each case gives a body, the message to parse it into, and whether ParseMessage should
    // succeed.
    struct Case {
        const char* what;
        google::protobuf::Message* message;
        std::string body;
        bool parses;
    };
    pb::CreateTableResponse createTable;
    pb::Error error;
    pb::GetRowResponse getRow;
    pb::DescribeTableResponse describe;
    pb::IndexMeta index;
    pb::CommitTransactionResponse commit;
    // Required fields are checked on parsing as well. An Error needs a code, and a GetRow reply
    // needs a row even if it is empty. Malformed wire data, such as a truncated varint or a length
    // running past the end, also fails.
    const Case cases[] = {
        {"empty body, no required field", &createTable, "", true},
        {"empty body as Error", &error, "", false},
        {"Error with only a message", &error, Unhex("120178"), false},
        {"Error with a code", &error, Unhex("0A0178"), true},
        {"GetRow without row", &getRow, Unhex("0A020A00"), false},
        {"GetRow with empty row", &getRow, Unhex("0A020A001200"), true},
        {"DescribeTable status 9", &describe,
         Unhex("0A030A01741202"
               "0A00"
               "1A00"
               "2009"),
         false},
        {"IndexMeta without index_type", &index,
         Unhex("0A0178"
               "2000"),
         false},
        {"IndexMeta with empty lists", &index,
         Unhex("0A0178"
               "2000"
               "2800"),
         true},
        {"commit with a field", &commit, Unhex("0801"), true},
        {"truncated varint", &commit, Unhex("08"), false},
        {"length past the end", &createTable, Unhex("0A05"), false},
    };
    for (const auto& c : cases) {
        // Each failure is labelled with the case's description.
        EXPECT_EQ(LODOProtocolBuilder::ParseMessage(c.body, c.message), c.parses) << c.what;
    }
}

TEST(ProtocolMessagesTest, UnknownFieldsAndEnumValuesAreKept) {
    // An enum number outside the enum stays absent and is written back as an unknown field.
    pb::PrimaryKeySchema schema;
    // Parsing succeeds here. The out-of-range option number leaves option absent, yet it is kept
    // and written back, so the input bytes come out unchanged.
    ASSERT_TRUE(LODOProtocolBuilder::ParseMessage(Unhex("0A0178"
                                                        "1001"
                                                        "1802"),
                                                  &schema));
    EXPECT_FALSE(schema.has_option());
    EXPECT_EQ(Hex(schema.SerializeAsString()), "0A017810011802");
    pb::Condition condition;
    // For Condition, the out-of-range value leaves its row_existence absent and the parse fails.
    // SerializePartialAsString writes without the required-field check and reproduces the input.
    EXPECT_FALSE(LODOProtocolBuilder::ParseMessage(Unhex("0803"), &condition));
    EXPECT_FALSE(condition.has_row_existence());
    EXPECT_EQ(Hex(condition.SerializePartialAsString()), "0803");

    // Unknown field 15 survives a parse and a re-serialisation, after the known fields.
    pb::CapacityUnit unit;
    // Field 15 comes first in the input but is written after the known fields.
    ASSERT_TRUE(LODOProtocolBuilder::ParseMessage(Unhex("7807"
                                                        "0801"
                                                        "1002"),
                                                  &unit));
    EXPECT_EQ(Hex(unit.SerializeAsString()), "080110027807");

    pb::Filter filter;
    // A Filter body with an out-of-range type is refused, like the Condition body above.
    EXPECT_FALSE(LODOProtocolBuilder::ParseMessage(Unhex("0804"
                                                         "1200"),
                                                   &filter));
}

TEST(ProtocolMessagesTest, BodiesUpTo64MiBParse) {
    // Builds a body of exactly total bytes: a tag byte, a varint length, then filler. For
    // 67108864, Varint(total) takes 4 bytes, so the payload is 67108859, whose varint also takes 4
    // bytes, making the header 5 bytes.
    auto body = [](size_t total) {
        // Field 1 as length-delimited: kept as an unknown field of CreateTableResponse.
        size_t payload = total - 1 - Varint(total).size();
        std::string out = "\x0A" + Varint(payload);
        EXPECT_EQ(out.size(), total - payload);
        out.append(payload, 'x');
        return out;
    };
    std::shared_ptr<CreateTableResult> result;
    LODOProtocolBuilder::MessagePtr message;
    // A body of exactly 64 MiB parses, and one byte more is refused.
    EXPECT_NO_THROW(LODOProtocolBuilder::ParseProtobufResponse(body(67108864), &result, &message));
    EXPECT_EQ(ClientError([&] {
                  LODOProtocolBuilder::ParseProtobufResponse(body(67108865), &result, &message);
              }),
              "Invalid response body.");
}

TEST(ProtocolMessagesTest, ErrorBodies) {
    LODOProtocolBuilder::MessagePtr message;
    Error error;
    // The body holds only a code, so the message comes back empty.
    LODOProtocolBuilder::ParseErrorResponse(Unhex("0A0E4C4F444F53657276657242757379"), &error,
                                            &message);
    EXPECT_EQ(error.GetCode(), "LODOServerBusy");
    EXPECT_EQ(error.GetMessage(), "");
    // An empty body has no code and is refused, and the earlier error object keeps its values.
    EXPECT_EQ(ClientError([&] { LODOProtocolBuilder::ParseErrorResponse("", &error, &message); }),
              "Invalid response body.");
    EXPECT_EQ(error.GetCode(), "LODOServerBusy");  // untouched by the failed parse

    std::shared_ptr<DescribeTableResult> describe;
    EXPECT_EQ(
        ClientError([&] { LODOProtocolBuilder::ParseProtobufResponse("", &describe, &message); }),
        "Invalid response body.");
    // The describe result stays null when its body is refused.
    EXPECT_FALSE(describe);
}

}  // namespace
}  // namespace torrimo::cellvane
