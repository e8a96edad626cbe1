// The value model, requests and results: typed reads, optional fields, text forms, batch
// grouping; and the exceptions and helpers they use.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "lodo/coreimpl/lodo_helper.h"
#include "lodo/coreimpl/lodo_request.h"
#include "lodo/coreimpl/lodo_row_request.h"
#include "lodo_test_util.h"

namespace torrimo::cellvane {
namespace {

using test::ClientError;
using test::Hex;

// Renders a value with the library's ToStringImpl into a fresh string.
template <typename T>
std::string Text(const T& value) {
    std::string out;
    impl::ToStringImpl<T>()(&out, value);
    return out;
}

// InfMin, InfMax and the auto-increment placeholder have no column type, so GetType throws for
// them; SetValue moves the value between states.
TEST(ValueModelTest, PrimaryKeyValueStatesAndTypedReads) {
    PrimaryKeyValue value{InfMin()};
    EXPECT_TRUE(value.IsInfMin());
    EXPECT_FALSE(value.IsInfMax() || value.IsPlaceholderForAutoIncrement());
    EXPECT_EQ(ClientError([&] { value.GetType(); }),
              "Primary key type is InfMin or InfMax or AutoIncrement.");
    value.SetValue(InfMax());
    EXPECT_TRUE(value.IsInfMax() && !value.IsInfMin());
    value.SetValue(7);
    EXPECT_FALSE(value.IsInfMax());
    EXPECT_EQ(value.AsInteger(), 7);

    // Each case pairs a failing call with the exact message of its client exception; optional
    // getters throw on a field never set rather than return a default.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { PrimaryKeyValue("s").AsInteger(); }, "PrimaryKeyValue is not INTEGER type."},
        {[] { PrimaryKeyValue(1).AsString(); }, "PrimaryKeyValue is not STRING type."},
        {[] { PrimaryKeyValue("s").AsBinary(); }, "PrimaryKeyValue is not BINARY type."},
        {[] { PrimaryKeyValue(AutoIncrement()).AsInteger(); },
         "Primary key type is InfMin or InfMax or AutoIncrement."},
        {[] { ColumnValue().GetType(); }, "Column value is not set."},
        {[] { ColumnValue(true).AsInteger(); }, "Column type is not CT_INTEGER."},
        {[] { ColumnValue(column_value_details::Null()).AsString(); },
         "Column type is not CT_STRING."},
        {[] { ColumnValue(1).AsBinary(); }, "Column type is not CT_BINARY."},
        {[] { ColumnValue(1).AsBoolean(); }, "Column type is not CT_BOOLEAN."},
        {[] { ColumnValue(1).AsDouble(); }, "Column type is not CT_DOUBLE."},
        {[] { Column("c").GetValue(); }, "ColumnValue is not set."},
        {[] { Column("c").GetTimestamp(); }, "Timestamp is not set."},
        {[] { PrimaryKeySchema("k", PKT_STRING).GetOption(); }, "PrimaryKeyOption is not set."},
        {[] { TableOptions().GetBloomFilterType(); }, "BloomFilterType is not set."},
        {[] { TableOptions().GetDeviationCellVersionInSec(); },
         "DeviationCellVersionInSec is not set."},
        {[] { CapacityUnit().GetReadCapacityUnit(); }, "ReadCapacityUnit is not set."},
        {[] { AggFunction(SUM_FUNC).GetColumnName(); }, "ColumnName is not set."},
        {[] { ScanOperation().GetGroupByFunction(); }, "Optional value is not set."},
        {[] { PrimaryKey().GetColumn(0); }, "out of range of PrimaryKey"},
    };
    for (const auto& [fn, message] : cases) {
        EXPECT_EQ(ClientError(fn), message);
    }
    // An int32_t is widened with its sign kept, and null is a column type of its own.
    EXPECT_EQ(PrimaryKeyValue(int32_t{-1}).AsInteger(), int64_t{-1});
    EXPECT_EQ(ColumnValue(column_value_details::Null()).GetType(), kColumnTypeNull);

    // A second column under an existing name is appended, not replaced: index 1 holds value 2 and
    // index 2 is past the end.
    PrimaryKey key;
    key.AddPrimaryKeyColumn("a", 1);
    key.AddPrimaryKeyColumn("a", 2);
    EXPECT_EQ(key.GetColumn(1).GetValue().AsInteger(), 2);
    EXPECT_EQ(ClientError([&] { key.GetColumn(2); }), "out of range of PrimaryKey");
}

TEST(ValueModelTest, SmallValueRules) {
    // TimeRange is half-open: [10, 20) holds 10 and 19 but not 9 or 20, and [5, 5) holds nothing.
    TimeRange range(10, 20);
    EXPECT_TRUE(range.WithinTimeRange(10) && range.WithinTimeRange(19));
    EXPECT_FALSE(range.WithinTimeRange(9) || range.WithinTimeRange(20));
    EXPECT_FALSE(TimeRange(5, 5).WithinTimeRange(5));

    // HasSetValue tracks whether a unit was set, so setting write units to 0 turns it true.
    CapacityUnit unit;
    EXPECT_FALSE(unit.HasSetValue());
    unit.SetWriteCapacityUnit(0);
    EXPECT_TRUE(unit.HasSetValue());

    // A TTL of -1 is kept as given; omitted fields stay unset.
    TableOptions options(-1, 100);
    EXPECT_EQ(options.GetTimeToLive(), -1);
    EXPECT_FALSE(options.HasBloomFilterType() || options.HasBlockSize());

    // An index defaults to the async update mode.
    IndexMeta index("i", IT_LOCAL_INDEX);
    EXPECT_EQ(index.GetIndexUpdateMode(), IUM_ASYNC_INDEX);
    EXPECT_TRUE(index.GetPrimaryKeyColumns().empty());

    // An explicitly empty list of column names counts as set; leaving the argument out does not.
    GroupByFunction group(GROUP_BY_COLUMN_NAME, {});
    EXPECT_TRUE(group.HasColumnNames());
    GroupByFunction copy = GroupByFunction(GROUP_BY_COLUMN_NAME);
    EXPECT_FALSE(copy.HasColumnNames());
}

// Keys print as a JSON-like object in column order; strings are quoted with inner quotes escaped,
// and blobs print as b plus quoted upper-case hex, two bytes 00 and FF giving 00FF.
TEST(ValueModelTest, TextForms) {
    PrimaryKey key;
    key.AddPrimaryKeyColumn("id", 7);
    key.AddPrimaryKeyColumn("name", "x");
    EXPECT_EQ(Text(key), R"({"id":7,"name":"x"})");
    EXPECT_EQ(Text(ColumnValue(std::string("a\"b"))), R"("a\"b")");
    EXPECT_EQ(Text(ColumnValue(Blob(std::string("\0\xff", 2)))), R"(b"00FF")");
    EXPECT_EQ(Text(ColumnValue(Blob())), R"(b"")");
    EXPECT_EQ(Text(ColumnValue(-42)), "-42");
    EXPECT_EQ(Text(PrimaryKeyValue(INT64_MIN)), "-9223372036854775808");
    PrimaryKey inf;
    inf.AddPrimaryKeyColumn("k", InfMax());
    EXPECT_EQ(Text(inf), R"({"k":+inf})");
    EXPECT_EQ(Text(PrimaryKey()), "{}");
    // The option field appears only when the schema has one.
    EXPECT_EQ(Text(PrimaryKeySchema("id", PKT_STRING)), R"({"name":"id","type":"PKT_STRING"})");
    EXPECT_EQ(Text(PrimaryKeySchema("seq", PKT_INTEGER, AUTO_INCREMENT)),
              R"({"name":"seq","type":"PKT_INTEGER","option":"auto-incr"})");
    // Doubles keep at most six significant digits (1234567 gives 1.23457e+06), and .0 is added
    // when the text has no decimal point, as in 1.0 and 1e+20.0.
    for (auto [value, text] : {std::pair{1.0, "1.0"},
                               {-3.0, "-3.0"},
                               {0.25, "0.25"},
                               {1234567.0, "1.23457e+06"},
                               {1e20, "1e+20.0"}}) {
        EXPECT_EQ(Text(value), text);
    }
    // A failed render of an unset ColumnValue throws and leaves the prior content x untouched.
    std::string partial = "x";
    EXPECT_THROW(impl::ToStringImpl<ColumnValue>()(&partial, ColumnValue()), LODOClientException);
    EXPECT_EQ(partial, "x");
}

// Optional fields stay unset until an argument or setter supplies them; an empty range list or a
// false flag still counts as set.
TEST(RequestModelTest, OptionalFieldsAndDefaults) {
    TableMeta meta("t");
    CreateTableRequest create(meta, ReservedThroughput(), TableOptions());
    EXPECT_FALSE(create.HasPartitionRanges());
    EXPECT_EQ(ClientError([&] { create.GetPartitionRanges(); }), "Optional value is not set.");
    EXPECT_EQ(ClientError([&] { create.IsLocalTxnEnabled(); }), "EnableLocalTxn is not set.");
    create.SetLocalTxnEnabled(false);
    EXPECT_TRUE(create.HasEnableLocalTxnSet());
    CreateTableRequest withRanges(meta, ReservedThroughput(), TableOptions(), {});
    EXPECT_TRUE(withRanges.HasPartitionRanges());
    // AddIndex takes one index or a list and appends in call order.
    create.AddIndex(IndexMeta("a"));
    create.AddIndex(std::list<IndexMeta>{IndexMeta("b"), IndexMeta("c")});
    EXPECT_EQ(create.GetIndex().front().GetIndexName(), "a");
    EXPECT_EQ(create.GetIndex().size(), 3u);

    UpdateTableRequest update("t");
    EXPECT_EQ(ClientError([&] { update.GetTableOptionsForUpdate(); }),
              "Optional value is not set.");

    LODOResult ids("req", "trace");
    // A result built from an LODOResult takes its request and trace ids.
    DescribeTableResult copied(ids);
    EXPECT_EQ(copied.GetRequestId(), "req");
    EXPECT_EQ(copied.GetTraceId(), "trace");
    EXPECT_TRUE(DescribeTableResult().GetRequestId().empty());

    RangeRowQueryCriteria criteria("t");
    EXPECT_FALSE(criteria.HasMaxVersions() || criteria.HasTimeRange() ||
                 criteria.HasCacheBlocks() || criteria.HasFilter() || criteria.HasLimit() ||
                 criteria.HasDirection() || criteria.HasScanOperation());
    EXPECT_EQ(ClientError([&] { criteria.GetMaxVersions(); }), "MaxVersions is not set.");
    EXPECT_EQ(ClientError([&] { criteria.GetTimeRange(); }), "TimeRange is not set.");
    EXPECT_EQ(ClientError([&] { criteria.GetFilter(); }), "Filter is not set.");
    EXPECT_EQ(ClientError([&] { criteria.GetLimit(); }), "Optional value is not set.");
    // SetTimestamp(1000) becomes the one-timestamp range [1000, 1001).
    criteria.SetTimestamp(1000);
    EXPECT_EQ(criteria.GetTimeRange().GetMinStamp(), 1000);
    EXPECT_EQ(criteria.GetTimeRange().GetMaxStamp(), 1001);
    criteria.SetCacheBlocks(false);
    EXPECT_TRUE(criteria.HasCacheBlocks());
    EXPECT_FALSE(criteria.GetCacheBlocks());

    // The request's criteria shows the start key set through the request and keeps the CacheBlocks
    // value it was built with.
    GetRangeRequest range(criteria);
    PrimaryKey start;
    start.AddPrimaryKeyColumn("pk", 5);
    range.SetInclusiveStartPrimaryKey(start);
    EXPECT_EQ(range.GetRowQueryCriteria().GetInclusiveStartPrimaryKey().GetColumn(0).GetName(),
              "pk");
    EXPECT_TRUE(range.GetRowQueryCriteria().HasCacheBlocks());

    GetRangeResult result;
    EXPECT_EQ(ClientError([&] { result.GetNextStartPrimaryKey(); }),
              "No NextStartPrimaryKey in result.");
    result.SetNextStartPrimaryKey(PrimaryKey());
    EXPECT_TRUE(result.HasNextStartPrimaryKey());
}

TEST(RequestModelTest, RowChangesAndBatches) {
    // Update types are recorded in call order, one per column, so types and columns line up by
    // position.
    RowUpdateChange update("t");
    update.PutColumn("p", ColumnValue(1));
    update.DeleteColumn("d", 5);
    update.DeleteColumns("a");
    update.increment("n", 3);
    std::vector<RowUpdateChange::UpdateType> types(update.GetUpdateTypes().begin(),
                                                   update.GetUpdateTypes().end());
    EXPECT_EQ(types, (std::vector<RowUpdateChange::UpdateType>{
                         RowUpdateChange::UT_PUT, RowUpdateChange::UT_DELETE,
                         RowUpdateChange::UT_DELETE_ALL, RowUpdateChange::UT_INCREMENT}));
    // The DeleteColumns entry carries neither value nor timestamp; the increment amount 3 is the
    // last column's value.
    auto third = std::next(update.GetColumns().begin(), 2);
    EXPECT_FALSE(third->HasValue() || third->HasTimestamp());
    EXPECT_EQ(update.GetColumns().back().GetValue().AsInteger(), 3);
    // Defaults: no return value, row condition IGNORE and no column condition.
    EXPECT_EQ(update.GetReturnType(), RT_NONE);
    EXPECT_EQ(update.GetCondition().GetRowCondition(), IGNORE);
    EXPECT_FALSE(update.GetCondition().GetColumnCondition());

    // Criteria for one table merge into a single entry, and key k, added three times in all, is
    // kept once.
    BatchGetRowRequest batchGet;
    MultiRowQueryCriteria two("t");
    PrimaryKey k;
    k.AddPrimaryKeyColumn("pk", 1);
    two.AddPrimaryKey(k);
    two.AddPrimaryKey(k);
    MultiRowQueryCriteria one("t");
    one.AddPrimaryKey(k);
    batchGet.AddMultiRowQueryCriteria(two);
    batchGet.AddMultiRowQueryCriteria(one);
    EXPECT_EQ(batchGet.GetCriterias().size(), 1u);
    EXPECT_EQ(batchGet.GetCriteria("t").GetPrimaryKeys().size(), 1u);
    EXPECT_EQ(ClientError([&] { batchGet.GetCriteria("u"); }), "The table is not found.");

    BatchWriteRowRequest batchWrite;
    EXPECT_TRUE(batchWrite.IsEmpty());
    EXPECT_TRUE(batchWrite.HasIsAtomic());
    EXPECT_FALSE(batchWrite.GetIsAtomic());
    // Put changes group by table name in sorted order, a before b though b came first; both
    // changes for b are kept.
    batchWrite.AddRowPutChange(RowPutChange("b"));
    batchWrite.AddRowPutChange(RowPutChange("a"));
    batchWrite.AddRowPutChange(RowPutChange("b"));
    EXPECT_EQ(batchWrite.GetRowPutChanges().begin()->first, "a");
    EXPECT_EQ(batchWrite.GetRowPutChanges().at("b").size(), 2u);

    BatchWriteRowResult writeResult;
    EXPECT_TRUE(writeResult.IsAllSuccessful());
    // A write row result starts unsuccessful and a set row does not change that, so one such
    // delete result fails the batch.
    BatchWriteRowResult::RowResult failed("t");
    EXPECT_FALSE(failed.IsSuccessful());
    failed.SetRow(std::make_shared<Row>());
    EXPECT_FALSE(failed.IsSuccessful());
    writeResult.AddDeleteRowResult(failed);
    EXPECT_FALSE(writeResult.IsAllSuccessful());
    // Lookups go by kind as well as table: t has only delete results.
    EXPECT_EQ(ClientError([&] { writeResult.GetPutRowResults("t"); }), "The table is not found.");

    // A read row result is the reverse: successful at first, failed after SetError, successful
    // again once a row is set.
    BatchGetRowResult::RowResult readRow("t");
    EXPECT_TRUE(readRow.IsSuccessful());
    readRow.SetError(Error("c", "m"));
    EXPECT_FALSE(readRow.IsSuccessful());
    readRow.SetRow(std::make_shared<Row>());
    EXPECT_TRUE(readRow.IsSuccessful());
    EXPECT_TRUE(BatchGetRowResult().IsAllSuccessful());
}

// Every field prints even when empty; the client exception adds TraceId only when it is non-empty.
TEST(ClientSupportTest, ExceptionDescriptions) {
    LODOException error("", "", "", "", 500);
    EXPECT_STREQ(error.what(), "ErrorCode: , Message: , RequestId: , TraceId: , HttpStatus: 500");
    LODOClientException client("No available connection.");
    EXPECT_STREQ(client.what(), "Message: No available connection.");
    EXPECT_TRUE(client.GetTraceId().empty());
    EXPECT_STREQ(LODOClientException("m", "").what(), "Message: m");
    EXPECT_STREQ(LODOClientException("m", "t").what(), "Message: m, TraceId: t");
}

TEST(ClientSupportTest, Helpers) {
    std::vector<std::string> out;
    // A missing scheme means http, a missing or empty port takes the scheme's default and a
    // trailing slash is dropped; other or upper-case schemes, extra colons and an empty host are
    // refused.
    const std::pair<std::string, std::vector<std::string>> endpoints[] = {
        {"host", {"http", "host", "80"}},
        {"https://host/", {"https", "host", "443"}},
        {"http://host:8080", {"http", "host", "8080"}},
        {"https://host:", {"https", "host", "443"}},
        {"ftp://host", {}},
        {"HTTPS://host", {}},
        {"a:b:c", {}},
        {"", {}},
        {"http://:80", {}},
    };
    // out is reused, so an empty expectation after a success shows that a refusal clears it.
    for (const auto& [endpoint, expected] : endpoints) {
        LODOHelper::ParseEndpoint(endpoint, &out);
        EXPECT_EQ(out, expected) << endpoint;
    }
    // Empty pieces between separators are kept, a trailing one is dropped, and empty input gives
    // one empty piece.
    LODOHelper::StringSplit("a,,b", ",", &out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b"}));
    LODOHelper::StringSplit("a,", ",", &out);
    EXPECT_EQ(out, (std::vector<std::string>{"a"}));
    LODOHelper::StringSplit("", ",", &out);
    EXPECT_EQ(out, (std::vector<std::string>{""}));

    EXPECT_TRUE(LODOHelper::StartsWith("x-lodo-date", "x-lodo-"));
    EXPECT_FALSE(LODOHelper::StartsWith("x", "xy"));
    EXPECT_EQ(LODOHelper::Int64ToString(INT64_MIN), "-9223372036854775808");

    std::string digest;
    LODOHelper::MD5String("", &digest);
    EXPECT_EQ(Hex(digest), "D41D8CD98F00B204E9800998ECF8427E");
    LODOHelper::HmacSha1("key", "The quick brown fox jumps over the lazy dog", &digest);
    EXPECT_EQ(Hex(digest), "DE7C9B85B8B78AA6BC8A7A36F70A90701C9DB4D9");
    // A 65-byte key exceeds SHA-1's 64-byte block, so HMAC hashes the key first; only the 20-byte
    // length is checked.
    std::string longKey(65, 'k');
    LODOHelper::HmacSha1(longKey, "m", &digest);
    EXPECT_EQ(digest.size(), 20u);
    std::string text;
    // Two bytes encode with one padding character; a null output pointer makes the call fail.
    EXPECT_TRUE(LODOHelper::Base64Encode("", &text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(LODOHelper::Base64Encode("fo", &text));
    EXPECT_EQ(text, "Zm8=");
    EXPECT_FALSE(LODOHelper::Base64Encode("x", nullptr));

    // Index 14 holds the version digit 4 and index 19 one of the variant digits 8, 9, a, b; two
    // calls must differ.
    std::string uuid = LODOHelper::UUIDString();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    EXPECT_NE(uuid, LODOHelper::UUIDString());
    // Only the 27-character length and the trailing Z are checked.
    std::string time = LODOHelper::ISO8601TimeString();
    EXPECT_EQ(time.size(), 27u);
    EXPECT_EQ(time.back(), 'Z');

    // Unknown enum values print with their number in parentheses, negative ones included.
    EXPECT_EQ(LODOHelper::VariantTypeToString(11), "UNKNOWN_TYPE(11)");
    EXPECT_EQ(LODOHelper::VariantTypeToString(-1), "UNKNOWN_TYPE(-1)");
    EXPECT_EQ(LODOHelper::TagTypeToString(0), "UNKNOWN_TAG(0)");
    EXPECT_EQ(LODOHelper::TagTypeToString(8), "TAG_DELETE_ROW_MARKER");
    EXPECT_EQ(LODOHelper::ColumnTypeToString(ColumnType(5)), "UNKNOWN_TYPE(5)");
    EXPECT_EQ(LODOHelper::PrimaryKeyTypeToString(PKT_BINARY), "PKT_BINARY");
}

}  // namespace
}  // namespace torrimo::cellvane
