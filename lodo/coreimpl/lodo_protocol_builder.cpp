// LODOProtocolBuilder: message input and output, reply and error bodies, and the conversions
// shared by the operations.
#include "lodo/coreimpl/lodo_protocol_builder.h"

#include <climits>

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_helper.h"

namespace torrimo::cellvane {

// Serialises any protocol message into `out`. IsInitialized is checked first, so a request missing
// a required field gets the fixed message, while the caller's `failure` text covers a message over
// INT_MAX bytes, which protobuf cannot serialise, or a failing serialiser.
void LODOProtocolBuilder::SerializeMessage(const google::protobuf::Message& message,
                                           std::string* out, const char* failure) {
    if (!message.IsInitialized()) {
        throw LODOClientException("Required fields are missing.");
    }
    // ByteSizeLong is tested before SerializeToString, so an oversized message is refused without
    // any attempt to encode it.
    if (message.ByteSizeLong() > static_cast<size_t>(INT_MAX) || !message.SerializeToString(out)) {
        throw LODOClientException(failure);
    }
}

// Returns false rather than throwing, so ParseInto and ParseErrorResponse decide the exception.
bool LODOProtocolBuilder::ParseMessage(const std::string& body,
                                       google::protobuf::Message* message) {
    // Bodies over kMaxBodySize are refused before any parsing work.
    if (body.size() > kMaxBodySize) {
        return false;
    }
    // ParsePartialFromString accepts messages missing required fields; IsInitialized then rejects
    // them, so true means a complete message.
    return message->ParsePartialFromString(body) && message->IsInitialized();
}

namespace {

// Allocates the response message and publishes it through `handle` before parsing, so the caller
// holds the message even when parsing fails and this throws.
template <typename Message>
void ParseInto(const std::string& body, LODOProtocolBuilder::MessagePtr* handle) {
    auto message = std::make_shared<Message>();
    *handle = message;
    if (!LODOProtocolBuilder::ParseMessage(body, message.get())) {
        throw LODOClientException("Invalid response body.");
    }
}

}  // namespace

// Defines one ParseProtobufResponse overload per result type. The result pointer is unnamed and
// only picks the overload; the body is parsed into the protocol message named in the second
// argument.
#define KESTRUN_LODO_PARSE_RESPONSE(Result, Message)                              \
    void LODOProtocolBuilder::ParseProtobufResponse(                              \
        const std::string& body, std::shared_ptr<Result>*, MessagePtr* message) { \
        ParseInto<pb::Message>(body, message);                                    \
    }
// Each pair maps a result to its response message; the names do not always match, e.g.
// ComputeSplitsBySizeResult reads ComputeSplitPointsBySizeResponse.
KESTRUN_LODO_PARSE_RESPONSE(CreateTableResult, CreateTableResponse)
KESTRUN_LODO_PARSE_RESPONSE(ListTableResult, ListTableResponse)
KESTRUN_LODO_PARSE_RESPONSE(DescribeTableResult, DescribeTableResponse)
KESTRUN_LODO_PARSE_RESPONSE(UpdateTableResult, UpdateTableResponse)
KESTRUN_LODO_PARSE_RESPONSE(DeleteTableResult, DeleteTableResponse)
KESTRUN_LODO_PARSE_RESPONSE(CreateIndexResult, CreateIndexResponse)
KESTRUN_LODO_PARSE_RESPONSE(DropIndexResult, DropIndexResponse)
KESTRUN_LODO_PARSE_RESPONSE(StartLocalTransactionResult, StartLocalTransactionResponse)
KESTRUN_LODO_PARSE_RESPONSE(CommitTransactionResult, CommitTransactionResponse)
KESTRUN_LODO_PARSE_RESPONSE(AbortTransactionResult, AbortTransactionResponse)
KESTRUN_LODO_PARSE_RESPONSE(ComputeSplitsBySizeResult, ComputeSplitPointsBySizeResponse)
KESTRUN_LODO_PARSE_RESPONSE(DescribeTableSecretResult, DescribeTableSecretResponse)
KESTRUN_LODO_PARSE_RESPONSE(GetRowResult, GetRowResponse)
KESTRUN_LODO_PARSE_RESPONSE(PutRowResult, PutRowResponse)
KESTRUN_LODO_PARSE_RESPONSE(UpdateRowResult, UpdateRowResponse)
KESTRUN_LODO_PARSE_RESPONSE(DeleteRowResult, DeleteRowResponse)
KESTRUN_LODO_PARSE_RESPONSE(GetRangeResult, GetRangeResponse)
KESTRUN_LODO_PARSE_RESPONSE(BatchWriteRowResult, BatchWriteRowResponse)
KESTRUN_LODO_PARSE_RESPONSE(BatchGetRowResult, BatchGetRowResponse)
#undef KESTRUN_LODO_PARSE_RESPONSE

void LODOProtocolBuilder::ParseErrorResponse(const std::string& body, Error* error,
                                             MessagePtr* message) {
    // Parses the error body the same way as a response and then copies code and message into
    // `error`; on a bad body the exception leaves `error` unchanged.
    auto parsed = std::make_shared<pb::Error>();
    *message = parsed;
    if (!ParseMessage(body, parsed.get())) {
        throw LODOClientException("Invalid response body.");
    }
    error->SetCode(parsed->code());
    error->SetMessage(parsed->message());
}

// ---- Enumerations: the identity on the accepted numbers ----

namespace {

// Takes int64 so that every int32 enumeration and protocol enum fits. On refusal the text is the
// prefix followed by the decimal number; otherwise the number is cast unchanged, because both
// sides use the same numbers.
template <typename To>
To Accept(int64_t value, bool accepted, const char* prefix) {
    if (!accepted) {
        throw LODOClientException(prefix + LODOHelper::Int64ToString(value));
    }
    return static_cast<To>(value);
}

}  // namespace

pb::PrimaryKeyType LODOProtocolBuilder::ToPrimaryKeyType(PrimaryKeyType v) {
    // Example: 2 passes as PKT_STRING, while 4 throws "Unsupported primary key type: 4".
    return Accept<pb::PrimaryKeyType>(v, v >= 1 && v <= 3, "Unsupported primary key type: ");
}
PrimaryKeyType LODOProtocolBuilder::ToPrimaryKeyType(pb::PrimaryKeyType v) {
    // The same check applies to numbers read from a reply, so a stored type outside 1 to 3 throws.
    return Accept<PrimaryKeyType>(v, v >= 1 && v <= 3, "Unsupported primary key type: ");
}
pb::PrimaryKeyOption LODOProtocolBuilder::ToPrimaryKeyOption(PrimaryKeyOption v) {
    return Accept<pb::PrimaryKeyOption>(v, v == 1, "Unsupported primary key option: ");
}
PrimaryKeyOption LODOProtocolBuilder::ToPrimaryKeyOption(pb::PrimaryKeyOption v) {
    return Accept<PrimaryKeyOption>(v, v == 1, "Unsupported primary key option: ");
}

namespace {
// The accepted set 1 to 4 and 7 follows the DCT_ enumerators, so 5 and 6 are refused.
bool DefinedColumnTypeAccepted(int64_t v) { return (v >= 1 && v <= 4) || v == 7; }
}  // namespace

pb::DefinedColumnType LODOProtocolBuilder::ToDefinedColumnType(DefinedColumnType v) {
    // This prefix has no colon, so a refused 5 reads "Unsupported defined column type 5".
    return Accept<pb::DefinedColumnType>(v, DefinedColumnTypeAccepted(v),
                                         "Unsupported defined column type ");
}
DefinedColumnType LODOProtocolBuilder::ToDefinedColumnType(pb::DefinedColumnType v) {
    return Accept<DefinedColumnType>(v, DefinedColumnTypeAccepted(v),
                                     "Unsupported defined column type ");
}
pb::IndexType LODOProtocolBuilder::ToIndexType(IndexType v) {
    return Accept<pb::IndexType>(v, v == 0 || v == 1, "Unsupported index type ");
}
IndexType LODOProtocolBuilder::ToIndexType(pb::IndexType v) {
    return Accept<IndexType>(v, v == 0 || v == 1, "Unsupported index type ");
}
pb::IndexUpdateMode LODOProtocolBuilder::ToIndexUpdateMode(IndexUpdateMode v) {
    return Accept<pb::IndexUpdateMode>(v, v == 0 || v == 1, "Unsupported index update mode ");
}
IndexUpdateMode LODOProtocolBuilder::ToIndexUpdateMode(pb::IndexUpdateMode v) {
    return Accept<IndexUpdateMode>(v, v == 0 || v == 1, "Unsupported index update mode ");
}
pb::Direction LODOProtocolBuilder::ToDirection(RangeRowQueryCriteria::Direction v) {
    return Accept<pb::Direction>(v, v == 0 || v == 1, "Unsupported direction: ");
}
pb::ComparatorType LODOProtocolBuilder::ToComparatorType(SingleColumnCondition::CompareOperator v) {
    return Accept<pb::ComparatorType>(v, v >= 1 && v <= 6, "Unsupported compare operator: ");
}
pb::LogicalOperator LODOProtocolBuilder::ToLogicalOperator(
    CompositeColumnCondition::LogicOperator v) {
    return Accept<pb::LogicalOperator>(v, v >= 1 && v <= 3, "Unsupported logic operator: ");
}
pb::FilterType LODOProtocolBuilder::ToFilterType(ColumnConditionType v) {
    // Checked against the two ColumnConditionType values, so the filter type equals the
    // condition's own number.
    return Accept<pb::FilterType>(v, v == 1 || v == 2, "Unsupported filter type: ");
}
pb::RowExistenceExpectation LODOProtocolBuilder::ToRowExistence(RowExistenceExpectation v) {
    // IGNORE (0) is accepted here, unlike the enumerations that start at 1.
    return Accept<pb::RowExistenceExpectation>(v, v >= 0 && v <= 2,
                                               "Unsupported RowExistenceExpectation type: ");
}
pb::ReturnType LODOProtocolBuilder::ToReturnType(ReturnType v) {
    return Accept<pb::ReturnType>(v, v >= 0 && v <= 2, "Unsupported ReturnContent: ");
}
pb::BuildInAggFunctionType LODOProtocolBuilder::ToBuildInAggFunctionType(AggFunctionType v) {
    return Accept<pb::BuildInAggFunctionType>(v, v >= 1 && v <= 5,
                                              "Unsupported agg function type: ");
}
pb::BuildInGroupByFunctionType LODOProtocolBuilder::ToBuildInGroupByFunctionType(
    GroupByFunctionType v) {
    return Accept<pb::BuildInGroupByFunctionType>(v, v == 1,
                                                  "Unsupported group by function type: ");
}
pb::BloomFilterType LODOProtocolBuilder::ToBloomFilterType(BloomFilterType v) {
    return Accept<pb::BloomFilterType>(v, v >= 1 && v <= 3, "Unsupported bloom filter type: ");
}

// ---- Records ----

namespace {

// Copies read and write only when present, so an absent field stays unset rather than becoming 0.
CapacityUnit FromProtocol(const pb::CapacityUnit& unit) {
    CapacityUnit out;
    if (unit.has_read()) out.SetReadCapacityUnit(unit.read());
    if (unit.has_write()) out.SetWriteCapacityUnit(unit.write());
    return out;
}

}  // namespace

// The code is copied unconditionally and the message only when the protocol error has one, so an
// absent message leaves any earlier text in `to`.
void LODOProtocolBuilder::ToError(const pb::Error& from, Error* to) {
    to->SetCode(from.code());
    if (from.has_message()) {
        to->SetMessage(from.message());
    }
}

void LODOProtocolBuilder::ToConsumedCapacity(const pb::ConsumedCapacity& from,
                                             ConsumedCapacity* to) {
    to->SetCapacityUnit(FromProtocol(from.capacity_unit()));
}

void LODOProtocolBuilder::ToReservedThroughputDetails(const pb::ReservedThroughputDetails& from,
                                                      ReservedThroughputDetails* to) {
    to->SetCapacityUnit(FromProtocol(from.capacity_unit()));
    // The last increase time is copied as read, present or not; the decrease time only when set.
    to->SetLastIncreaseTime(from.last_increase_time());
    if (from.has_last_decrease_time()) {
        to->SetLastDecreaseTime(from.last_decrease_time());
    }
}

void LODOProtocolBuilder::ToReservedThroughput(const ReservedThroughput& from,
                                               pb::ReservedThroughput* to) {
    // mutable_capacity_unit creates the submessage even when neither read nor write is set, so an
    // empty capacity unit is still sent.
    pb::CapacityUnit* unit = to->mutable_capacity_unit();
    const CapacityUnit& cu = from.GetCapacityUnit();
    if (cu.HasReadCapacityUnit()) unit->set_read(cu.GetReadCapacityUnit());
    if (cu.HasWriteCapacityUnit()) unit->set_write(cu.GetWriteCapacityUnit());
}

void LODOProtocolBuilder::ToReservedThroughput(const pb::ReservedThroughput& from,
                                               ReservedThroughput* to) {
    to->SetCapacityUnit(FromProtocol(from.capacity_unit()));
}

void LODOProtocolBuilder::ToTableOptions(const TableOptions& from, pb::TableOptions* to) {
    // Each option is written only when set in the model, so unset options are left out of the
    // message; the bloom filter type is range-checked on the way.
    if (from.HasTimeToLive()) to->set_time_to_live(from.GetTimeToLive());
    if (from.HasMaxVersions()) to->set_max_versions(from.GetMaxVersions());
    if (from.HasBloomFilterType()) {
        to->set_bloom_filter_type(ToBloomFilterType(from.GetBloomFilterType()));
    }
    if (from.HasBlockSize()) to->set_block_size(from.GetBlockSize());
    if (from.HasDeviationCellVersionInSec()) {
        to->set_deviation_cell_version_in_sec(from.GetDeviationCellVersionInSec());
    }
}

void LODOProtocolBuilder::ToTableOptions(const pb::TableOptions& from, TableOptions& to) {
    if (from.has_time_to_live()) to.SetTimeToLive(from.time_to_live());
    if (from.has_max_versions()) to.SetMaxVersions(from.max_versions());
    if (from.has_bloom_filter_type()) {
        // The number is stored as received; the model accepts any number.
        to.SetBloomFilterType(static_cast<BloomFilterType>(from.bloom_filter_type()));
    }
    if (from.has_block_size()) to.SetBlockSize(from.block_size());
    if (from.has_deviation_cell_version_in_sec()) {
        to.SetDeviationCellVersionInSec(from.deviation_cell_version_in_sec());
    }
}

void LODOProtocolBuilder::ToTimeRange(const TimeRange& from, pb::TimeRange* to) {
    int64_t min = from.GetMinStamp();
    int64_t max = from.GetMaxStamp();
    // A range exactly one unit wide is sent as a single time stamp: min 100 and max 101 give
    // specific_time 100, while min 100 and max 200 give start 100 and end 200. The min < INT64_MAX
    // test keeps min + 1 from overflowing.
    if (min < INT64_MAX && max == min + 1) {
        to->set_specific_time(min);
    } else {
        to->set_start_time(min);
        to->set_end_time(max);
    }
}

void LODOProtocolBuilder::ToTableMeta(const TableMeta& from, pb::TableMeta* to) {
    // The table name is written before the schema check, so when that check throws, `to` already
    // holds the name.
    to->set_table_name(from.GetTableName());
    // An empty primary-key list is refused here, while defined columns may be empty.
    if (from.GetPrimaryKeySchemas().empty()) {
        throw LODOClientException("Primary key schema is not set.");
    }
    for (const auto& schema : from.GetPrimaryKeySchemas()) {
        pb::PrimaryKeySchema* out = to->add_primary_key();
        out->set_name(schema.GetName());
        // Each conversion can throw, leaving earlier schemas already appended to `to`.
        out->set_type(ToPrimaryKeyType(schema.GetType()));
        if (schema.HasOption()) {
            out->set_option(ToPrimaryKeyOption(schema.GetOption()));
        }
    }
    for (const auto& schema : from.GetDefinedColumnSchemas()) {
        pb::DefinedColumnSchema* out = to->add_defined_column();
        out->set_name(schema.GetName());
        out->set_type(ToDefinedColumnType(schema.GetType()));
    }
}

void LODOProtocolBuilder::ToTableMeta(const pb::TableMeta& from, TableMeta* to) {
    to->SetTableName(from.table_name());
    for (const auto& schema : from.primary_key()) {
        if (schema.has_option()) {
            // The option is converted before the schema is added, so a refused option adds nothing
            // for that key.
            PrimaryKeyOption option = ToPrimaryKeyOption(schema.option());
            to->AddPrimaryKeySchema(schema.name(), ToPrimaryKeyType(schema.type()), option);
        } else {
            to->AddPrimaryKeySchema(schema.name(), ToPrimaryKeyType(schema.type()));
        }
    }
    for (const auto& schema : from.defined_column()) {
        to->AddDefinedColumnSchema(schema.name(), ToDefinedColumnType(schema.type()));
    }
}

void LODOProtocolBuilder::ToIndexMeta(const IndexMeta& from, pb::IndexMeta* to) {
    to->set_name(from.GetIndexName());
    for (const auto& name : from.GetPrimaryKeyColumns()) to->add_primary_key(name);
    for (const auto& name : from.GetAttributeColumns()) to->add_defined_column(name);
    // Type and update mode are converted after the column names are added, so a refused value
    // leaves a partly filled message.
    to->set_index_type(ToIndexType(from.GetIndexType()));
    to->set_index_update_mode(ToIndexUpdateMode(from.GetIndexUpdateMode()));
}

void LODOProtocolBuilder::ToIndexMeta(const pb::IndexMeta& from, IndexMeta* to) {
    to->SetIndexName(from.name());
    for (const auto& name : from.primary_key()) to->AddPrimaryKeyColumn(name);
    for (const auto& name : from.defined_column()) to->AddAttributeColumn(name);
    // The conversion checks also run on the received numbers, so a reply with an unknown index
    // type or update mode throws LODOClientException.
    to->SetIndexUpdateMode(ToIndexUpdateMode(from.index_update_mode()));
    to->SetIndexType(ToIndexType(from.index_type()));
}

}  // namespace torrimo::cellvane
