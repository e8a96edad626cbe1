// LODOProtocolBuilder: where the client's request and result model meets the protocol
// messages of the table service. Static and stateless: per operation it builds the request
// message, parses a reply body into the response message, and turns that message into the
// result; it parses error bodies, converts values both ways, turns column conditions into
// filter bytes and merges partial batch replies across retries. Every failure throws
// LODOClientException; nothing here logs.
//
// Messages travel as shared pointers to google::protobuf::Message. Every message is serialised
// only after an initialisation check, and every body is parsed with an explicit size limit and
// initialisation check, so neither a missing field nor an oversized reply reaches the library's
// fatal paths.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lodo/coreimpl/lodo_condition.h"
#include "lodo/coreimpl/lodo_request.h"
#include "lodo/coreimpl/lodo_row_request.h"
#include "lodo/coreimpl/lodo_table_meta.h"
#include "lodo/protocol/cellvane.pb.h"
#include "lodo/protocol/cellvane_filter.pb.h"

namespace torrimo::cellvane {

namespace pb = com::torrimo::cellvane::protocol;

class LODOProtocolBuilder {
  public:
    using MessagePtr = std::shared_ptr<google::protobuf::Message>;

    // Largest body that is parsed; one byte more is refused.
    static constexpr size_t kMaxBodySize = 67108864;

    // Serialises `message`; a message missing a required field throws "Required fields are
    // missing.", a failing serialisation `failure`.
    static void SerializeMessage(const google::protobuf::Message& message, std::string* out,
                                 const char* failure);
    // Parses a whole body into `message`: false when it is too large, malformed or missing a
    // required field.
    static bool ParseMessage(const std::string& body, google::protobuf::Message* message);

    // ---- Requests ----
    static void BuildProtobufRequest(const std::shared_ptr<CreateTableRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<ListTableRequest>& req, MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<DescribeTableRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<UpdateTableRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<DeleteTableRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<CreateIndexRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<DropIndexRequest>& req, MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<StartLocalTransactionRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<CommitTransactionRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<AbortTransactionRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<ComputeSplitsBySizeRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<DescribeTableSecretRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<GetRowRequest>& req, MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<PutRowRequest>& req, MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<UpdateRowRequest>& req, MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<DeleteRowRequest>& req, MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<GetRangeRequest>& req, MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<BatchWriteRowRequest>& req,
                                     MessagePtr* out);
    static void BuildProtobufRequest(const std::shared_ptr<BatchGetRowRequest>& req,
                                     MessagePtr* out);

    // ---- Reply bodies: "Invalid response body." when the body does not parse ----
#define KESTRUN_LODO_PARSE_RESPONSE(Result)                                                     \
    static void ParseProtobufResponse(const std::string& body, std::shared_ptr<Result>* result, \
                                      MessagePtr* message)
    KESTRUN_LODO_PARSE_RESPONSE(CreateTableResult);
    KESTRUN_LODO_PARSE_RESPONSE(ListTableResult);
    KESTRUN_LODO_PARSE_RESPONSE(DescribeTableResult);
    KESTRUN_LODO_PARSE_RESPONSE(UpdateTableResult);
    KESTRUN_LODO_PARSE_RESPONSE(DeleteTableResult);
    KESTRUN_LODO_PARSE_RESPONSE(CreateIndexResult);
    KESTRUN_LODO_PARSE_RESPONSE(DropIndexResult);
    KESTRUN_LODO_PARSE_RESPONSE(StartLocalTransactionResult);
    KESTRUN_LODO_PARSE_RESPONSE(CommitTransactionResult);
    KESTRUN_LODO_PARSE_RESPONSE(AbortTransactionResult);
    KESTRUN_LODO_PARSE_RESPONSE(ComputeSplitsBySizeResult);
    KESTRUN_LODO_PARSE_RESPONSE(DescribeTableSecretResult);
    KESTRUN_LODO_PARSE_RESPONSE(GetRowResult);
    KESTRUN_LODO_PARSE_RESPONSE(PutRowResult);
    KESTRUN_LODO_PARSE_RESPONSE(UpdateRowResult);
    KESTRUN_LODO_PARSE_RESPONSE(DeleteRowResult);
    KESTRUN_LODO_PARSE_RESPONSE(GetRangeResult);
    KESTRUN_LODO_PARSE_RESPONSE(BatchWriteRowResult);
    KESTRUN_LODO_PARSE_RESPONSE(BatchGetRowResult);
#undef KESTRUN_LODO_PARSE_RESPONSE

    static void ParseErrorResponse(const std::string& body, Error* error, MessagePtr* message);

    // ---- Results; an empty message handle leaves the result pointer as it was ----
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<CreateTableResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<ListTableResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<DescribeTableResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<UpdateTableResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<DeleteTableResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<CreateIndexResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<DropIndexResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg,
                                    std::shared_ptr<StartLocalTransactionResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg,
                                    std::shared_ptr<CommitTransactionResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg,
                                    std::shared_ptr<AbortTransactionResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg,
                                    std::shared_ptr<ComputeSplitsBySizeResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg,
                                    std::shared_ptr<DescribeTableSecretResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<GetRowResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<PutRowResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<UpdateRowResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<DeleteRowResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<GetRangeResult>* r);
    static void ParseProtobufResult(const MessagePtr& msg, std::shared_ptr<BatchGetRowResult>* r);
    // Reads the merged reply against the request as first sent, row by row.
    static void ParseProtobufResult(const MessagePtr& firstRequest, const MessagePtr& msg,
                                    std::shared_ptr<BatchWriteRowResult>* r);

    // ---- Batch reply merging (after every status-200 reply of a batch call) ----
    static void MergeBatchResponse(const std::string& actionName, MessagePtr& firstRequest,
                                   MessagePtr& mergedResponse, MessagePtr& request,
                                   MessagePtr& response, std::vector<Error>* errors);
    static void MergeBatchWriteRowResponse(MessagePtr& firstRequest, MessagePtr& mergedResponse,
                                           MessagePtr& request, MessagePtr& response,
                                           std::vector<Error>* errors);
    static void MergeBatchGetRowResponse(MessagePtr& firstRequest, MessagePtr& mergedResponse,
                                         MessagePtr& request, MessagePtr& response,
                                         std::vector<Error>* errors);

    // ---- Row operations: pieces ----
    template <typename Change>
    static void BuildRowChange(pb::OperationType type, const std::string& tableName,
                               const std::list<Change>& changes, pb::BatchWriteRowRequest* message);
    static void CheckPrimaryKeyInfValue(const PrimaryKey& key);
    static std::string ToSingleCondition(const SingleColumnCondition* condition);
    static std::string ToCompositeCondition(const CompositeColumnCondition* condition);
    static std::string ToFilter(const ColumnCondition* condition);

    // ---- Conversions ----
    static void ToError(const pb::Error& from, Error* to);
    static void ToReservedThroughputDetails(const pb::ReservedThroughputDetails& from,
                                            ReservedThroughputDetails* to);
    static void ToReservedThroughput(const ReservedThroughput& from, pb::ReservedThroughput* to);
    static void ToReservedThroughput(const pb::ReservedThroughput& from, ReservedThroughput* to);
    static void ToTableOptions(const TableOptions& from, pb::TableOptions* to);
    static void ToTableOptions(const pb::TableOptions& from, TableOptions& to);
    static void ToTimeRange(const TimeRange& from, pb::TimeRange* to);
    static void ToConsumedCapacity(const pb::ConsumedCapacity& from, ConsumedCapacity* to);
    static void ToTableMeta(const TableMeta& from, pb::TableMeta* to);
    static void ToTableMeta(const pb::TableMeta& from, TableMeta* to);
    static void ToIndexMeta(const IndexMeta& from, pb::IndexMeta* to);
    static void ToIndexMeta(const pb::IndexMeta& from, IndexMeta* to);

    static pb::PrimaryKeyType ToPrimaryKeyType(PrimaryKeyType v);
    static PrimaryKeyType ToPrimaryKeyType(pb::PrimaryKeyType v);
    static pb::PrimaryKeyOption ToPrimaryKeyOption(PrimaryKeyOption v);
    static PrimaryKeyOption ToPrimaryKeyOption(pb::PrimaryKeyOption v);
    static pb::DefinedColumnType ToDefinedColumnType(DefinedColumnType v);
    static DefinedColumnType ToDefinedColumnType(pb::DefinedColumnType v);
    static pb::IndexType ToIndexType(IndexType v);
    static IndexType ToIndexType(pb::IndexType v);
    static pb::IndexUpdateMode ToIndexUpdateMode(IndexUpdateMode v);
    static IndexUpdateMode ToIndexUpdateMode(pb::IndexUpdateMode v);
    static pb::Direction ToDirection(RangeRowQueryCriteria::Direction v);
    static pb::ComparatorType ToComparatorType(SingleColumnCondition::CompareOperator v);
    static pb::LogicalOperator ToLogicalOperator(CompositeColumnCondition::LogicOperator v);
    static pb::FilterType ToFilterType(ColumnConditionType v);
    static pb::RowExistenceExpectation ToRowExistence(RowExistenceExpectation v);
    static pb::ReturnType ToReturnType(ReturnType v);
    static pb::BuildInAggFunctionType ToBuildInAggFunctionType(AggFunctionType v);
    static pb::BuildInGroupByFunctionType ToBuildInGroupByFunctionType(GroupByFunctionType v);
    // Bloom filter types are copied by number; one outside the protocol's is refused here.
    static pb::BloomFilterType ToBloomFilterType(BloomFilterType v);
};

}  // namespace torrimo::cellvane
