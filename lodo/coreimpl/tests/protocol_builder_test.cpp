// LODOProtocolBuilder: conversions, conditions, request building with its refusals, and
// results read from replies (splits and locations included).
#include <gtest/gtest.h>

#include <functional>

#include "lodo/coreimpl/lodo_protocol_builder.h"
#include "lodo/coreimpl/plain_buffer_builder.h"
#include "lodo_test_util.h"

namespace torrimo::cellvane {
namespace {

using test::ClientError;
using test::Hex;
using test::Vector;
using MessagePtr = LODOProtocolBuilder::MessagePtr;

// Builds a one-column primary key under the name "pk". The value may be an integer or one of the
// sentinels InfMin, InfMax or AutoIncrement, which lets each request case below fail or pass on
// the key alone.
PrimaryKey Key(const PrimaryKeyValue& value) {
    PrimaryKey key;
    key.AddPrimaryKeyColumn("pk", value);
    return key;
}

// Downcasts the message that a build call stored in the handle to its concrete protobuf type.
// Because dynamic_cast on a reference throws std::bad_cast, a build that produced a different
// message type fails the test instead of being read as the wrong type. The handle must be
// non-empty, since it is dereferenced.
template <typename Message>
Message& As(const MessagePtr& handle) {
    return dynamic_cast<Message&>(*handle);
}

// Each conversion from an SDK enum to a wire enum rejects numbers outside its enum with a
// LODOClientException that names the number. The messages differ in punctuation: some have a colon
// before the number and some do not, so each is matched exactly.
TEST(ProtocolBuilderTest, EnumerationConversionsRefuseUnknownNumbers) {
    using B = LODOProtocolBuilder;
    // std::function erases each lambda's own type so that all the throwing calls fit in one array
    // beside their expected messages.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { B::ToPrimaryKeyType(PrimaryKeyType(-1)); }, "Unsupported primary key type: -1"},
        {[] { B::ToPrimaryKeyType(PrimaryKeyType(4)); }, "Unsupported primary key type: 4"},
        {[] { B::ToPrimaryKeyOption(PrimaryKeyOption(2)); }, "Unsupported primary key option: 2"},
        {[] { B::ToDefinedColumnType(DefinedColumnType(5)); }, "Unsupported defined column type 5"},
        {[] { B::ToDefinedColumnType(DefinedColumnType(6)); }, "Unsupported defined column type 6"},
        {[] { B::ToIndexType(IndexType(2)); }, "Unsupported index type 2"},
        {[] { B::ToIndexUpdateMode(IndexUpdateMode(-3)); }, "Unsupported index update mode -3"},
        {[] { B::ToDirection(RangeRowQueryCriteria::Direction(2)); }, "Unsupported direction: 2"},
        {[] { B::ToComparatorType(SingleColumnCondition::CompareOperator(7)); },
         "Unsupported compare operator: 7"},
        {[] { B::ToLogicalOperator(CompositeColumnCondition::LogicOperator(0)); },
         "Unsupported logic operator: 0"},
        {[] { B::ToFilterType(ColumnConditionType(3)); }, "Unsupported filter type: 3"},
        {[] { B::ToRowExistence(RowExistenceExpectation(3)); },
         "Unsupported RowExistenceExpectation type: 3"},
        {[] { B::ToReturnType(ReturnType(-1)); }, "Unsupported ReturnContent: -1"},
        {[] { B::ToBuildInAggFunctionType(AggFunctionType(6)); },
         "Unsupported agg function type: 6"},
        {[] { B::ToBuildInGroupByFunctionType(GroupByFunctionType(0)); },
         "Unsupported group by function type: 0"},
        {[] { B::ToBloomFilterType(BloomFilterType(4)); }, "Unsupported bloom filter type: 4"},
    };
    // ClientError returns "<no exception>" when the call returns normally, so a conversion that
    // accepted a bad number shows up as a readable mismatch.
    for (const auto& [fn, message] : cases) {
        EXPECT_EQ(ClientError(fn), message);
    }
    // The same function name converts in both directions, SDK to wire and wire to SDK, as the
    // DCT_BLOB round trip shows.
    EXPECT_EQ(B::ToDefinedColumnType(DCT_BLOB), pb::DCT_BLOB);
    EXPECT_EQ(B::ToDefinedColumnType(pb::DCT_BLOB), DCT_BLOB);
    EXPECT_EQ(B::ToRowExistence(EXPECT_NOT_EXIST), pb::EXPECT_NOT_EXIST);
}

TEST(ProtocolBuilderTest, RecordConversions) {
    pb::TimeRange single;
    // A range one unit wide (100 to 101) goes out as specific_time alone, while 100 to 102 goes
    // out as a start time and an end time.
    LODOProtocolBuilder::ToTimeRange(TimeRange(100, 101), &single);
    EXPECT_TRUE(single.has_specific_time() && !single.has_start_time() && !single.has_end_time());
    pb::TimeRange range;
    LODOProtocolBuilder::ToTimeRange(TimeRange(100, 102), &range);
    EXPECT_EQ(range.start_time(), 100);
    EXPECT_EQ(range.end_time(), 102);
    EXPECT_FALSE(range.has_specific_time());

    // A default-constructed TableOptions sets no field, so the wire message serializes to zero
    // bytes.
    pb::TableOptions none;
    LODOProtocolBuilder::ToTableOptions(TableOptions(), &none);
    EXPECT_EQ(none.ByteSizeLong(), 0u);

    // ToTableMeta has already written the table name when it throws for the missing key schema, so
    // the name survives the failed call.
    pb::TableMeta meta;
    EXPECT_EQ(ClientError([&] { LODOProtocolBuilder::ToTableMeta(TableMeta("t"), &meta); }),
              "Primary key schema is not set.");
    EXPECT_EQ(meta.table_name(), "t");

    // In the wire-to-SDK direction, a key schema entry with no option leaves HasOption false on
    // the SDK side.
    pb::TableMeta fromService;
    auto* schema = fromService.add_primary_key();
    schema->set_name("k");
    schema->set_type(pb::STRING);
    TableMeta converted;
    LODOProtocolBuilder::ToTableMeta(fromService, &converted);
    EXPECT_FALSE(converted.GetPrimaryKeySchemas().front().HasOption());

    // Only read capacity and the last increase time are set on the wire. SDK fields whose wire
    // fields are absent keep their earlier values: the preset -1 decrease time stays, and write
    // capacity stays unset.
    pb::ReservedThroughputDetails details;
    details.mutable_capacity_unit()->set_read(3);
    details.set_last_increase_time(7);
    ReservedThroughputDetails sdk;
    sdk.SetLastDecreaseTime(-1);
    LODOProtocolBuilder::ToReservedThroughputDetails(details, &sdk);
    EXPECT_EQ(sdk.GetCapacityUnit().GetReadCapacityUnit(), 3);
    EXPECT_FALSE(sdk.GetCapacityUnit().HasWriteCapacityUnit());
    EXPECT_EQ(sdk.GetLastIncreaseTime(), 7);
    EXPECT_EQ(sdk.GetLastDecreaseTime(), -1);  // absent on the wire: left as it was
}

TEST(ProtocolBuilderTest, ConditionsBecomeFilterEnvelopes) {
    auto a =
        std::make_shared<SingleColumnCondition>("a", SingleColumnCondition::EQUAL, ColumnValue(1));
    // A single condition serializes to SingleColumnValueFilter bytes. The default pass-if-missing
    // maps to filter_if_missing false, and latest_version_only defaults to true.
    pb::SingleColumnValueFilter single;
    ASSERT_TRUE(single.ParseFromString(a->Serialize()));
    EXPECT_FALSE(single.filter_if_missing());
    EXPECT_TRUE(single.latest_version_only());
    // Turning pass-if-missing off turns filter_if_missing on, because the two flags are negations
    // of each other.
    a->SetPassIfMissing(false);
    ASSERT_TRUE(single.ParseFromString(a->Serialize()));
    EXPECT_TRUE(single.filter_if_missing());

    // A composite with no children still serializes, to two bytes. ToFilter then wraps those bytes
    // in a Filter envelope tagged as composite.
    CompositeColumnCondition empty(CompositeColumnCondition::OR);
    EXPECT_EQ(Hex(empty.Serialize()), "0803");
    pb::Filter envelope;
    ASSERT_TRUE(envelope.ParseFromString(LODOProtocolBuilder::ToFilter(&empty)));
    EXPECT_EQ(envelope.type(), pb::FT_COMPOSITE_COLUMN_VALUE);

    // For a NOT composite over an AND composite, the outer filter's single sub-filter is itself an
    // envelope. Its filter bytes equal the inner condition's own Serialize output, so nesting is
    // carried as envelopes inside envelopes.
    auto inner = std::make_shared<CompositeColumnCondition>(CompositeColumnCondition::AND);
    inner->AddColumnCondition(a);
    CompositeColumnCondition outer(CompositeColumnCondition::NOT);
    outer.AddColumnCondition(inner);
    pb::CompositeColumnValueFilter composite;
    ASSERT_TRUE(composite.ParseFromString(outer.Serialize()));
    ASSERT_EQ(composite.sub_filters_size(), 1);
    EXPECT_EQ(composite.sub_filters(0).type(), pb::FT_COMPOSITE_COLUMN_VALUE);
    EXPECT_EQ(composite.sub_filters(0).filter(), inner->Serialize());

    // Refusals, first failing step first.
    auto bad =
        std::make_shared<SingleColumnCondition>("b", SingleColumnCondition::EQUAL, ColumnValue());
    // The refusals come in order: the operator is checked before the value's presence, and the
    // value's presence before the value's type. Each step is repaired in turn so the next check is
    // reached.
    bad->SetCompareOperator(SingleColumnCondition::CompareOperator(7));
    EXPECT_EQ(ClientError([&] { bad->Serialize(); }), "Unsupported compare operator: 7");
    bad->SetCompareOperator(SingleColumnCondition::LESS_THAN);
    EXPECT_EQ(ClientError([&] { bad->Serialize(); }), "Column value is not set.");
    // A Null column value is refused and named by its type.
    bad->SetColumnValue(ColumnValue(column_value_details::Null()));
    EXPECT_EQ(ClientError([&] { bad->Serialize(); }), "Unsupported column type: UNKNOWN_TYPE(5)");
    // The child still holds the refused Null value, yet the composite reports its own bad
    // operator. The composite's operator is therefore checked before its children are serialized.
    CompositeColumnCondition badOperator(CompositeColumnCondition::LogicOperator(4));
    badOperator.AddColumnCondition(bad);
    EXPECT_EQ(ClientError([&] { badOperator.Serialize(); }), "Unsupported logic operator: 4");
}

TEST(ProtocolBuilderTest, NullSelfContainingAndDeepConditionsAreRefused) {
    CompositeColumnCondition withNull(CompositeColumnCondition::AND);
    // AddColumnCondition accepts a null child; the refusal only comes at serialization.
    withNull.AddColumnCondition(nullptr);
    EXPECT_EQ(ClientError([&] { withNull.Serialize(); }), "Column condition is null.");

    // Cycles, directly and through another composite; the back edges do not own, so the test
    // itself leaks nothing.
    auto unowned = [](const std::shared_ptr<CompositeColumnCondition>& c) {
        // The back edge shares the raw pointer with a deleter that does nothing, so it adds no
        // ownership. An owning back edge would form a reference cycle that is never freed.
        return std::shared_ptr<ColumnCondition>(c.get(), [](ColumnCondition*) {});
    };
    // A composite that lists itself as its own child.
    auto self = std::make_shared<CompositeColumnCondition>(CompositeColumnCondition::AND);
    self->AddColumnCondition(unowned(self));
    EXPECT_EQ(ClientError([&] { self->Serialize(); }), "Column condition contains itself.");
    // A two-step cycle (loop, then middle, then loop again) is caught when entering through
    // ToFilter as well as through Serialize.
    auto loop = std::make_shared<CompositeColumnCondition>(CompositeColumnCondition::AND);
    auto middle = std::make_shared<CompositeColumnCondition>(CompositeColumnCondition::OR);
    loop->AddColumnCondition(middle);
    middle->AddColumnCondition(unowned(loop));
    EXPECT_EQ(ClientError([&] { LODOProtocolBuilder::ToFilter(loop.get()); }),
              "Column condition contains itself.");

    // One condition shared twice at one level is not a cycle.
    auto leaf =
        std::make_shared<SingleColumnCondition>("a", SingleColumnCondition::EQUAL, ColumnValue(1));
    // The same leaf appears twice as siblings and must pass. The cycle refusal therefore tells a
    // repeated sibling apart from a condition that is its own ancestor.
    CompositeColumnCondition twice(CompositeColumnCondition::AND);
    twice.AddColumnCondition(leaf);
    twice.AddColumnCondition(leaf);
    EXPECT_NO_THROW(twice.Serialize());

    // Wraps the leaf in depth NOT composites, each owning the one below it. For example, depth 2
    // gives NOT(NOT(leaf)).
    auto build = [&](int depth) {
        std::shared_ptr<ColumnCondition> node = leaf;
        for (int i = 0; i < depth; ++i) {
            auto parent = std::make_shared<CompositeColumnCondition>(CompositeColumnCondition::NOT);
            parent->AddColumnCondition(node);
            node = parent;
        }
        return node;
    };
    // 64 levels of composites above the leaf are accepted and 65 are refused, so the nesting limit
    // falls exactly between them.
    EXPECT_NO_THROW(LODOProtocolBuilder::ToFilter(build(64).get()));
    EXPECT_EQ(ClientError([&] { LODOProtocolBuilder::ToFilter(build(65).get()); }),
              "Column condition nests too deeply.");
}

TEST(ProtocolBuilderTest, RowRequestsRefuseInTheirOrder) {
    // A put change with no primary key at all.
    auto emptyPut = std::make_shared<PutRowRequest>(RowPutChange("t"));
    RowPutChange noColumns("t", Key(1));
    // InfMax in the key of a row being written, which is refused outside range reads.
    RowPutChange infKey("t", Key(InfMax()));
    // This get has no key and also a filter whose operator is out of range. The expected "Primary
    // key is not set." shows that the key is checked before the filter.
    SingleRowQueryCriteria emptyGet("t");
    emptyGet.SetFilter(std::make_shared<SingleColumnCondition>(
        "a", SingleColumnCondition::CompareOperator(9), ColumnValue(1)));
    // A range read with no direction and no bounds reports the direction first.
    RangeRowQueryCriteria noDirection("t");
    RangeRowQueryCriteria noStart("t");
    noStart.SetDirection(RangeRowQueryCriteria::BACKWARD);
    noStart.SetExclusiveEndPrimaryKey(Key(1));
    RangeRowQueryCriteria noEnd("t");
    noEnd.SetDirection(RangeRowQueryCriteria::FORWARD);
    noEnd.SetInclusiveStartPrimaryKey(Key(1));
    // This change carries both a bad return type (5) and a bad existence expectation (7). Return
    // content is reported first, and the existence error only surfaces once the return type is
    // repaired below.
    RowPutChange badCondition("t", Key(1));
    badCondition.AddColumn("c", ColumnValue(1));
    badCondition.SetReturnType(ReturnType(5));
    badCondition.SetCondition(Condition(RowExistenceExpectation(7)));
    // Batch-get criteria with an empty key list.
    MultiRowQueryCriteria noKeys("t");
    MultiRowQueryCriteria infKeys("t");
    infKeys.AddPrimaryKey(Key(InfMin()));
    BatchWriteRowRequest emptyList;
    RowDeleteChange infDelete("t", Key(InfMin()));

    // A single handle is reused across the cases, and each successful build replaces its contents.
    MessagePtr m;
    using B = LODOProtocolBuilder;
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { B::BuildProtobufRequest(emptyPut, &m); }, "Primary key is not set."},
        {[&] { B::BuildProtobufRequest(std::make_shared<PutRowRequest>(noColumns), &m); },
         "Column is not set."},
        {[&] {
             // An update with no column operations is refused with the same message as a put with
             // no columns.
             B::BuildProtobufRequest(
                 std::make_shared<UpdateRowRequest>(RowUpdateChange("t", Key(1))), &m);
         },
         "Column is not set."},
        {[&] { B::BuildProtobufRequest(std::make_shared<PutRowRequest>(infKey), &m); },
         "InfMin or InfMax is allowed in GetRange only."},
        {[&] { B::BuildProtobufRequest(std::make_shared<DeleteRowRequest>(infDelete), &m); },
         "InfMin or InfMax is allowed in GetRange only."},
        {[&] { B::BuildProtobufRequest(std::make_shared<GetRowRequest>(emptyGet), &m); },
         "Primary key is not set."},
        {[&] { B::BuildProtobufRequest(std::make_shared<GetRangeRequest>(noDirection), &m); },
         "Direction is not set."},
        {[&] { B::BuildProtobufRequest(std::make_shared<GetRangeRequest>(noStart), &m); },
         "Inclusive start primary key is not set."},
        {[&] { B::BuildProtobufRequest(std::make_shared<GetRangeRequest>(noEnd), &m); },
         "Exclusive end primary key is not set."},
        {[&] { B::BuildProtobufRequest(std::make_shared<PutRowRequest>(badCondition), &m); },
         "Unsupported ReturnContent: 5"},
        {[&] {
             // The criteria inside a batch get are checked like single gets: no keys is refused,
             // and so are sentinel keys.
             auto req = std::make_shared<BatchGetRowRequest>();
             req->AddMultiRowQueryCriteria(noKeys);
             B::BuildProtobufRequest(req, &m);
         },
         "Primary key is not set."},
        {[&] {
             auto req = std::make_shared<BatchGetRowRequest>();
             req->AddMultiRowQueryCriteria(infKeys);
             B::BuildProtobufRequest(req, &m);
         },
         "InfMin or InfMax is allowed in GetRange only."},
        {[&] {
             pb::BatchWriteRowRequest batch;
             // BuildRowChange, called directly with an empty change list, refuses instead of
             // writing an empty table entry.
             B::BuildRowChange(pb::PUT, "t", std::list<RowPutChange>{}, &batch);
         },
         "RowChange is not set."},
        {[&] {
             SingleRowQueryCriteria nullFilter("t", Key(1));
             // An explicitly null filter gets the same message as a null child inside a composite.
             nullFilter.SetFilter(nullptr);
             B::BuildProtobufRequest(std::make_shared<GetRowRequest>(nullFilter), &m);
         },
         "Column condition is null."},
    };
    for (const auto& [fn, message] : cases) {
        EXPECT_EQ(ClientError(fn), message);
    }
    // With the return type repaired, the build reaches the row existence check and fails there.
    badCondition.SetReturnType(RT_PK);
    EXPECT_EQ(ClientError([&] {
                  B::BuildProtobufRequest(std::make_shared<PutRowRequest>(badCondition), &m);
              }),
              "Unsupported RowExistenceExpectation type: 7");

    // Auto-increment passes the key check; InfMin is sent unchanged as a range bound.
    RowPutChange autoInc("t", Key(AutoIncrement()));
    // AutoIncrement in a written key is accepted; only InfMin and InfMax are refused.
    autoInc.AddColumn("c", ColumnValue(1));
    EXPECT_NO_THROW(B::BuildProtobufRequest(std::make_shared<PutRowRequest>(autoInc), &m));
    RangeRowQueryCriteria range("t");
    range.SetDirection(RangeRowQueryCriteria::FORWARD);
    range.SetInclusiveStartPrimaryKey(Key(InfMin()));
    range.SetExclusiveEndPrimaryKey(Key(InfMax()));
    B::BuildProtobufRequest(std::make_shared<GetRangeRequest>(range), &m);
    // The range start bytes equal the plain-buffer encoding of the same InfMin key, so the
    // sentinel bound is passed through as given.
    EXPECT_EQ(As<pb::GetRangeRequest>(m).inclusive_start_primary_key(),
              PlainBufferBuilder::SerializePrimaryKey(Key(InfMin())));
}

TEST(ProtocolBuilderTest, WriteRequestsCarryConditionReturnContentAndTransaction) {
    RowPutChange change("t", Key(1));
    change.AddColumn("c", ColumnValue(true));
    // A put with the default return type RT_NONE still carries both return column names.
    change.setReturnColumnNames({"x", "y"});
    auto put = std::make_shared<PutRowRequest>(change);
    MessagePtr m;
    LODOProtocolBuilder::BuildProtobufRequest(put, &m);
    const auto& message = As<pb::PutRowRequest>(m);
    // Vector looks up the committed bytes by name. For an unknown name it records a test failure
    // and returns an empty string.
    EXPECT_EQ(message.row(), Vector("put_pk_int1_c_true"));
    EXPECT_EQ(message.return_content().return_type(), pb::RT_NONE);
    EXPECT_EQ(message.return_content().return_column_names_size(), 2);
    // With no condition set, the put goes out with IGNORE existence and no column condition.
    EXPECT_EQ(message.condition().row_existence(), pb::IGNORE);
    EXPECT_FALSE(message.condition().has_column_condition());
    EXPECT_FALSE(message.has_transaction_id());

    RowDeleteChange del("t", Key(1));
    // Unlike the put above, the delete drops its return column names: the count on the wire is 0.
    del.setReturnColumnNames({"x"});
    del.SetCondition(
        Condition(EXPECT_EXIST, std::make_shared<SingleColumnCondition>(
                                    "a", SingleColumnCondition::EQUAL, ColumnValue(1))));
    auto delReq = std::make_shared<DeleteRowRequest>(del);
    // The transaction id is set directly on the request member and copied into the wire message.
    delReq->mTransactionId = "tx1";
    LODOProtocolBuilder::BuildProtobufRequest(delReq, &m);
    const auto& delMessage = As<pb::DeleteRowRequest>(m);
    EXPECT_EQ(delMessage.primary_key(), Vector("delete_pk_int1"));
    EXPECT_EQ(delMessage.return_content().return_column_names_size(), 0);
    // The column_condition bytes are the same 24 bytes the messages test expects from ToFilter for
    // the condition a equals 1, so the full Filter envelope is stored here.
    EXPECT_EQ(Hex(delMessage.condition().column_condition()),
              "0801121408011201611A0900010000000000000020002801");
    EXPECT_EQ(delMessage.transaction_id(), "tx1");
}

TEST(ProtocolBuilderTest, BatchWriteGroupsTablesInOrderOfFirstAppearance) {
    auto req = std::make_shared<BatchWriteRowRequest>();
    // Each lambda yields a minimal valid change; for updates, DeleteColumns counts as a column
    // operation.
    auto put = [](const char* table) {
        RowPutChange c(table, Key(1));
        c.AddColumn("c", ColumnValue(1));
        return c;
    };
    auto update = [](const char* table) {
        RowUpdateChange c(table, Key(2));
        c.DeleteColumns("c");
        return c;
    };
    // The changes go in as B and A (puts), then C and A (updates), then D (delete). The expected
    // table order is A, B, C, D, not the insertion order B, A, C, D. Within A, the put comes
    // before the update.
    req->AddRowPutChange(put("B"));
    req->AddRowPutChange(put("A"));
    req->AddRowUpdateChange(update("C"));
    req->AddRowUpdateChange(update("A"));
    req->AddRowDeleteChange(RowDeleteChange("D", Key(3)));
    MessagePtr m;
    LODOProtocolBuilder::BuildProtobufRequest(req, &m);
    const auto& message = As<pb::BatchWriteRowRequest>(m);
    ASSERT_EQ(message.tables_size(), 4);
    EXPECT_EQ(message.tables(0).table_name(), "A");
    ASSERT_EQ(message.tables(0).rows_size(), 2);
    EXPECT_EQ(message.tables(0).rows(0).type(), pb::PUT);
    EXPECT_EQ(message.tables(0).rows(1).type(), pb::UPDATE);
    EXPECT_EQ(message.tables(1).table_name(), "B");
    EXPECT_EQ(message.tables(2).table_name(), "C");
    EXPECT_EQ(message.tables(3).table_name(), "D");
    EXPECT_EQ(message.tables(3).rows(0).type(), pb::DELETE);
    // Batch puts carry no return column names.
    EXPECT_FALSE(message.tables(0).rows(0).return_content().return_column_names_size());
    std::string bytes = message.SerializeAsString();
    EXPECT_EQ(Hex(bytes.substr(bytes.size() - 2)), "1800");  // is_atomic false, no transaction
}

TEST(ProtocolBuilderTest, SingleRowAndRangeResults) {
    pb::GetRowResponse getRow;
    getRow.mutable_consumed()->mutable_capacity_unit()->set_read(1);
    // Empty row bytes give a result with no row, not an error.
    getRow.set_row("");
    std::shared_ptr<GetRowResult> getResult;
    LODOProtocolBuilder::ParseProtobufResult(std::make_shared<pb::GetRowResponse>(getRow),
                                             &getResult);
    ASSERT_TRUE(getResult);
    EXPECT_FALSE(getResult->GetRow());
    // Only read capacity was set, so write capacity stays unset.
    EXPECT_EQ(getResult->GetConsumedCapacity().GetCapacityUnit().GetReadCapacityUnit(), 1);
    EXPECT_FALSE(getResult->GetConsumedCapacity().GetCapacityUnit().HasWriteCapacityUnit());

    // An empty handle leaves the result as it was.
    auto kept = getResult;
    // An empty message handle leaves the result pointer untouched.
    LODOProtocolBuilder::ParseProtobufResult(MessagePtr(), &getResult);
    EXPECT_EQ(getResult, kept);

    pb::PutRowResponse putRow;
    // Creating the empty capacity unit marks consumed as present even though no unit value is set.
    putRow.mutable_consumed()->mutable_capacity_unit();
    // The row bytes are read as a plain buffer, and the key's first column comes back as integer
    // 1.
    putRow.set_row(Vector("key_pk_int1"));
    std::shared_ptr<PutRowResult> putResult;
    LODOProtocolBuilder::ParseProtobufResult(std::make_shared<pb::PutRowResponse>(putRow),
                                             &putResult);
    EXPECT_EQ(putResult->GetRow()->GetPrimaryKey().GetColumn(0).GetValue().AsInteger(), 1);

    pb::GetRangeResponse range;
    range.mutable_consumed()->mutable_capacity_unit();
    // The rows field holds three rows; the next start key is parsed separately as a primary key.
    range.set_rows(Vector("rows_three"));
    range.set_next_start_primary_key(Vector("key_pk_int1"));
    std::shared_ptr<GetRangeResult> rangeResult;
    LODOProtocolBuilder::ParseProtobufResult(std::make_shared<pb::GetRangeResponse>(range),
                                             &rangeResult);
    EXPECT_EQ(rangeResult->GetRows().size(), 3u);
    ASSERT_TRUE(rangeResult->HasNextStartPrimaryKey());
    EXPECT_EQ(rangeResult->GetNextStartPrimaryKey().GetColumn(0).GetValue().AsInteger(), 1);

    // Parsing again into the same pointer replaces the result. Empty rows give an empty list, and
    // the cleared next key makes HasNextStartPrimaryKey false.
    range.set_rows("");
    range.clear_next_start_primary_key();
    LODOProtocolBuilder::ParseProtobufResult(std::make_shared<pb::GetRangeResponse>(range),
                                             &rangeResult);
    EXPECT_TRUE(rangeResult->GetRows().empty());
    EXPECT_FALSE(rangeResult->HasNextStartPrimaryKey());

    // These four bytes do not form a valid plain-buffer header, and the parse throws a client
    // exception.
    putRow.set_row(std::string("\x75\x00\x00\x01", 4));
    EXPECT_EQ(ClientError([&] {
                  LODOProtocolBuilder::ParseProtobufResult(
                      std::make_shared<pb::PutRowResponse>(putRow), &putResult);
              }),
              "Invalid header from plain buffer.");
}

TEST(ProtocolBuilderTest, TableResults) {
    pb::DescribeTableResponse describe;
    describe.mutable_table_meta()->set_table_name("t");
    describe.mutable_reserved_throughput_details()->set_last_increase_time(5);
    describe.mutable_table_options()->set_max_versions(3);
    describe.set_table_status(pb::UPDATING);
    // Every shard split is parsed as a primary key. The empty key vector still counts, giving 3
    // splits, and the third split's first column is named "id".
    for (const char* v : {"key_pk_int1", "key_empty", "key_blob_with_nul"}) {
        describe.add_shard_splits(Vector(v));
    }
    std::shared_ptr<DescribeTableResult> result;
    LODOProtocolBuilder::ParseProtobufResult(std::make_shared<pb::DescribeTableResponse>(describe),
                                             &result);
    EXPECT_EQ(result->GetTableMeta().GetTableName(), "t");
    EXPECT_EQ(result->GetTableStatus(), UPDATING);
    EXPECT_EQ(result->GetTableOptions().GetMaxVersions(), 3);
    EXPECT_FALSE(result->GetTableOptions().HasTimeToLive());
    ASSERT_EQ(result->GetShardSplits().size(), 3u);
    EXPECT_EQ(result->GetShardSplits()[2].GetColumn(0).GetName(), "id");

    // Each model type on the wire maps to the number the result reports: 2 for one model and 0 for
    // the other.
    for (auto [model, expected] : {std::pair{pb::CELLVANE, 2}, {pb::LEGACY, 0}}) {
        pb::DescribeTableSecretResponse secret;
        secret.mutable_table_meta_secret()->set_model_type(model);
        std::shared_ptr<DescribeTableSecretResult> secretResult;
        LODOProtocolBuilder::ParseProtobufResult(
            std::make_shared<pb::DescribeTableSecretResponse>(secret), &secretResult);
        EXPECT_EQ(secretResult->GetModelType(), expected);
    }

    // Only when both are set does UpdateTable carry more than the name.
    auto update = std::make_shared<UpdateTableRequest>("t");
    MessagePtr m;
    // An update request with nothing but its name serializes to three bytes.
    LODOProtocolBuilder::BuildProtobufRequest(update, &m);
    EXPECT_EQ(Hex(m->SerializeAsString()), "0A0174");

    // CreateTable always sends table_options, partitions only when given.
    TableMeta meta("t");
    // CreateTable with default options still sends a table_options entry, and no partitions while
    // none are given.
    meta.AddPrimaryKeySchema("k", PKT_INTEGER);
    auto create = std::make_shared<CreateTableRequest>(meta, ReservedThroughput(), TableOptions());
    LODOProtocolBuilder::BuildProtobufRequest(create, &m);
    EXPECT_TRUE(As<pb::CreateTableRequest>(m).has_table_options());
    EXPECT_EQ(As<pb::CreateTableRequest>(m).partitions_size(), 0);
    // With a partition from 1 to InfMax, the begin bound is the committed single-integer encoding
    // and the end bound is one byte. Both are compared as hex so that a mismatch prints readably.
    create->SetPartitionRanges({PartitionRange(PrimaryKeyValue(1), PrimaryKeyValue(InfMax()))});
    LODOProtocolBuilder::BuildProtobufRequest(create, &m);
    EXPECT_EQ(Hex(As<pb::CreateTableRequest>(m).partitions(0).begin()), Hex(Vector("single_int1")));
    EXPECT_EQ(Hex(As<pb::CreateTableRequest>(m).partitions(0).end()), "0A");
}

// Builds a split-size reply with a two-column schema: pk as an integer, and second as a string
// with the auto-increment option. It has points copies of the same split point and one location
// per repeat count, named a, b, c and so on in order, plus a write capacity of 2.
pb::ComputeSplitPointsBySizeResponse SplitReply(std::initializer_list<int64_t> repeats,
                                                int points) {
    pb::ComputeSplitPointsBySizeResponse reply;
    reply.mutable_consumed()->mutable_capacity_unit()->set_write(2);
    auto* a = reply.add_schema();
    a->set_name("pk");
    a->set_type(pb::INTEGER);
    auto* b = reply.add_schema();
    b->set_name("second");
    b->set_type(pb::STRING);
    b->set_option(pb::AUTO_INCREMENT);
    for (int i = 0; i < points; ++i) {
        reply.add_split_points(Vector("key_pk_int1"));
    }
    char name = 'a';
    for (int64_t r : repeats) {
        auto* location = reply.add_locations();
        location->set_location(std::string(1, name++));
        location->set_repeat(r);
    }
    return reply;
}

// Returns the message of the client exception that parsing the reply throws, or "<no exception>".
std::string SplitError(std::initializer_list<int64_t> repeats, int points) {
    std::shared_ptr<ComputeSplitsBySizeResult> result;
    return ClientError([&] {
        LODOProtocolBuilder::ParseProtobufResult(
            std::make_shared<pb::ComputeSplitPointsBySizeResponse>(SplitReply(repeats, points)),
            &result);
    });
}

TEST(ProtocolBuilderTest, SplitsAndLocations) {
    std::shared_ptr<ComputeSplitsBySizeResult> result;
    LODOProtocolBuilder::ParseProtobufResult(
        std::make_shared<pb::ComputeSplitPointsBySizeResponse>(SplitReply({2, 0, 1}, 2)), &result);
    const auto& splits = result->GetSplits();
    ASSERT_EQ(splits.Size(), 3);
    EXPECT_EQ(splits.Get(0).GetLocation(), "a");
    EXPECT_EQ(splits.Get(1).GetLocation(), "a");
    EXPECT_EQ(splits.Get(2).GetLocation(), "c");
    // Neighbouring splits compare equal through their bound handles: each upper bound is the next
    // split's lower bound.
    EXPECT_EQ(splits.Get(0).GetUpperBound(), splits.Get(1).GetLowerBound());
    EXPECT_EQ(splits.Get(1).GetUpperBound(), splits.Get(2).GetLowerBound());
    // Boundaries: split point "pk" = 1 completed with InfMin; the ends all InfMin / InfMax.
    const PrimaryKey& bound = *splits.Get(0).GetUpperBound();
    EXPECT_EQ(bound.GetColumn(0).GetValue().AsInteger(), 1);
    EXPECT_TRUE(bound.GetColumn(1).GetValue().IsInfMin());
    EXPECT_TRUE(splits.Get(0).GetLowerBound()->GetColumn(1).GetValue().IsInfMin());
    EXPECT_TRUE(splits.Get(2).GetUpperBound()->GetColumn(0).GetValue().IsInfMax());
    EXPECT_EQ(result->GetSchema().Get(1).GetOption(), AUTO_INCREMENT);
    EXPECT_FALSE(result->GetSchema().Get(0).HasOption());
    EXPECT_EQ(result->GetConsumedCapacity().GetWriteCapacityUnit(), 2);
    // Get checks its index on both sides, so an index past the end and a negative index both
    // throw.
    EXPECT_THROW(splits.Get(3), std::out_of_range);
    EXPECT_THROW(splits.Get(-1), std::out_of_range);

    // Every passing case has non-negative repeats summing to split points plus one: 1 for 0
    // points, and 3 for 2 points. In {1, -1, 2} the -1 does not subtract from the total, because 1
    // + 2 still makes 3. {1, 1} and {2, 2} miss 3, {} misses 1, and INT64_MAX misses 2.
    EXPECT_EQ(SplitError({1}, 0), "<no exception>");
    EXPECT_EQ(SplitError({3}, 2), "<no exception>");
    EXPECT_EQ(SplitError({1, -1, 2}, 2), "<no exception>");
    EXPECT_EQ(SplitError({1, 1}, 2), "Locations length is incorrect.");
    EXPECT_EQ(SplitError({2, 2}, 2), "Locations length is incorrect.");
    EXPECT_EQ(SplitError({}, 0), "Locations length is incorrect.");
    EXPECT_EQ(SplitError({INT64_MAX}, 1), "Locations length is incorrect.");
}

TEST(ProtocolBuilderTest, BatchReadResultsFollowTheReply) {
    pb::BatchGetRowResponse reply;
    auto* table = reply.add_tables();
    table->set_table_name("t");
    auto* ok = table->add_rows();
    ok->set_is_ok(true);
    // A successful row with empty bytes is successful but holds no row.
    ok->set_row("");
    auto* failed = table->add_rows();
    // The failed row carries no error, so its error code comes back empty.
    failed->set_is_ok(false);
    std::shared_ptr<BatchGetRowResult> result;
    LODOProtocolBuilder::ParseProtobufResult(std::make_shared<pb::BatchGetRowResponse>(reply),
                                             &result);
    const auto& rows = result->GetRowResults("t");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.front().IsSuccessful());
    EXPECT_FALSE(rows.front().GetRow());
    EXPECT_FALSE(rows.back().IsSuccessful());
    EXPECT_EQ(rows.back().GetError().GetCode(), "");
    // A single failed row is enough to make IsAllSuccessful false.
    EXPECT_FALSE(result->IsAllSuccessful());
}

}  // namespace
}  // namespace torrimo::cellvane
