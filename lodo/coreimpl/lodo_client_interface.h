// ILodoClient: the operations of a table-service client, and the action names that the client
// posts them to. Every operation blocks its caller and throws LODOException for a failed call,
// LODOClientException for a failure found on the client side.
#pragma once

#include <memory>

#include "lodo/coreimpl/lodo_request.h"
#include "lodo/coreimpl/lodo_row_request.h"

namespace torrimo::cellvane {

// Only named as a shared_ptr return type here.
class RowRangeIterator;

// The action names each operation is posted to. KestrunRetryStrategy::IsIdempotent compares
// against its own literal copies, so renaming a value here changes which actions it retries.
inline constexpr char kAPICreateTable[] = "CreateTable";
inline constexpr char kAPIListTable[] = "ListTable";
inline constexpr char kAPIDescribeTable[] = "DescribeTable";
// DescribeTableSecret, CreateIndex and DropIndex have no virtual in ILodoClient. Only the concrete
// client classes declare them.
inline constexpr char kAPIDescribeTableSecret[] = "DescribeTableSecret";
inline constexpr char kAPIDeleteTable[] = "DeleteTable";
inline constexpr char kAPIUpdateTable[] = "UpdateTable";
inline constexpr char kAPIGetRow[] = "GetRow";
inline constexpr char kAPIPutRow[] = "PutRow";
inline constexpr char kAPIUpdateRow[] = "UpdateRow";
inline constexpr char kAPIDeleteRow[] = "DeleteRow";
inline constexpr char kAPIBatchGetRow[] = "BatchGetRow";
inline constexpr char kAPIBatchWriteRow[] = "BatchWriteRow";
inline constexpr char kAPIGetRange[] = "GetRange";
inline constexpr char kAPIComputeSplitPointsBySize[] = "ComputeSplitPointsBySize";
inline constexpr char kAPIStartLocalTransaction[] = "StartLocalTransaction";
inline constexpr char kAPICommitTransaction[] = "CommitTransaction";
inline constexpr char kAPIAbortTransaction[] = "AbortTransaction";
inline constexpr char kAPICreateIndex[] = "CreateIndex";
inline constexpr char kAPIDropIndex[] = "DropIndex";

// The operations callers can use without knowing the implementation class. The extra operations
// are not part of it.
class ILodoClient {
  public:
    virtual ~ILodoClient() = default;

    // Not in the idempotent set, so the default strategy retries it only for busy or throttled
    // codes.
    virtual std::shared_ptr<CreateTableResult> CreateTable(
        const std::shared_ptr<CreateTableRequest>& request) = 0;
    // The only operation taking no request.
    virtual std::shared_ptr<ListTableResult> ListTable() = 0;
    virtual std::shared_ptr<DescribeTableResult> DescribeTable(
        const std::shared_ptr<DescribeTableRequest>& request) = 0;
    virtual std::shared_ptr<ComputeSplitsBySizeResult> ComputeSplitsBySize(
        const std::shared_ptr<ComputeSplitsBySizeRequest>& request) = 0;
    virtual std::shared_ptr<DeleteTableResult> DeleteTable(
        const std::shared_ptr<DeleteTableRequest>& request) = 0;
    virtual std::shared_ptr<UpdateTableResult> UpdateTable(
        const std::shared_ptr<UpdateTableRequest>& request) = 0;
    virtual std::shared_ptr<GetRowResult> GetRow(const std::shared_ptr<GetRowRequest>& request) = 0;
    // Counted as idempotent by the default strategy, so transport failures and 5xx replies are
    // retried.
    virtual std::shared_ptr<PutRowResult> PutRow(const std::shared_ptr<PutRowRequest>& request) = 0;
    virtual std::shared_ptr<UpdateRowResult> UpdateRow(
        const std::shared_ptr<UpdateRowRequest>& request) = 0;
    virtual std::shared_ptr<DeleteRowResult> DeleteRow(
        const std::shared_ptr<DeleteRowRequest>& request) = 0;
    virtual std::shared_ptr<BatchGetRowResult> BatchGetRow(
        const std::shared_ptr<BatchGetRowRequest>& request) = 0;
    virtual std::shared_ptr<BatchWriteRowResult> BatchWriteRow(
        const std::shared_ptr<BatchWriteRowRequest>& request) = 0;
    virtual std::shared_ptr<GetRangeResult> GetRange(
        const std::shared_ptr<GetRangeRequest>& request) = 0;
    // Has no action constant of its own and no entry in the operation lists, so each
    // implementation declares it by hand.
    virtual std::shared_ptr<RowRangeIterator> GetRangeIterator(
        const std::shared_ptr<GetRangeRequest>& request) = 0;
    // Transaction actions are non-idempotent for the default strategy; a lost reply is not
    // retried.
    virtual std::shared_ptr<StartLocalTransactionResult> StartLocalTransaction(
        const std::shared_ptr<StartLocalTransactionRequest>& request) = 0;
    virtual std::shared_ptr<CommitTransactionResult> CommitTransaction(
        const std::shared_ptr<CommitTransactionRequest>& request) = 0;
    virtual std::shared_ptr<AbortTransactionResult> AbortTransaction(
        const std::shared_ptr<AbortTransactionRequest>& request) = 0;
};

}  // namespace torrimo::cellvane
