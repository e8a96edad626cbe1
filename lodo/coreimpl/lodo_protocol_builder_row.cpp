// LODOProtocolBuilder: requests and results of the row operations, and column conditions as
// filter bytes.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_protocol_builder.h"
#include "lodo/coreimpl/lodo_protocol_builder_util.h"
#include "lodo/coreimpl/plain_buffer_builder.h"
#include "lodo/coreimpl/plain_buffer_stream.h"

namespace torrimo::cellvane {

namespace {

using builder_util::As;
using builder_util::Create;
using builder_util::DecodeRow;

// Deepest nesting of composite conditions that is serialised.
constexpr size_t kMaxConditionDepth = 64;

// Refuses a key with no columns. GetRow, every single write, every batch key and every batch row
// change call it before serialising a key, while GetRange checks its two bounds with messages of
// its own.
void CheckKeyNotEmpty(const PrimaryKey& key) {
    if (key.GetPrimaryKeyColumnsSize() == 0) {
        throw LODOClientException("Primary key is not set.");
    }
}

// The filter bytes of a condition; `path` holds the composites above it, to refuse cycles.
std::string SerializeCondition(const ColumnCondition* condition,
                               std::vector<const ColumnCondition*>* path);

// Returns the bare SingleColumnValueFilter bytes with no Filter envelope; ToFilter or
// SerializeComposite wraps them with their type.
std::string SerializeSingle(const SingleColumnCondition* condition) {
    pb::SingleColumnValueFilter filter;
    filter.set_column_name(condition->GetColumnName());
    filter.set_comparator(LODOProtocolBuilder::ToComparatorType(condition->GetCompareOperator()));
    filter.set_column_value(PlainBufferBuilder::SerializeColumnValue(condition->GetColumnValue()));
    // The flag is inverted on the way: a condition that passes when the column is missing sends
    // filter_if_missing false, and one that fails on a missing column sends true.
    filter.set_filter_if_missing(!condition->GetPassIfMissing());
    filter.set_latest_version_only(condition->GetLatestVersionsOnly());
    std::string out;
    LODOProtocolBuilder::SerializeMessage(filter, &out, "Invalid filter.");
    return out;
}

// Only ancestors sit in `path`, since each composite is pushed before its children and popped
// after them. The same composite used twice as siblings is serialised twice, while one reachable
// from its own sub-conditions is refused before the recursion could loop.
std::string SerializeComposite(const CompositeColumnCondition* condition,
                               std::vector<const ColumnCondition*>* path) {
    if (std::find(path->begin(), path->end(), condition) != path->end()) {
        throw LODOClientException("Column condition contains itself.");
    }
    // With 64 composites already above it, the next one is refused, so up to 64 nested composites
    // are serialised. The outermost sees a size of 0, the 64th a size of 63, and the 65th a size
    // of 64, which throws.
    if (path->size() >= kMaxConditionDepth) {
        throw LODOClientException("Column condition nests too deeply.");
    }
    pb::CompositeColumnValueFilter filter;
    filter.set_combinator(LODOProtocolBuilder::ToLogicalOperator(condition->GetLogicOperator()));
    // On a throw the pop below is skipped, but each public entry point starts with a fresh vector,
    // so a stale path never reaches a later call.
    path->push_back(condition);
    for (const auto& sub : condition->GetSubConditions()) {
        if (!sub) {
            throw LODOClientException("Column condition is null.");
        }
        // Each sub-condition gets its own envelope carrying its type, so the nested bytes can be
        // read without knowing their kind in advance.
        pb::Filter* envelope = filter.add_sub_filters();
        envelope->set_type(LODOProtocolBuilder::ToFilterType(sub->GetColumnConditionType()));
        envelope->set_filter(SerializeCondition(sub.get(), path));
    }
    path->pop_back();
    std::string out;
    LODOProtocolBuilder::SerializeMessage(filter, &out, "Invalid filter.");
    return out;
}

std::string SerializeCondition(const ColumnCondition* condition,
                               std::vector<const ColumnCondition*>* path) {
    if (condition == nullptr) {
        throw LODOClientException("Column condition is null.");
    }
    // Kinds are told apart by dynamic_cast. A condition of any other kind supplies its own bytes
    // through Serialize and so passes through none of the cycle or depth checks.
    if (auto* single = dynamic_cast<const SingleColumnCondition*>(condition)) {
        return SerializeSingle(single);
    }
    if (auto* composite = dynamic_cast<const CompositeColumnCondition*>(condition)) {
        return SerializeComposite(composite, path);
    }
    return condition->Serialize();
}

// Row existence is always sent. A column condition is sent only when one is set, and then inside
// the Filter envelope that ToFilter builds.
void FillCondition(const Condition& condition, pb::Condition* out) {
    out->set_row_existence(LODOProtocolBuilder::ToRowExistence(condition.GetRowCondition()));
    if (condition.GetColumnCondition()) {
        out->set_column_condition(
            LODOProtocolBuilder::ToFilter(condition.GetColumnCondition().get()));
    }
}

// Column names are sent only when asked for. Single puts and updates pass true; single deletes and
// every batch row pass false, so those carry the return type alone.
void FillReturnContent(const RowChange& change, bool withColumnNames, pb::ReturnContent* out) {
    out->set_return_type(LODOProtocolBuilder::ToReturnType(change.GetReturnType()));
    if (withColumnNames) {
        for (const auto& name : change.getReturnColumnNames()) {
            out->add_return_column_names(name);
        }
    }
}

// An empty id means no transaction, and the field then stays unset rather than being sent empty.
template <typename Message>
void FillTransactionId(const LODOTxnRequest& request, Message* out) {
    if (!request.mTransactionId.empty()) {
        out->set_transaction_id(request.mTransactionId);
    }
}

// The fields that every read criteria sends when set.
template <typename Message>
void FillReadOptions(const RowQueryCriteria& criteria, Message* out, bool withFilter) {
    if (criteria.HasTimeRange()) {
        LODOProtocolBuilder::ToTimeRange(criteria.GetTimeRange(), out->mutable_time_range());
    }
    if (criteria.HasMaxVersions()) {
        out->set_max_versions(criteria.GetMaxVersions());
    }
    if (criteria.HasCacheBlocks()) {
        out->set_cache_blocks(criteria.GetCacheBlocks());
    }
    // GetRow passes true. BatchGetRow passes false, so the tables of a batch get carry no filter
    // from this helper.
    if (withFilter && criteria.HasFilter()) {
        out->set_filter(LODOProtocolBuilder::ToFilter(criteria.GetFilter().get()));
    }
}

// The key is checked for emptiness and infinite values, and puts and updates for at least one
// column, before the row is serialised, so a refused change throws before any row bytes are built.
// The same bytes then go into the field that the message type names.
template <typename Message, typename Request>
void BuildWrite(const Request& request, Message* message, bool withColumns) {
    const auto& change = request.GetRowChange();
    message->set_table_name(change.GetTableName());
    CheckKeyNotEmpty(change.GetPrimaryKey());
    LODOProtocolBuilder::CheckPrimaryKeyInfValue(change.GetPrimaryKey());
    // A delete names only its key, so it alone may have no columns.
    if constexpr (!std::is_same_v<Message, pb::DeleteRowRequest>) {
        if (change.GetColumnsSize() == 0) {
            throw LODOClientException("Column is not set.");
        }
    }
    std::string row = PlainBufferBuilder::SerializeForRow(change);
    FillReturnContent(change, withColumns, message->mutable_return_content());
    FillCondition(change.GetCondition(), message->mutable_condition());
    FillTransactionId(request, message);
    if constexpr (std::is_same_v<Message, pb::PutRowRequest>) {
        message->set_row(std::move(row));
    } else if constexpr (std::is_same_v<Message, pb::UpdateRowRequest>) {
        message->set_row_change(std::move(row));
    } else {
        message->set_primary_key(std::move(row));
    }
}

// Shared by GetRow and the three single writes; when As yields no message, *r is left as it was.
// *r is set before the fields are filled, so a throw from DecodeRow leaves it pointing at a result
// with consumed capacity but no row.
template <typename Result, typename Message>
void ParseSingleRow(const LODOProtocolBuilder::MessagePtr& msg, std::shared_ptr<Result>* r,
                    bool rowRequired) {
    const auto* message = As<Message>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<Result>();
    *r = result;
    result->SetConsumedCapacity(builder_util::Consumed(message->consumed()));
    // For GetRow (rowRequired) the row is decoded whenever its bytes are non-empty, even without
    // has_row; for writes, has_row is needed as well. Empty row bytes leave the result without a
    // row in either case.
    if ((rowRequired || message->has_row()) && !message->row().empty()) {
        result->SetRow(DecodeRow(message->row()));
    }
}

}  // namespace

// Range bounds are the one place these values are sent. GetRange never calls this on its start and
// end keys, while every single and batch key passes through it.
void LODOProtocolBuilder::CheckPrimaryKeyInfValue(const PrimaryKey& key) {
    for (const auto& column : key.GetPrimaryKeyColumns()) {
        if (column.GetValue().IsInfMin() || column.GetValue().IsInfMax()) {
            throw LODOClientException("InfMin or InfMax is allowed in GetRange only.");
        }
    }
}

// Unlike ToFilter, this returns the bare single-condition bytes with no type envelope.
std::string LODOProtocolBuilder::ToSingleCondition(const SingleColumnCondition* condition) {
    if (condition == nullptr) {
        throw LODOClientException("Column condition is null.");
    }
    return SerializeSingle(condition);
}

// Starts a fresh path on each call, so the cycle and depth checks count from this composite. Like
// the single version, it returns bare bytes with no outer envelope.
std::string LODOProtocolBuilder::ToCompositeCondition(const CompositeColumnCondition* condition) {
    if (condition == nullptr) {
        throw LODOClientException("Column condition is null.");
    }
    std::vector<const ColumnCondition*> path;
    return SerializeComposite(condition, &path);
}

// These bytes, the type envelope around the condition's own bytes, are what the filter and
// column_condition fields of requests carry. For a composite, each sub-condition inside has its
// own envelope as well.
std::string LODOProtocolBuilder::ToFilter(const ColumnCondition* condition) {
    if (condition == nullptr) {
        throw LODOClientException("Column condition is null.");
    }
    pb::Filter filter;
    filter.set_type(ToFilterType(condition->GetColumnConditionType()));
    std::vector<const ColumnCondition*> path;
    filter.set_filter(SerializeCondition(condition, &path));
    std::string out;
    SerializeMessage(filter, &out, "Invalid filter.");
    return out;
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<GetRowRequest>& req,
                                               MessagePtr* out) {
    auto* message = Create<pb::GetRowRequest>(out);
    const SingleRowQueryCriteria& criteria = req->GetRowQueryCriteria();
    message->set_table_name(criteria.GetTableName());
    CheckKeyNotEmpty(criteria.GetPrimaryKey());
    CheckPrimaryKeyInfValue(criteria.GetPrimaryKey());
    message->set_primary_key(PlainBufferBuilder::SerializePrimaryKey(criteria.GetPrimaryKey()));
    for (const auto& name : criteria.GetColumnsToGet()) {
        message->add_columns_to_get(name);
    }
    FillReadOptions(criteria, message, true);
    FillTransactionId(*req, message);
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<PutRowRequest>& req,
                                               MessagePtr* out) {
    BuildWrite(*req, Create<pb::PutRowRequest>(out), true);
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<UpdateRowRequest>& req,
                                               MessagePtr* out) {
    BuildWrite(*req, Create<pb::UpdateRowRequest>(out), true);
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<DeleteRowRequest>& req,
                                               MessagePtr* out) {
    BuildWrite(*req, Create<pb::DeleteRowRequest>(out), false);
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<GetRangeRequest>& req,
                                               MessagePtr* out) {
    auto* message = Create<pb::GetRangeRequest>(out);
    const RangeRowQueryCriteria& criteria = req->GetRowQueryCriteria();
    message->set_table_name(criteria.GetTableName());
    // Direction has no default: a criteria without one is refused before its columns, options or
    // keys are read.
    if (!criteria.HasDirection()) {
        throw LODOClientException("Direction is not set.");
    }
    message->set_direction(ToDirection(criteria.GetDirection()));
    for (const auto& name : criteria.GetColumnsToGet()) {
        message->add_columns_to_get(name);
    }
    if (criteria.HasTimeRange()) {
        ToTimeRange(criteria.GetTimeRange(), message->mutable_time_range());
    }
    if (criteria.HasMaxVersions()) {
        message->set_max_versions(criteria.GetMaxVersions());
    }
    if (criteria.HasLimit()) {
        message->set_limit(criteria.GetLimit());
    }
    if (criteria.HasCacheBlocks()) {
        message->set_cache_blocks(criteria.GetCacheBlocks());
    }
    if (criteria.HasFilter()) {
        message->set_filter(ToFilter(criteria.GetFilter().get()));
    }
    // The bounds are checked only for having columns, not for InfMin or InfMax, which is how
    // GetRange alone can send those values. Both checks come after the filter is built, so a bad
    // filter is reported before a missing bound.
    if (criteria.GetInclusiveStartPrimaryKey().GetPrimaryKeyColumnsSize() == 0) {
        throw LODOClientException("Inclusive start primary key is not set.");
    }
    if (criteria.GetExclusiveEndPrimaryKey().GetPrimaryKeyColumnsSize() == 0) {
        throw LODOClientException("Exclusive end primary key is not set.");
    }
    message->set_inclusive_start_primary_key(
        PlainBufferBuilder::SerializePrimaryKey(criteria.GetInclusiveStartPrimaryKey()));
    message->set_exclusive_end_primary_key(
        PlainBufferBuilder::SerializePrimaryKey(criteria.GetExclusiveEndPrimaryKey()));
    FillTransactionId(*req, message);
    // The scan operation nests bytes in bytes. Group-by column names are serialised into the group
    // function's fn field, and the whole ScanOperation into scan_operation, so the names must be
    // written before the outer message is serialised.
    if (criteria.HasScanOperation()) {
        const ScanOperation& scan = criteria.GetScanOperation();
        pb::ScanOperation scanMessage;
        if (scan.HasAggFunctions()) {
            for (const auto& fn : scan.GetAggFunctions()) {
                pb::BuildInAggFunctionPB* agg = scanMessage.add_agg_fn();
                agg->set_type(ToBuildInAggFunctionType(fn.GetAggFunctionType()));
                // An aggregate without a column name is sent with that field unset.
                if (fn.HasColumnName()) {
                    agg->set_column_name(fn.GetColumnName());
                }
            }
        }
        if (scan.HasGroupByFunction()) {
            const GroupByFunction& groupBy = scan.GetGroupByFunction();
            pb::BuildInGroupByFunctionPB* group = scanMessage.mutable_groupby_fn();
            group->set_type(ToBuildInGroupByFunctionType(groupBy.GetGroupByFunctionType()));
            if (groupBy.HasColumnNames()) {
                pb::BuildInGroupByColumnNamePB names;
                for (const auto& name : groupBy.GetColumnNames()) {
                    names.add_column_name(name);
                }
                SerializeMessage(names, group->mutable_fn(),
                                 "Failed to serialize group by column name pb to string.");
            }
        }
        SerializeMessage(scanMessage, message->mutable_scan_operation(),
                         "Failed to serialize scan operation pb to string.");
    }
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<BatchGetRowRequest>& req,
                                               MessagePtr* out) {
    // Each criteria becomes one table entry named by the criteria, not by the map key, and its
    // keys keep their order. Key j of a table is the place that row j of the reply answers, which
    // the batch merge relies on when it copies key j into a resend.
    auto* message = Create<pb::BatchGetRowRequest>(out);
    for (const auto& [tableName, criteria] : req->GetCriterias()) {
        pb::TableInBatchGetRowRequest* table = message->add_tables();
        table->set_table_name(criteria.GetTableName());
        // A table with no keys at all is refused, in addition to each key being checked for
        // columns.
        if (criteria.GetPrimaryKeys().empty()) {
            throw LODOClientException("Primary key is not set.");
        }
        for (const auto& key : criteria.GetPrimaryKeys()) {
            CheckKeyNotEmpty(key);
            CheckPrimaryKeyInfValue(key);
            table->add_primary_key(PlainBufferBuilder::SerializePrimaryKey(key));
        }
        for (const auto& name : criteria.GetColumnsToGet()) {
            table->add_columns_to_get(name);
        }
        FillReadOptions(criteria, table, false);
    }
}

// Looks up an entry of the same name first, so puts, updates and deletes of one table share one
// entry in call order. For example, puts of T followed by deletes of T give one table whose rows
// are the puts and then the deletes, each row tagged with its type.
template <typename Change>
void LODOProtocolBuilder::BuildRowChange(pb::OperationType type, const std::string& tableName,
                                         const std::list<Change>& changes,
                                         pb::BatchWriteRowRequest* message) {
    pb::TableInBatchWriteRowRequest* table = nullptr;
    for (auto& entry : *message->mutable_tables()) {
        if (entry.table_name() == tableName) {
            table = &entry;
            break;
        }
    }
    if (table == nullptr) {
        table = message->add_tables();
        table->set_table_name(tableName);
    }
    // An empty list of changes is refused even when the table already holds rows of another kind.
    if (changes.empty()) {
        throw LODOClientException("RowChange is not set.");
    }
    for (const auto& change : changes) {
        CheckKeyNotEmpty(change.GetPrimaryKey());
        CheckPrimaryKeyInfValue(change.GetPrimaryKey());
        pb::RowInBatchWriteRowRequest* row = table->add_rows();
        row->set_type(type);
        row->set_row_change(PlainBufferBuilder::SerializeForRow(change));
        FillReturnContent(change, false, row->mutable_return_content());
        FillCondition(change.GetCondition(), row->mutable_condition());
    }
}

// The template is defined only in this file, so these three instantiations are the ones other
// files can link against.
template void LODOProtocolBuilder::BuildRowChange<RowPutChange>(pb::OperationType,
                                                                const std::string&,
                                                                const std::list<RowPutChange>&,
                                                                pb::BatchWriteRowRequest*);
template void LODOProtocolBuilder::BuildRowChange<RowUpdateChange>(
    pb::OperationType, const std::string&, const std::list<RowUpdateChange>&,
    pb::BatchWriteRowRequest*);
template void LODOProtocolBuilder::BuildRowChange<RowDeleteChange>(
    pb::OperationType, const std::string&, const std::list<RowDeleteChange>&,
    pb::BatchWriteRowRequest*);

// Puts, updates and then deletes are added in that order. The type stored on each row is what
// ParseProtobufResult later reads to sort row j of the reply into put, update or delete results.
void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<BatchWriteRowRequest>& req,
                                               MessagePtr* out) {
    auto* message = Create<pb::BatchWriteRowRequest>(out);
    for (const auto& [tableName, changes] : req->GetRowPutChanges()) {
        BuildRowChange(pb::PUT, tableName, changes, message);
    }
    for (const auto& [tableName, changes] : req->GetRowUpdateChanges()) {
        BuildRowChange(pb::UPDATE, tableName, changes, message);
    }
    for (const auto& [tableName, changes] : req->GetRowDeleteChanges()) {
        BuildRowChange(pb::DELETE, tableName, changes, message);
    }
    FillTransactionId(*req, message);
    // Atomicity is sent only when the caller set it, and the batch merge copies it into each
    // resend the same way.
    if (req->HasIsAtomic()) {
        message->set_is_atomic(req->GetIsAtomic());
    }
}

// ---- Results ----

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<GetRowResult>* r) {
    ParseSingleRow<GetRowResult, pb::GetRowResponse>(msg, r, true);
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<PutRowResult>* r) {
    ParseSingleRow<PutRowResult, pb::PutRowResponse>(msg, r, false);
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<UpdateRowResult>* r) {
    ParseSingleRow<UpdateRowResult, pb::UpdateRowResponse>(msg, r, false);
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<DeleteRowResult>* r) {
    ParseSingleRow<DeleteRowResult, pb::DeleteRowResponse>(msg, r, false);
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<GetRangeResult>* r) {
    // As with the single rows, when As yields no message, *r is left as it was.
    const auto* message = As<pb::GetRangeResponse>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<GetRangeResult>();
    *r = result;
    result->SetConsumedCapacity(builder_util::Consumed(message->consumed()));
    if (!message->rows().empty()) {
        // All rows arrive as one plain-buffer block and are read in a single pass; an empty block
        // leaves the result with no rows set.
        PlainBufferInputStream input(message->rows());
        PlainBufferCodedInputStream coded(&input);
        result->SetRows(coded.ReadRows());
    }
    // The next start key travels as a plain-buffer row, so it is decoded as a row and only its
    // primary key is kept. Without the field, the result's next start key stays unset.
    if (message->has_next_start_primary_key()) {
        result->SetNextStartPrimaryKey(
            DecodeRow(message->next_start_primary_key())->GetPrimaryKey());
    }
}

// firstRequest must be the request as first sent, because the merged reply keeps the first reply's
// shape. Row j of table i then answers row j of table i of that request, whose type picks the
// result list.
void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& firstRequest, const MessagePtr& msg,
                                              std::shared_ptr<BatchWriteRowResult>* r) {
    const auto* message = As<pb::BatchWriteRowResponse>(msg);
    if (message == nullptr) return;
    const auto* request = As<pb::BatchWriteRowRequest>(firstRequest);
    // Every reply row is filed by the request row at its place; a reply that has no such row
    // does not answer this request.
    bool fits = request != nullptr && message->tables_size() <= request->tables_size();
    // For example, a request table of 3 rows answered by a reply table of 4 is refused, since the
    // fourth reply row would have no request row whose type could be read. A firstRequest for
    // which As yields nothing is refused too.
    for (int i = 0; fits && i < message->tables_size(); ++i) {
        fits = message->tables(i).rows_size() <= request->tables(i).rows_size();
    }
    if (!fits) {
        throw LODOClientException("The batch response does not match the request.");
    }
    auto result = std::make_shared<BatchWriteRowResult>();
    *r = result;
    for (int i = 0; i < message->tables_size(); ++i) {
        const auto& table = message->tables(i);
        for (int j = 0; j < table.rows_size(); ++j) {
            BatchWriteRowResult::RowResult rowResult(table.table_name());
            builder_util::FillRowResult(table.rows(j), &rowResult);
            // A row type other than the three listed adds no result for that row.
            switch (request->tables(i).rows(j).type()) {
                case pb::PUT:
                    result->AddPutRowResult(rowResult);
                    break;
                case pb::UPDATE:
                    result->AddUpdateRowResult(rowResult);
                    break;
                case pb::DELETE:
                    result->AddDeleteRowResult(rowResult);
                    break;
            }
        }
    }
}

}  // namespace torrimo::cellvane
