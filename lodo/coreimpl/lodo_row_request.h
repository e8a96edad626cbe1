// Requests and results of the row operations of the table-service client: read criteria, row
// changes, the single-row, batch and range requests and their results. Batches are grouped by
// table name (maps ordered byte-wise). Filters, column conditions and result rows are shared
// through shared pointers; everything else is copied deeply.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lodo/coreimpl/lodo_condition.h"
#include "lodo/coreimpl/lodo_request.h"
#include "lodo/coreimpl/lodo_table_meta.h"
#include "lodo/coreimpl/lodo_value.h"
#include "lodo/coreimpl/optional_value.h"

namespace torrimo::cellvane {

// ---- Read criteria ----

class RowQueryCriteria {
  public:
    // Holds the read options shared by single, multi and range reads. Only the table name and
    // column list are plain members; every other option sits in an OptionalValue, so each Has*
    // reports whether the matching Set* was called, and the Get* should be read only after that.
    explicit RowQueryCriteria(const std::string& tableName) : mTableName(tableName) {}
    virtual ~RowQueryCriteria() = default;

    virtual const std::string& GetTableName() const { return mTableName; }
    virtual void SetTableName(const std::string& name) { mTableName = name; }
    virtual const std::list<std::string>& GetColumnsToGet() const { return mColumnsToGet; }
    // Replaces the whole list, while AddColumnName appends one name in call order and keeps
    // duplicates.
    virtual void SetColumnsToGet(const std::list<std::string>& names) { mColumnsToGet = names; }
    virtual void AddColumnName(const std::string& name) { mColumnsToGet.push_back(name); }
    virtual void SetMaxVersions(int32_t v) { mMaxVersions.SetValue(v); }
    virtual int32_t GetMaxVersions() const {
        return mMaxVersions.GetValue("MaxVersions is not set.");
    }
    virtual bool HasMaxVersions() const { return mMaxVersions.HasValue(); }
    virtual void SetTimeRange(const TimeRange& range) { mTimeRange.SetValue(range); }
    // The range that holds exactly the version `timestamp`.
    virtual void SetTimestamp(int64_t timestamp) {
        // For example SetTimestamp(100) stores [100, 101), which WithinTimeRange matches for 100
        // only; it shares one slot with SetTimeRange, so whichever runs last wins.
        mTimeRange.SetValue(TimeRange(timestamp, timestamp + 1));
    }
    virtual const TimeRange& GetTimeRange() const {
        return mTimeRange.GetValue("TimeRange is not set.");
    }
    virtual bool HasTimeRange() const { return mTimeRange.HasValue(); }
    virtual void SetCacheBlocks(bool v) { mCacheBlocks.SetValue(v); }
    virtual bool GetCacheBlocks() const { return mCacheBlocks.GetValue("CacheBlocks is not set."); }
    virtual bool HasCacheBlocks() const { return mCacheBlocks.HasValue(); }
    // The filter is held by shared pointer, so copies of these criteria point at the same
    // condition object.
    virtual void SetFilter(const std::shared_ptr<ColumnCondition>& filter) {
        mFilter.SetValue(filter);
    }
    virtual const std::shared_ptr<ColumnCondition>& GetFilter() const {
        return mFilter.GetValue("Filter is not set.");
    }
    virtual bool HasFilter() const { return mFilter.HasValue(); }

  private:
    std::string mTableName;
    std::list<std::string> mColumnsToGet;
    OptionalValue<TimeRange> mTimeRange;
    OptionalValue<int32_t> mMaxVersions;
    OptionalValue<bool> mCacheBlocks;
    OptionalValue<std::shared_ptr<ColumnCondition>> mFilter;
};

class SingleRowQueryCriteria : public RowQueryCriteria {
  public:
    explicit SingleRowQueryCriteria(const std::string& tableName) : RowQueryCriteria(tableName) {}
    // Without this constructor the key starts as a default-constructed PrimaryKey and is built
    // column by column with AddPrimaryKeyColumn.
    SingleRowQueryCriteria(const std::string& tableName, const PrimaryKey& key)
        : RowQueryCriteria(tableName), mPrimaryKey(key) {}

    const PrimaryKey& GetPrimaryKey() const { return mPrimaryKey; }
    void SetPrimaryKey(const PrimaryKey& key) { mPrimaryKey = key; }
    void AddPrimaryKeyColumn(const PrimaryKeyColumn& column) {
        mPrimaryKey.AddPrimaryKeyColumn(column);
    }
    void AddPrimaryKeyColumn(const std::string& name, const PrimaryKeyValue& value) {
        mPrimaryKey.AddPrimaryKeyColumn(name, value);
    }

  private:
    PrimaryKey mPrimaryKey;
};

class MultiRowQueryCriteria : public RowQueryCriteria {
  public:
    // The empty-name default constructor is what lets std::map operator[] in BatchGetRowRequest
    // create an entry before assigning over it.
    MultiRowQueryCriteria() : RowQueryCriteria("") {}
    explicit MultiRowQueryCriteria(const std::string& tableName) : RowQueryCriteria(tableName) {}

    const std::list<PrimaryKey>& GetPrimaryKeys() const { return mPrimaryKeys; }
    void SetPrimaryKeys(const std::list<PrimaryKey>& keys) { mPrimaryKeys = keys; }
    // Keys are appended in call order and duplicates are kept.
    void AddPrimaryKey(const PrimaryKey& key) { mPrimaryKeys.push_back(key); }

  private:
    std::list<PrimaryKey> mPrimaryKeys;
};

class RangeRowQueryCriteria : public RowQueryCriteria {
  public:
    enum Direction : int32_t { FORWARD = 0, BACKWARD = 1 };

    explicit RangeRowQueryCriteria(const std::string& tableName) : RowQueryCriteria(tableName) {}

    bool HasLimit() const { return mLimit.HasValue(); }
    // GetLimit, GetDirection and GetScanOperation call GetValue with no message, so check the
    // matching Has* first.
    int32_t GetLimit() const { return mLimit.GetValue(); }
    void SetLimit(int32_t limit) { mLimit.SetValue(limit); }
    bool HasDirection() const { return mDirection.HasValue(); }
    Direction GetDirection() const { return mDirection.GetValue(); }
    void SetDirection(Direction direction) { mDirection.SetValue(direction); }
    // Both bound keys are plain members, not optional, so they read as default-constructed
    // PrimaryKey values until set.
    const PrimaryKey& GetInclusiveStartPrimaryKey() const { return mStart; }
    void SetInclusiveStartPrimaryKey(const PrimaryKey& key) { mStart = key; }
    const PrimaryKey& GetExclusiveEndPrimaryKey() const { return mEnd; }
    void SetExclusiveEndPrimaryKey(const PrimaryKey& key) { mEnd = key; }
    bool HasScanOperation() const { return mScanOperation.HasValue(); }
    const ScanOperation& GetScanOperation() const { return mScanOperation.GetValue(); }
    void SetScanOperation(const ScanOperation& op) { mScanOperation.SetValue(op); }

  private:
    OptionalValue<int32_t> mLimit;
    OptionalValue<Direction> mDirection;
    PrimaryKey mStart;
    PrimaryKey mEnd;
    OptionalValue<ScanOperation> mScanOperation;
};

// ---- Row changes ----

class RowChange {
  public:
    // Base of the put, update and delete changes. The return type starts as RT_NONE, and the
    // condition is default-constructed unless the three-argument constructor supplies one.
    explicit RowChange(const std::string& tableName) : mTableName(tableName) {}
    RowChange(const std::string& tableName, const PrimaryKey& key)
        : mTableName(tableName), mPrimaryKey(key) {}
    RowChange(const std::string& tableName, const PrimaryKey& key, const Condition& condition)
        : mTableName(tableName), mPrimaryKey(key), mCondition(condition) {}
    // The defaulted copy lets each subclass be stored by value in the batch request lists and in
    // RowChangeRequest.
    RowChange(const RowChange&) = default;
    RowChange& operator=(const RowChange&) = default;
    virtual ~RowChange() = default;

    virtual const std::string& GetTableName() const { return mTableName; }
    virtual void SetTableName(const std::string& name) { mTableName = name; }
    virtual const PrimaryKey& GetPrimaryKey() const { return mPrimaryKey; }
    virtual void SetPrimaryKey(const PrimaryKey& key) { mPrimaryKey = key; }
    virtual void AddPrimaryKeyColumn(const PrimaryKeyColumn& column) {
        mPrimaryKey.AddPrimaryKeyColumn(column);
    }
    virtual void AddPrimaryKeyColumn(const std::string& name, const PrimaryKeyValue& value) {
        mPrimaryKey.AddPrimaryKeyColumn(name, value);
    }
    virtual const std::list<std::string>& getReturnColumnNames() const { return mReturnColumns; }
    // Replaces the whole list of names rather than appending.
    virtual void setReturnColumnNames(const std::list<std::string>& names) {
        mReturnColumns = names;
    }

    // The condition and return-type accessors are not virtual, unlike the ones above, so
    // subclasses cannot override them.
    const Condition& GetCondition() const { return mCondition; }
    void SetCondition(const Condition& condition) { mCondition = condition; }
    ReturnType GetReturnType() const { return mReturnType; }
    void SetReturnType(ReturnType type) { mReturnType = type; }

  private:
    std::string mTableName;
    PrimaryKey mPrimaryKey;
    Condition mCondition;
    ReturnType mReturnType = RT_NONE;
    std::list<std::string> mReturnColumns;
};

class RowPutChange : public RowChange {
  public:
    // Collects whole columns to write, kept in add order.
    explicit RowPutChange(const std::string& tableName) : RowChange(tableName) {}
    RowPutChange(const std::string& tableName, const PrimaryKey& key) : RowChange(tableName, key) {}
    RowPutChange(const std::string& tableName, const PrimaryKey& key,
                 const std::list<Column>& columns)
        : RowChange(tableName, key), mColumns(columns) {}

    void AddColumn(const Column& column) { mColumns.push_back(column); }
    void AddColumn(const std::string& name, const ColumnValue& value) {
        mColumns.emplace_back(name, value);
    }
    // The timestamp overload stores the given version with the column; the two-argument overload
    // leaves whatever the Column constructor sets by default.
    void AddColumn(const std::string& name, const ColumnValue& value, int64_t timestamp) {
        mColumns.emplace_back(name, value, timestamp);
    }
    // Replaces every column added so far.
    void SetColumns(const std::list<Column>& columns) { mColumns = columns; }
    const std::list<Column>& GetColumns() const { return mColumns; }
    // The count is the list size widened to uint64_t.
    uint64_t GetColumnsSize() const { return mColumns.size(); }

  private:
    std::list<Column> mColumns;
};

class RowUpdateChange : public RowChange {
  public:
    // Every column added to an update is tagged with one of these kinds, which are fixed to the
    // values 0 to 3.
    enum UpdateType : int32_t { UT_PUT = 0, UT_DELETE = 1, UT_DELETE_ALL = 2, UT_INCREMENT = 3 };

    explicit RowUpdateChange(const std::string& tableName) : RowChange(tableName) {}
    RowUpdateChange(const std::string& tableName, const PrimaryKey& key)
        : RowChange(tableName, key) {}

    void PutColumn(const Column& column) { Add(column, UT_PUT); }
    void PutColumn(const std::string& name, const ColumnValue& value) {
        Add(Column(name, value), UT_PUT);
    }
    void PutColumn(const std::string& name, const ColumnValue& value, int64_t timestamp) {
        Add(Column(name, value, timestamp), UT_PUT);
    }
    void PutColumns(const std::list<Column>& columns) {
        for (const auto& c : columns) Add(c, UT_PUT);
    }
    // Deletes a single version: the column carries the name and the timestamp but no value, tagged
    // UT_DELETE.
    void DeleteColumn(const std::string& name, int64_t timestamp) {
        Column column(name);
        column.SetTimestamp(timestamp);
        Add(column, UT_DELETE);
    }
    // Deletes by name alone, with no timestamp, tagged UT_DELETE_ALL.
    void DeleteColumns(const std::string& name) { Add(Column(name), UT_DELETE_ALL); }
    // The delta is wrapped in ColumnValue(delta); increment("hits", 5) appends a column named hits
    // holding 5, tagged UT_INCREMENT.
    void increment(const std::string& name, int64_t delta) {
        Add(Column(name, ColumnValue(delta)), UT_INCREMENT);
    }

    const std::list<Column>& GetColumns() const { return mColumns; }
    // GetColumns and GetUpdateTypes are parallel lists: the i-th type applies to the i-th column.
    const std::list<UpdateType>& GetUpdateTypes() const { return mUpdateTypes; }
    uint64_t GetColumnsSize() const { return mColumns.size(); }

  private:
    // Every public mutator goes through Add, so the two lists grow together and keep equal length;
    // after PutColumn(a) then DeleteColumns("b") they hold [a, b] and [UT_PUT, UT_DELETE_ALL].
    void Add(const Column& column, UpdateType type) {
        mColumns.push_back(column);
        mUpdateTypes.push_back(type);
    }

    std::list<Column> mColumns;
    std::list<UpdateType> mUpdateTypes;
};

class RowDeleteChange : public RowChange {
  public:
    // Needs only a table and a key; it adds nothing to RowChange.
    explicit RowDeleteChange(const std::string& tableName) : RowChange(tableName) {}
    RowDeleteChange(const std::string& tableName, const PrimaryKey& key)
        : RowChange(tableName, key) {}
};

// ---- Single-row requests and results ----

class GetRowRequest : public LODOTxnRequest {
  public:
    // Holds its own copy of the criteria, though the filter pointer inside it stays shared with
    // the caller's object.
    explicit GetRowRequest(const SingleRowQueryCriteria& criteria) : mCriteria(criteria) {}

    const SingleRowQueryCriteria& GetRowQueryCriteria() const { return mCriteria; }
    void SetRowQueryCriteria(const SingleRowQueryCriteria& criteria) { mCriteria = criteria; }

  private:
    SingleRowQueryCriteria mCriteria;
};

// Stores one change of type Change by value; the three named requests below only inherit its
// constructor.
template <typename Change>
class RowChangeRequest : public LODOTxnRequest {
  public:
    explicit RowChangeRequest(const Change& change) : mChange(change) {}

    const Change& GetRowChange() const { return mChange; }
    void SetRowChange(const Change& change) { mChange = change; }

  private:
    Change mChange;
};

class PutRowRequest : public RowChangeRequest<RowPutChange> {
  public:
    using RowChangeRequest::RowChangeRequest;
};
class UpdateRowRequest : public RowChangeRequest<RowUpdateChange> {
  public:
    using RowChangeRequest::RowChangeRequest;
};
class DeleteRowRequest : public RowChangeRequest<RowDeleteChange> {
  public:
    using RowChangeRequest::RowChangeRequest;
};

// The result of a single-row operation: the row the reply carried, if any, and the capacity.
class SingleRowResult : public LODOResult {
  public:
    SingleRowResult() = default;
    // The first argument fills the base LODOResult part, and the row and capacity are stored
    // beside it; a default-constructed result holds an empty row pointer.
    SingleRowResult(const LODOResult& ids, const std::shared_ptr<Row>& row,
                    const ConsumedCapacity& consumed)
        : LODOResult(ids), mRow(row), mConsumedCapacity(consumed) {}

    const std::shared_ptr<Row>& GetRow() const { return mRow; }
    void SetRow(const std::shared_ptr<Row>& row) { mRow = row; }
    const ConsumedCapacity& GetConsumedCapacity() const { return mConsumedCapacity; }
    void SetConsumedCapacity(const ConsumedCapacity& c) { mConsumedCapacity = c; }

  private:
    std::shared_ptr<Row> mRow;
    ConsumedCapacity mConsumedCapacity;
};

// The four result types add nothing to SingleRowResult and differ only in type.
class GetRowResult : public SingleRowResult {
  public:
    using SingleRowResult::SingleRowResult;
};
class PutRowResult : public SingleRowResult {
  public:
    using SingleRowResult::SingleRowResult;
};
class UpdateRowResult : public SingleRowResult {
  public:
    using SingleRowResult::SingleRowResult;
};
class DeleteRowResult : public SingleRowResult {
  public:
    using SingleRowResult::SingleRowResult;
};

// ---- Batch read ----

class BatchGetRowRequest : public LODORequest {
  public:
    // A second criteria for a table replaces the first.
    void AddMultiRowQueryCriteria(const MultiRowQueryCriteria& criteria) {
        // The key is the table name at the time of adding, so renaming through
        // GetCriteria(...).SetTableName later leaves the map key unchanged.
        mCriterias[criteria.GetTableName()] = criteria;
    }
    const std::map<std::string, MultiRowQueryCriteria>& GetCriterias() const { return mCriterias; }
    // Throws LODOClientException for a table with no criteria; the returned reference is mutable
    // and stays valid while that map entry exists.
    MultiRowQueryCriteria& GetCriteria(const std::string& tableName);

  private:
    std::map<std::string, MultiRowQueryCriteria> mCriterias;
};

class BatchGetRowResult : public LODOResult {
  public:
    // One row's outcome in a batch read. It starts successful; SetRow marks it successful and
    // SetError marks it failed, so the later of the two calls decides the flag.
    class RowResult {
      public:
        // A result built from the name alone counts as successful and has an empty row pointer.
        explicit RowResult(const std::string& tableName) : mTableName(tableName) {}
        // The error constructor is the only one that starts the row as failed.
        RowResult(const std::string& tableName, const Error& error)
            : mIsSuccessful(false), mTableName(tableName), mError(error) {}
        RowResult(const std::string& tableName, const std::shared_ptr<Row>& row,
                  const ConsumedCapacity& consumed)
            : mTableName(tableName), mRow(row), mConsumedCapacity(consumed) {}

        bool IsSuccessful() const { return mIsSuccessful; }
        void SetIsSuccessful(bool v) { mIsSuccessful = v; }
        const std::string& GetTableName() const { return mTableName; }
        void SetTableName(const std::string& name) { mTableName = name; }
        const Error& GetError() const { return mError; }
        void SetError(const Error& error) {
            mError = error;
            mIsSuccessful = false;
        }
        const std::shared_ptr<Row>& GetRow() const { return mRow; }
        void SetRow(const std::shared_ptr<Row>& row) {
            mRow = row;
            mIsSuccessful = true;
        }
        const ConsumedCapacity& GetConsumedCapacity() const { return mConsumedCapacity; }
        void SetConsumedCapacity(const ConsumedCapacity& c) { mConsumedCapacity = c; }

      private:
        bool mIsSuccessful = true;
        std::string mTableName;
        Error mError;
        std::shared_ptr<Row> mRow;
        ConsumedCapacity mConsumedCapacity;
    };

    BatchGetRowResult() = default;
    explicit BatchGetRowResult(const LODOResult& ids) : LODOResult(ids) {}

    const std::map<std::string, std::list<RowResult>>& GetTableToRowResults() const {
        return mResults;
    }
    const std::list<RowResult>& GetRowResults(const std::string& tableName) const;
    void AddRowResult(const RowResult& result) {
        // Grouped by the result's own table name and appended in add order; a table gets an entry
        // only once a result for it is added.
        mResults[result.GetTableName()].push_back(result);
    }
    bool IsAllSuccessful() const;

  private:
    std::map<std::string, std::list<RowResult>> mResults;
};

// ---- Batch write ----

class BatchWriteRowRequest : public LODOTxnRequest {
  public:
    // Atomic is set to false at construction, so HasIsAtomic is true even if SetIsAtomic is never
    // called.
    BatchWriteRowRequest() { mIsAtomic.SetValue(false); }

    // Each change goes into the map for its own table name, after earlier changes for that table;
    // puts, updates and deletes live in three separate maps, so their order across kinds is not
    // kept.
    void AddRowPutChange(const RowPutChange& c) { mPuts[c.GetTableName()].push_back(c); }
    void AddRowUpdateChange(const RowUpdateChange& c) { mUpdates[c.GetTableName()].push_back(c); }
    void AddRowDeleteChange(const RowDeleteChange& c) { mDeletes[c.GetTableName()].push_back(c); }
    const std::map<std::string, std::list<RowPutChange>>& GetRowPutChanges() const { return mPuts; }
    const std::map<std::string, std::list<RowUpdateChange>>& GetRowUpdateChanges() const {
        return mUpdates;
    }
    const std::map<std::string, std::list<RowDeleteChange>>& GetRowDeleteChanges() const {
        return mDeletes;
    }
    // Map entries are created only by the Add methods, each of which pushes one change, so three
    // empty maps mean no change was added.
    bool IsEmpty() const { return mPuts.empty() && mUpdates.empty() && mDeletes.empty(); }
    bool HasIsAtomic() const { return mIsAtomic.HasValue(); }
    bool GetIsAtomic() const { return mIsAtomic.GetValue(); }
    void SetIsAtomic(bool v) { mIsAtomic.SetValue(v); }

  private:
    std::map<std::string, std::list<RowPutChange>> mPuts;
    std::map<std::string, std::list<RowUpdateChange>> mUpdates;
    std::map<std::string, std::list<RowDeleteChange>> mDeletes;
    OptionalValue<bool> mIsAtomic;
};

class BatchWriteRowResult : public LODOResult {
  public:
    // One row's outcome in a batch write. Unlike the read-side RowResult it starts as failed, and
    // SetRow and SetError leave the flag alone; only the capacity constructor or
    // SetIsSuccessful(true) mark it successful.
    class RowResult {
      public:
        explicit RowResult(const std::string& tableName) : mTableName(tableName) {}
        // The error constructor keeps the row pointer as well and leaves the flag false.
        RowResult(const std::string& tableName, const std::shared_ptr<Row>& row, const Error& error)
            : mTableName(tableName), mRow(row), mError(error) {}
        RowResult(const std::string& tableName, const std::shared_ptr<Row>& row,
                  const ConsumedCapacity& consumed)
            : mIsSuccessful(true), mTableName(tableName), mRow(row), mConsumedCapacity(consumed) {}

        bool IsSuccessful() const { return mIsSuccessful; }
        void SetIsSuccessful(bool v) { mIsSuccessful = v; }
        const std::string& GetTableName() const { return mTableName; }
        void SetTableName(const std::string& name) { mTableName = name; }
        const std::shared_ptr<Row>& GetRow() const { return mRow; }
        void SetRow(const std::shared_ptr<Row>& row) { mRow = row; }
        const Error& GetError() const { return mError; }
        void SetError(const Error& error) { mError = error; }
        const ConsumedCapacity& GetConsumedCapacity() const { return mConsumedCapacity; }
        void SetConsumedCapacity(const ConsumedCapacity& c) { mConsumedCapacity = c; }

      private:
        bool mIsSuccessful = false;
        std::string mTableName;
        std::shared_ptr<Row> mRow;
        Error mError;
        ConsumedCapacity mConsumedCapacity;
    };
    using ResultMap = std::map<std::string, std::list<RowResult>>;

    BatchWriteRowResult() = default;
    explicit BatchWriteRowResult(const LODOResult& ids) : LODOResult(ids) {}

    // Each result is filed under its own table name in the map for its kind of change.
    void AddPutRowResult(const RowResult& r) { mPuts[r.GetTableName()].push_back(r); }
    void AddUpdateRowResult(const RowResult& r) { mUpdates[r.GetTableName()].push_back(r); }
    void AddDeleteRowResult(const RowResult& r) { mDeletes[r.GetTableName()].push_back(r); }
    const ResultMap& GetTableToPutRowResults() const { return mPuts; }
    // These map-returning getters take no name; the overloads taking a table name return one
    // table's list and throw LODOClientException for an unknown name.
    const ResultMap& GetUpdateRowResults() const { return mUpdates; }
    const ResultMap& GetDeleteRowResults() const { return mDeletes; }
    const std::list<RowResult>& GetPutRowResults(const std::string& tableName) const;
    const std::list<RowResult>& GetUpdateRowResults(const std::string& tableName) const;
    const std::list<RowResult>& GetDeleteRowResults(const std::string& tableName) const;
    // Static so IsAllSuccessful can apply it to each of the three maps in turn.
    static bool HasRowFailed(const ResultMap& results);
    bool IsAllSuccessful() const;

  private:
    ResultMap mPuts;
    ResultMap mUpdates;
    ResultMap mDeletes;
};

// ---- Range read ----

class GetRangeRequest : public LODOTxnRequest {
  public:
    // Holds its own copy of the criteria.
    explicit GetRangeRequest(const RangeRowQueryCriteria& criteria) : mCriteria(criteria) {}

    const RangeRowQueryCriteria& GetRowQueryCriteria() const { return mCriteria; }
    void SetRowQueryCriteria(const RangeRowQueryCriteria& criteria) { mCriteria = criteria; }
    // Moves the start of the range; nothing else changes.
    void SetInclusiveStartPrimaryKey(const PrimaryKey& key) {
        // Passing a result's next start key here continues from that key while the limit,
        // direction, end key and filters stay as they were.
        mCriteria.SetInclusiveStartPrimaryKey(key);
    }

  private:
    RangeRowQueryCriteria mCriteria;
};

class GetRangeResult : public LODOResult {
  public:
    GetRangeResult() = default;
    explicit GetRangeResult(const LODOResult& ids) : LODOResult(ids) {}

    const ConsumedCapacity& GetConsumedCapacity() const { return mConsumedCapacity; }
    void SetConsumedCapacity(const ConsumedCapacity& c) { mConsumedCapacity = c; }
    // Rows are shared pointers, so copying the result shares the rows instead of duplicating them.
    const std::list<std::shared_ptr<Row>>& GetRows() const { return mRows; }
    void SetRows(const std::list<std::shared_ptr<Row>>& rows) { mRows = rows; }
    // The next start key is optional; read it only when HasNextStartPrimaryKey is true.
    bool HasNextStartPrimaryKey() const { return mNextStart.HasValue(); }
    const PrimaryKey& GetNextStartPrimaryKey() const {
        return mNextStart.GetValue("No NextStartPrimaryKey in result.");
    }
    void SetNextStartPrimaryKey(const PrimaryKey& key) { mNextStart.SetValue(key); }

  private:
    ConsumedCapacity mConsumedCapacity;
    std::list<std::shared_ptr<Row>> mRows;
    OptionalValue<PrimaryKey> mNextStart;
};

}  // namespace torrimo::cellvane
