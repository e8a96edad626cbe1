// Requests and results shared by every operation of the table-service client: the bases
// LODORequest, LODOTxnRequest and LODOResult, and the requests and results of the table, index,
// transaction, split and model-type operations. Plain copyable value classes; the rules a request
// must satisfy are checked when its protocol message is built.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include "lodo/coreimpl/lodo_table_meta.h"
#include "lodo/coreimpl/lodo_value.h"
#include "lodo/coreimpl/optional_value.h"

namespace torrimo::cellvane {

// This is the root of every request type. The virtual destructor lets a request be destroyed
// through a base pointer.
class LODORequest {
  public:
    virtual ~LODORequest() = default;
};

// A request that may run inside a local transaction; an empty id means none.
class LODOTxnRequest : public LODORequest {
  public:
    // This field is public and starts empty, so a request is outside a transaction unless a caller
    // sets an id.
    std::string mTransactionId;
};

// This is the base of every result and holds the request and trace ids. Both ids start empty under
// the default constructor.
class LODOResult {
  public:
    LODOResult() = default;
    LODOResult(const std::string& requestId, const std::string& traceId)
        : mRequestId(requestId), mTraceId(traceId) {}
    LODOResult(const LODOResult&) = default;
    LODOResult& operator=(const LODOResult&) = default;
    virtual ~LODOResult() = default;

    // The accessors are virtual, so a derived result can override how its ids are read or stored.
    virtual const std::string& GetRequestId() const { return mRequestId; }
    virtual void SetRequestId(const std::string& id) { mRequestId = id; }
    virtual const std::string& GetTraceId() const { return mTraceId; }
    virtual void SetTraceId(const std::string& id) { mTraceId = id; }

  private:
    std::string mRequestId;
    std::string mTraceId;
};

// ---- Table operations ----

class ListTableRequest : public LODORequest {};

class CreateTableRequest : public LODORequest {
  public:
    // This constructor leaves partition ranges and the local-transaction flag unset and the index
    // list empty, so the builder omits all three.
    CreateTableRequest(const TableMeta& meta, const ReservedThroughput& throughput,
                       const TableOptions& options)
        : mTableMeta(meta), mReservedThroughput(throughput), mTableOptions(options) {}
    // This constructor delegates to the three-argument form and then marks the ranges as set, so
    // HasPartitionRanges is true even for an empty list.
    CreateTableRequest(const TableMeta& meta, const ReservedThroughput& throughput,
                       const TableOptions& options, const std::list<PartitionRange>& ranges)
        : CreateTableRequest(meta, throughput, options) {
        mPartitionRanges.SetValue(ranges);
    }

    const TableMeta& GetTableMeta() const { return mTableMeta; }
    void SetTableMeta(const TableMeta& meta) { mTableMeta = meta; }
    const ReservedThroughput& GetReservedThroughput() const { return mReservedThroughput; }
    void SetReservedThroughput(const ReservedThroughput& t) { mReservedThroughput = t; }
    const TableOptions& GetTableOptions() const { return mTableOptions; }
    void SetTableOptions(const TableOptions& options) { mTableOptions = options; }
    bool HasPartitionRanges() const { return mPartitionRanges.HasValue(); }
    // Call this only when HasPartitionRanges is true, as the builder does.
    const std::list<PartitionRange>& GetPartitionRanges() const {
        return mPartitionRanges.GetValue();
    }
    void SetPartitionRanges(const std::list<PartitionRange>& ranges) {
        mPartitionRanges.SetValue(ranges);
    }
    const std::list<IndexMeta>& GetIndex() const { return mIndexes; }
    // Both overloads append in call order, keep duplicates and never clear earlier entries.
    void AddIndex(const IndexMeta& index) { mIndexes.push_back(index); }
    void AddIndex(const std::list<IndexMeta>& indexes) {
        mIndexes.insert(mIndexes.end(), indexes.begin(), indexes.end());
    }
    bool HasEnableLocalTxnSet() const { return mEnableLocalTxn.HasValue(); }
    // The message is handed to GetValue for the unset case. Check HasEnableLocalTxnSet first, as
    // the builder does.
    bool IsLocalTxnEnabled() const {
        return mEnableLocalTxn.GetValue("EnableLocalTxn is not set.");
    }
    void SetLocalTxnEnabled(bool enabled) { mEnableLocalTxn.SetValue(enabled); }

  private:
    TableMeta mTableMeta;
    ReservedThroughput mReservedThroughput;
    TableOptions mTableOptions;
    // The optional wrappers tell "never set" apart from an empty list or false, and that decides
    // whether the field is sent at all.
    OptionalValue<std::list<PartitionRange>> mPartitionRanges;
    std::list<IndexMeta> mIndexes;
    OptionalValue<bool> mEnableLocalTxn;
};

// A request that names one table.
class TableNameRequest : public LODORequest {
  public:
    explicit TableNameRequest(const std::string& tableName) : mTableName(tableName) {}

    const std::string& GetTableName() const { return mTableName; }
    void SetTableName(const std::string& name) { mTableName = name; }

  private:
    std::string mTableName;
};

// Describe, delete and model-type requests carry only the table name and reuse its constructor.
class DescribeTableRequest : public TableNameRequest {
  public:
    using TableNameRequest::TableNameRequest;
};

class DeleteTableRequest : public TableNameRequest {
  public:
    using TableNameRequest::TableNameRequest;
};

class DescribeTableSecretRequest : public TableNameRequest {
  public:
    using TableNameRequest::TableNameRequest;
};

class UpdateTableRequest : public TableNameRequest {
  public:
    using TableNameRequest::TableNameRequest;

    bool HasReservedThroughputForUpdate() const { return mThroughput.HasValue(); }
    const ReservedThroughput& GetReservedThroughputForUpdate() const {
        return mThroughput.GetValue();
    }
    void SetReservedThroughputForUpdate(const ReservedThroughput& t) { mThroughput.SetValue(t); }
    bool HasTableOptionsForUpdate() const { return mOptions.HasValue(); }
    const TableOptions& GetTableOptionsForUpdate() const { return mOptions.GetValue(); }
    void SetTableOptionsForUpdate(const TableOptions& options) { mOptions.SetValue(options); }

  private:
    // Each part is optional on its own, and the builder writes only those set. An update can
    // therefore carry throughput, options, both or neither.
    OptionalValue<ReservedThroughput> mThroughput;
    OptionalValue<TableOptions> mOptions;
};

class CreateIndexRequest : public LODORequest {
  public:
    const std::string& GetMainTableName() const { return mMainTableName; }
    void SetMainTableName(const std::string& name) { mMainTableName = name; }
    const IndexMeta& GetIndexMeta() const { return mIndexMeta; }
    void SetIndexMeta(const IndexMeta& meta) { mIndexMeta = meta; }
    bool GetIncludeBaseData() const { return mIncludeBaseData; }
    void SetIncludeBaseData(bool v) { mIncludeBaseData = v; }

  private:
    std::string mMainTableName;
    IndexMeta mIndexMeta;
    bool mIncludeBaseData = false;
};

class DropIndexRequest : public LODORequest {
  public:
    DropIndexRequest() = default;
    DropIndexRequest(const std::string& mainTableName, const std::string& indexName)
        : mMainTableName(mainTableName), mIndexName(indexName) {}

    const std::string& GetMainTableName() const { return mMainTableName; }
    void SetMainTableName(const std::string& name) { mMainTableName = name; }
    const std::string& GetIndexName() const { return mIndexName; }
    void SetIndexName(const std::string& name) { mIndexName = name; }

  private:
    std::string mMainTableName;
    std::string mIndexName;
};

class StartLocalTransactionRequest : public LODORequest {
  public:
    // The table and key are fixed at construction and have no setters. The key is serialized whole
    // when the message is built.
    StartLocalTransactionRequest(const std::string& tableName, const PrimaryKey& key)
        : mTableName(tableName), mPrimaryKey(key) {}

    const std::string& GetTableName() const { return mTableName; }
    const PrimaryKey& GetPrimaryKey() const { return mPrimaryKey; }

  private:
    std::string mTableName;
    PrimaryKey mPrimaryKey;
};

// Commit or abort of a local transaction.
class TransactionIdRequest : public LODORequest {
  public:
    // Commit and abort each send only this id, with no table name or key.
    explicit TransactionIdRequest(const std::string& transactionId)
        : mTransactionId(transactionId) {}

    const std::string& GetTransactionId() const { return mTransactionId; }

  private:
    std::string mTransactionId;
};

class CommitTransactionRequest : public TransactionIdRequest {
  public:
    using TransactionIdRequest::TransactionIdRequest;
};

class AbortTransactionRequest : public TransactionIdRequest {
  public:
    using TransactionIdRequest::TransactionIdRequest;
};

class ComputeSplitsBySizeRequest : public LODORequest {
  public:
    // The values are stored as given, and neither this class nor the builder checks them.
    ComputeSplitsBySizeRequest(const std::string& tableName, int64_t splitSize,
                               int64_t splitSizeUnitInByte, int32_t splitPointLimit)
        : mTableName(tableName),
          mSplitSize(splitSize),
          mSplitSizeUnitInByte(splitSizeUnitInByte),
          mSplitPointLimit(splitPointLimit) {}

    const std::string& GetTableName() const { return mTableName; }
    int64_t GetSplitSize() const { return mSplitSize; }
    int64_t GetSplitSizeUnitInByte() const { return mSplitSizeUnitInByte; }
    int32_t GetSplitPointLimit() const { return mSplitPointLimit; }

  private:
    std::string mTableName;
    int64_t mSplitSize;
    int64_t mSplitSizeUnitInByte;
    int32_t mSplitPointLimit;
};

// ---- Results ----

// Results built by default or from another result, whose ids they copy.
class IdOnlyResult : public LODOResult {
  public:
    IdOnlyResult() = default;
    // This constructor is explicit, so no other result converts into this type implicitly. Only
    // the request and trace ids are taken from `other`.
    explicit IdOnlyResult(const LODOResult& other) : LODOResult(other) {}
};

class CreateTableResult : public IdOnlyResult {
  public:
    using IdOnlyResult::IdOnlyResult;
};
class UpdateTableResult : public IdOnlyResult {
  public:
    using IdOnlyResult::IdOnlyResult;
};
class DeleteTableResult : public IdOnlyResult {
  public:
    using IdOnlyResult::IdOnlyResult;
};
// These four derive from LODOResult directly and so lack the id-copying constructor. The builder
// creates them with the default constructor.
class CreateIndexResult : public LODOResult {};
class DropIndexResult : public LODOResult {};
class CommitTransactionResult : public LODOResult {};
class AbortTransactionResult : public LODOResult {};

class ListTableResult : public IdOnlyResult {
  public:
    using IdOnlyResult::IdOnlyResult;

    // The non-const overload lets a caller edit the names in place.
    std::list<std::string>& GetTableNames() { return mTableNames; }
    const std::list<std::string>& GetTableNames() const { return mTableNames; }
    void AddTableName(const std::string& name) { mTableNames.push_back(name); }

  private:
    std::list<std::string> mTableNames;
};

class DescribeTableResult : public IdOnlyResult {
  public:
    using IdOnlyResult::IdOnlyResult;

    const TableMeta& GetTableMeta() const { return mTableMeta; }
    void SetTableMeta(const TableMeta& meta) { mTableMeta = meta; }
    const ReservedThroughputDetails& GetReservedThroughputDetails() const { return mDetails; }
    void SetReservedThroughputDetails(const ReservedThroughputDetails& d) { mDetails = d; }
    const TableOptions& GetTableOptions() const { return mTableOptions; }
    void SetTableOptions(const TableOptions& options) { mTableOptions = options; }
    TableStatus GetTableStatus() const { return mTableStatus; }
    void SetTableStatus(TableStatus status) { mTableStatus = status; }
    const std::deque<PrimaryKey>& GetShardSplits() const { return mShardSplits; }
    void SetShardSplits(const std::deque<PrimaryKey>& splits) { mShardSplits = splits; }
    const std::list<IndexMeta>& GetIndexMetas() const { return mIndexMetas; }
    void SetIndexMetas(const std::list<IndexMeta>& metas) { mIndexMetas = metas; }

  private:
    TableMeta mTableMeta;
    ReservedThroughputDetails mDetails;
    TableOptions mTableOptions;
    // The status starts as ACTIVE, and parsing overwrites it with the reply's status.
    TableStatus mTableStatus = ACTIVE;
    std::deque<PrimaryKey> mShardSplits;
    std::list<IndexMeta> mIndexMetas;
};

class DescribeTableSecretResult : public LODOResult {
  public:
    int32_t GetModelType() const { return mModelType; }
    void SetModelType(int32_t type) { mModelType = type; }

  private:
    // The value stays 0 until set. Parsing writes 0, 1 or 2, and leaves 0 for a model type it does
    // not map.
    int32_t mModelType = 0;
};

class StartLocalTransactionResult : public LODOResult {
  public:
    const std::string& GetTransactionId() const { return mTransactionId; }
    void SetTransactionId(const std::string& id) { mTransactionId = id; }

  private:
    std::string mTransactionId;
};

// An ordered list whose elements stay in place while it grows; indexes are checked.
template <typename T>
class IVector {
  public:
    virtual ~IVector() = default;
    virtual int64_t Size() const = 0;
    virtual const T& Get(long index) const = 0;
    virtual T& MutableGet(long index) = 0;
    // Append adds a default-constructed last element and returns it for filling in place.
    // References to earlier elements stay valid.
    virtual T& Append() = 0;
};

template <typename T>
class DequeBasedVector : public IVector<T> {
  public:
    int64_t Size() const override { return static_cast<int64_t>(mElements.size()); }
    const T& Get(long index) const override { return mElements.at(Checked(index)); }
    T& MutableGet(long index) override { return mElements.at(Checked(index)); }
    // std::deque::emplace_back keeps references to existing elements valid, so a reference
    // returned by Append still works after later appends.
    T& Append() override { return mElements.emplace_back(); }

  private:
    // Negative indexes throw here, while too-large ones are rejected by deque::at, so both cases
    // raise std::out_of_range.
    static size_t Checked(long index) {
        if (index < 0) {
            throw std::out_of_range("DequeBasedVector index out of range");
        }
        return static_cast<size_t>(index);
    }

    std::deque<T> mElements;
};

// One key range of a table; neighbouring splits share one bound object.
class Split {
  public:
    // The bounds are shared pointers, and neighbouring splits hold the same object. Editing one
    // split's upper bound through the pointer therefore also changes the next split's lower bound.
    const std::shared_ptr<PrimaryKey>& GetLowerBound() const { return mLowerBound; }
    void SetLowerBound(const std::shared_ptr<PrimaryKey>& key) { mLowerBound = key; }
    const std::shared_ptr<PrimaryKey>& GetUpperBound() const { return mUpperBound; }
    void SetUpperBound(const std::shared_ptr<PrimaryKey>& key) { mUpperBound = key; }
    const std::string& GetLocation() const { return mLocation; }
    // The location is empty until set. Parsing either gives every split a location or throws.
    void SetLocation(const std::string& location) { mLocation = location; }

  private:
    std::shared_ptr<PrimaryKey> mLowerBound;
    std::shared_ptr<PrimaryKey> mUpperBound;
    std::string mLocation;
};

class ComputeSplitsBySizeResult : public LODOResult {
  public:
    const CapacityUnit& GetConsumedCapacity() const { return mConsumedCapacity; }
    CapacityUnit& MutableConsumedCapacity() { return mConsumedCapacity; }
    const IVector<PrimaryKeySchema>& GetSchema() const { return mSchema; }
    IVector<PrimaryKeySchema>& MutableSchema() { return mSchema; }
    const IVector<Split>& GetSplits() const { return mSplits; }
    IVector<Split>& MutableSplits() { return mSplits; }

  private:
    // Only the units present in the reply are set here.
    CapacityUnit mConsumedCapacity;
    // Deque-based storage keeps a reference from Append valid while later schema entries and
    // splits are added.
    DequeBasedVector<PrimaryKeySchema> mSchema;
    DequeBasedVector<Split> mSplits;
};

}  // namespace torrimo::cellvane
