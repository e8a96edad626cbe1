// LODOProtocolBuilder: requests and results of the table, index, transaction, split and
// model-type operations, and the result of a batch read.
#include <deque>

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

// Appends one column per schema entry the key lacks, each holding `value`.
void ComplementPrimaryKey(PrimaryKey* key, const IVector<PrimaryKeySchema>& schema,
                          const PrimaryKeyValue& value) {
    // The loop starts at the key's current column count, so only trailing schema columns are
    // added, and a key already as long as the schema is left unchanged. With a three-column schema
    // and a one-column key, the second and third schema names are added, each holding `value`.
    for (int64_t i = static_cast<int64_t>(key->GetPrimaryKeyColumnsSize()); i < schema.Size();
         ++i) {
        key->AddPrimaryKeyColumn(schema.Get(static_cast<long>(i)).GetName(), value);
    }
}

// Results that take nothing from the reply.
template <typename Result>
void PlainResult(std::shared_ptr<Result>* result) {
    *result = std::make_shared<Result>();
}

}  // namespace

// Meta, throughput and options are always copied. The partitions and the local-transaction flag
// below go into the message only when the request carries them, so an unset part is left to the
// message's own default.
void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<CreateTableRequest>& req,
                                               MessagePtr* out) {
    auto* message = Create<pb::CreateTableRequest>(out);
    ToTableMeta(req->GetTableMeta(), message->mutable_table_meta());
    ToReservedThroughput(req->GetReservedThroughput(), message->mutable_reserved_throughput());
    ToTableOptions(req->GetTableOptions(), message->mutable_table_options());
    // Each range's begin and end are serialized as single primary-key values, one partition per
    // range in list order. A range list that was set but is empty adds no partitions.
    if (req->HasPartitionRanges()) {
        for (const auto& range : req->GetPartitionRanges()) {
            pb::PartitionRange* partition = message->add_partitions();
            partition->set_begin(PlainBufferBuilder::SerializePrimaryKeyValue(range.GetBegin()));
            partition->set_end(PlainBufferBuilder::SerializePrimaryKeyValue(range.GetEnd()));
        }
    }
    // Indexes are sent in the order they were added, and an empty list adds none.
    for (const auto& index : req->GetIndex()) {
        ToIndexMeta(index, message->add_index_metas());
    }
    // Checking first keeps IsLocalTxnEnabled from being asked for an unset value. It also leaves
    // the flag absent from the message rather than sending false.
    if (req->HasEnableLocalTxnSet()) {
        message->set_enable_local_txn(req->IsLocalTxnEnabled());
    }
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<ListTableRequest>&,
                                               MessagePtr* out) {
    // The list request carries no fields, so only an empty message is created.
    Create<pb::ListTableRequest>(out);
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<DescribeTableRequest>& req,
                                               MessagePtr* out) {
    Create<pb::DescribeTableRequest>(out)->set_table_name(req->GetTableName());
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<UpdateTableRequest>& req,
                                               MessagePtr* out) {
    auto* message = Create<pb::UpdateTableRequest>(out);
    message->set_table_name(req->GetTableName());
    // Only the parts the caller set are written, so with neither set the message holds just the
    // table name.
    if (req->HasReservedThroughputForUpdate()) {
        ToReservedThroughput(req->GetReservedThroughputForUpdate(),
                             message->mutable_reserved_throughput());
    }
    if (req->HasTableOptionsForUpdate()) {
        ToTableOptions(req->GetTableOptionsForUpdate(), message->mutable_table_options());
    }
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<DeleteTableRequest>& req,
                                               MessagePtr* out) {
    Create<pb::DeleteTableRequest>(out)->set_table_name(req->GetTableName());
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<CreateIndexRequest>& req,
                                               MessagePtr* out) {
    auto* message = Create<pb::CreateIndexRequest>(out);
    message->set_main_table_name(req->GetMainTableName());
    ToIndexMeta(req->GetIndexMeta(), message->mutable_index_meta());
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<DropIndexRequest>& req,
                                               MessagePtr* out) {
    auto* message = Create<pb::DropIndexRequest>(out);
    message->set_main_table_name(req->GetMainTableName());
    message->set_index_name(req->GetIndexName());
}

void LODOProtocolBuilder::BuildProtobufRequest(
    const std::shared_ptr<StartLocalTransactionRequest>& req, MessagePtr* out) {
    auto* message = Create<pb::StartLocalTransactionRequest>(out);
    message->set_table_name(req->GetTableName());
    // The key is encoded whole with SerializePrimaryKey, unlike partition bounds, which are
    // encoded value by value.
    message->set_key(PlainBufferBuilder::SerializePrimaryKey(req->GetPrimaryKey()));
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<CommitTransactionRequest>& req,
                                               MessagePtr* out) {
    Create<pb::CommitTransactionRequest>(out)->set_transaction_id(req->GetTransactionId());
}

void LODOProtocolBuilder::BuildProtobufRequest(const std::shared_ptr<AbortTransactionRequest>& req,
                                               MessagePtr* out) {
    Create<pb::AbortTransactionRequest>(out)->set_transaction_id(req->GetTransactionId());
}

void LODOProtocolBuilder::BuildProtobufRequest(
    const std::shared_ptr<ComputeSplitsBySizeRequest>& req, MessagePtr* out) {
    // The four values are copied unchanged and no range checks are made here, so a zero or
    // negative size reaches the service as given.
    auto* message = Create<pb::ComputeSplitPointsBySizeRequest>(out);
    message->set_table_name(req->GetTableName());
    message->set_split_size(req->GetSplitSize());
    message->set_split_size_unit_in_byte(req->GetSplitSizeUnitInByte());
    message->set_split_point_limit(req->GetSplitPointLimit());
}

void LODOProtocolBuilder::BuildProtobufRequest(
    const std::shared_ptr<DescribeTableSecretRequest>& req, MessagePtr* out) {
    Create<pb::DescribeTableSecretRequest>(out)->set_table_name(req->GetTableName());
}

// ---- Results ----

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr&,
                                              std::shared_ptr<CreateTableResult>* r) {
    // The reply body is never read, so even an empty handle or a reply of another type yields a
    // fresh default result with empty ids.
    PlainResult(r);
}
void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr&,
                                              std::shared_ptr<UpdateTableResult>* r) {
    PlainResult(r);
}
void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr&,
                                              std::shared_ptr<DeleteTableResult>* r) {
    PlainResult(r);
}
void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr&,
                                              std::shared_ptr<CreateIndexResult>* r) {
    PlainResult(r);
}
void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr&,
                                              std::shared_ptr<DropIndexResult>* r) {
    PlainResult(r);
}
void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr&,
                                              std::shared_ptr<CommitTransactionResult>* r) {
    PlainResult(r);
}
void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr&,
                                              std::shared_ptr<AbortTransactionResult>* r) {
    PlainResult(r);
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<ListTableResult>* r) {
    // As returns null for an empty handle and throws for a reply of another type. On null the
    // output pointer is left as it was.
    const auto* message = As<pb::ListTableResponse>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<ListTableResult>();
    *r = result;
    // Names are appended in reply order, and duplicates are kept.
    for (const auto& name : message->table_names()) {
        result->AddTableName(name);
    }
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<StartLocalTransactionResult>* r) {
    const auto* message = As<pb::StartLocalTransactionResponse>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<StartLocalTransactionResult>();
    *r = result;
    result->SetTransactionId(message->transaction_id());
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<DescribeTableSecretResult>* r) {
    const auto* message = As<pb::DescribeTableSecretResponse>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<DescribeTableSecretResult>();
    *r = result;
    // The three known model types become 0, 1 and 2. Any other value leaves the result's default
    // of 0.
    switch (message->table_meta_secret().model_type()) {
        case pb::LEGACY:
            result->SetModelType(0);
            break;
        case pb::HBASE_COMPATIBLE:
            result->SetModelType(1);
            break;
        case pb::CELLVANE:
            result->SetModelType(2);
            break;
    }
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<DescribeTableResult>* r) {
    const auto* message = As<pb::DescribeTableResponse>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<DescribeTableResult>();
    *r = result;
    TableMeta meta;
    ToTableMeta(message->table_meta(), &meta);
    result->SetTableMeta(meta);
    ReservedThroughputDetails details;
    ToReservedThroughputDetails(message->reserved_throughput_details(), &details);
    result->SetReservedThroughputDetails(details);
    TableOptions options;
    ToTableOptions(message->table_options(), options);
    result->SetTableOptions(options);
    // The status number from the reply is cast straight to TableStatus with no range check.
    result->SetTableStatus(static_cast<TableStatus>(message->table_status()));
    std::deque<PrimaryKey> splits;
    // Each shard split arrives as an encoded row, and only its primary key is kept, in reply
    // order.
    for (const auto& bytes : message->shard_splits()) {
        splits.push_back(DecodeRow(bytes)->GetPrimaryKey());
    }
    result->SetShardSplits(splits);
    std::list<IndexMeta> indexes;
    for (const auto& index : message->index_metas()) {
        // A default IndexMeta is appended first and then filled in place, so the list keeps reply
        // order without a copy.
        ToIndexMeta(index, &indexes.emplace_back());
    }
    result->SetIndexMetas(indexes);
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<ComputeSplitsBySizeResult>* r) {
    const auto* message = As<pb::ComputeSplitPointsBySizeResponse>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<ComputeSplitsBySizeResult>();
    *r = result;
    // Read and write units are set only when the reply has them, so an absent one keeps whatever
    // the result started with.
    const pb::CapacityUnit& unit = message->consumed().capacity_unit();
    if (unit.has_read()) result->MutableConsumedCapacity().SetReadCapacityUnit(unit.read());
    if (unit.has_write()) result->MutableConsumedCapacity().SetWriteCapacityUnit(unit.write());

    IVector<PrimaryKeySchema>& schema = result->MutableSchema();
    // Schema entries are appended in reply order, and an entry's option is set only when the reply
    // carries one.
    for (const auto& entry : message->schema()) {
        PrimaryKeySchema& added = schema.Append();
        added.SetName(entry.name());
        added.SetType(ToPrimaryKeyType(entry.type()));
        if (entry.has_option()) {
            added.SetOption(ToPrimaryKeyOption(entry.option()));
        }
    }

    const PrimaryKeyValue infMin{InfMin()};
    const PrimaryKeyValue infMax{InfMax()};
    IVector<Split>& splits = result->MutableSplits();
    // The first split's lower bound is a key holding InfMin in every schema column.
    auto lower = std::make_shared<PrimaryKey>();
    ComplementPrimaryKey(lower.get(), schema, infMin);
    // Each split point closes the current split and opens the next, and the same shared key
    // becomes this split's upper bound and the next one's lower bound. With points p1 and p2 the
    // splits are [all-InfMin, p1], [p1, p2] and [p2, all-InfMax]. So n points give n+1 splits, and
    // zero points give one split covering the whole key space.
    for (const auto& point : message->split_points()) {
        Split& split = splits.Append();
        PrimaryKey decoded = DecodeRow(point)->GetPrimaryKey();
        split.SetLowerBound(lower);
        auto upper = std::make_shared<PrimaryKey>(decoded);
        // A point may carry fewer columns than the schema, and its missing trailing columns are
        // filled with InfMin. On a two-column schema, a one-column point p becomes (p, InfMin).
        ComplementPrimaryKey(upper.get(), schema, infMin);
        split.SetUpperBound(upper);
        lower = upper;
    }
    // The final split always exists. It runs from the last point, or from the all-InfMin key when
    // there are no points, to a key holding InfMax in every column.
    Split& last = splits.Append();
    last.SetLowerBound(lower);
    auto upper = std::make_shared<PrimaryKey>();
    ComplementPrimaryKey(upper.get(), schema, infMax);
    last.SetUpperBound(upper);

    // Locations arrive run-length encoded: each entry names a location and how many consecutive
    // splits it covers. For three splits, {A, 2} then {B, 1} assigns A, A, B. A repeat of zero or
    // less covers nothing.
    int64_t index = 0;
    for (const auto& location : message->locations()) {
        for (int64_t count = location.repeat(); count > 0; --count) {
            // Too many locations throw before any index past the end is touched. Splits already
            // given a location keep it, and *r already points to this partly filled result.
            if (index >= splits.Size()) {
                throw LODOClientException("Locations length is incorrect.");
            }
            splits.MutableGet(static_cast<long>(index)).SetLocation(location.location());
            ++index;
        }
    }
    // Too few locations also throw, so a normal return means every split has a location from the
    // reply.
    if (index != splits.Size()) {
        throw LODOClientException("Locations length is incorrect.");
    }
}

void LODOProtocolBuilder::ParseProtobufResult(const MessagePtr& msg,
                                              std::shared_ptr<BatchGetRowResult>* r) {
    const auto* message = As<pb::BatchGetRowResponse>(msg);
    if (message == nullptr) return;
    auto result = std::make_shared<BatchGetRowResult>();
    *r = result;
    // Rows are flattened table by table in reply order. Each RowResult carries its own table's
    // name.
    for (const auto& table : message->tables()) {
        for (const auto& row : table.rows()) {
            BatchGetRowResult::RowResult rowResult(table.table_name());
            // A successful row gets its capacity and, if non-empty, its decoded row. A failed row
            // gets the converted error instead.
            builder_util::FillRowResult(row, &rowResult);
            result->AddRowResult(rowResult);
        }
    }
}

}  // namespace torrimo::cellvane
