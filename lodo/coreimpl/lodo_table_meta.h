// Table-level values of the table-service model: errors, key and column schemas, index and
// table metadata, table options, capacity units, time ranges and the aggregation of a scan.
// Plain copyable value classes; optional fields throw LODOClientException when read unset.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "lodo/coreimpl/lodo_enums.h"
#include "lodo/coreimpl/lodo_value.h"
#include "lodo/coreimpl/optional_value.h"

namespace torrimo::cellvane {

// Pairs an error code with a message; a default Error holds two default-constructed strings.
class Error {
  public:
    Error() = default;
    Error(const std::string& code, const std::string& message) : mCode(code), mMessage(message) {}

    const std::string& GetCode() const { return mCode; }
    void SetCode(const std::string& code) { mCode = code; }
    const std::string& GetMessage() const { return mMessage; }
    void SetMessage(const std::string& message) { mMessage = message; }

  private:
    std::string mCode;
    std::string mMessage;
};

// Name and type of one key column. The type defaults to PKT_INTEGER, and the option is set only by
// the three-argument constructor or SetOption, which HasOption reports.
class PrimaryKeySchema {
  public:
    PrimaryKeySchema() = default;
    PrimaryKeySchema(const std::string& name, PrimaryKeyType type) : mName(name), mType(type) {}
    PrimaryKeySchema(const std::string& name, PrimaryKeyType type, PrimaryKeyOption option)
        : mName(name), mType(type) {
        mOption.SetValue(option);
    }

    const std::string& GetName() const { return mName; }
    void SetName(const std::string& name) { mName = name; }
    PrimaryKeyType GetType() const { return mType; }
    void SetType(PrimaryKeyType type) { mType = type; }
    bool HasOption() const { return mOption.HasValue(); }
    void SetOption(PrimaryKeyOption option) { mOption.SetValue(option); }
    PrimaryKeyOption GetOption() const { return mOption.GetValue("PrimaryKeyOption is not set."); }

  private:
    std::string mName;
    PrimaryKeyType mType = PKT_INTEGER;
    OptionalValue<PrimaryKeyOption> mOption;
};

// There is no default constructor, so both name and type must be given; TableMeta builds these
// with emplace_back.
class DefinedColumnSchema {
  public:
    DefinedColumnSchema(const std::string& name, DefinedColumnType type)
        : mName(name), mType(type) {}

    const std::string& GetName() const { return mName; }
    void SetName(const std::string& name) { mName = name; }
    DefinedColumnType GetType() const { return mType; }
    void SetType(DefinedColumnType type) { mType = type; }

  private:
    std::string mName;
    DefinedColumnType mType;
};

// Index definition: a name, a type, an update mode and two ordered column-name lists. The type
// defaults to IT_GLOBAL_INDEX and the mode to IUM_ASYNC_INDEX until set.
class IndexMeta {
  public:
    IndexMeta() = default;
    explicit IndexMeta(const std::string& name) : mIndexName(name) {}
    IndexMeta(const std::string& name, IndexType type) : mIndexName(name), mIndexType(type) {}

    void SetIndexName(const std::string& name) { mIndexName = name; }
    const std::string& GetIndexName() const { return mIndexName; }
    void SetIndexType(IndexType type) { mIndexType = type; }
    IndexType GetIndexType() const { return mIndexType; }
    void SetIndexUpdateMode(IndexUpdateMode mode) { mIndexUpdateMode = mode; }
    IndexUpdateMode GetIndexUpdateMode() const { return mIndexUpdateMode; }
    void AddPrimaryKeyColumn(const std::string& name) { mPrimaryKeyColumns.push_back(name); }
    // The list overload appends every name after those already present, in the given order, and
    // keeps duplicates.
    void AddPrimaryKeyColumn(const std::list<std::string>& names) {
        mPrimaryKeyColumns.insert(mPrimaryKeyColumns.end(), names.begin(), names.end());
    }
    void AddAttributeColumn(const std::string& name) { mAttributeColumns.push_back(name); }
    void AddAttributeColumn(const std::list<std::string>& names) {
        mAttributeColumns.insert(mAttributeColumns.end(), names.begin(), names.end());
    }
    const std::list<std::string>& GetPrimaryKeyColumns() const { return mPrimaryKeyColumns; }
    const std::list<std::string>& GetAttributeColumns() const { return mAttributeColumns; }

  private:
    std::string mIndexName;
    IndexType mIndexType = IT_GLOBAL_INDEX;
    IndexUpdateMode mIndexUpdateMode = IUM_ASYNC_INDEX;
    std::list<std::string> mPrimaryKeyColumns;
    std::list<std::string> mAttributeColumns;
};

// A table's name together with its key schemas and defined-column schemas, each list held in add
// order.
class TableMeta {
  public:
    TableMeta() = default;
    explicit TableMeta(const std::string& tableName) : mTableName(tableName) {}

    void SetTableName(const std::string& name) { mTableName = name; }
    const std::string& GetTableName() const { return mTableName; }
    // The overloads forward to the PrimaryKeySchema constructor with the same arguments, so the
    // two-argument form leaves the option unset.
    void AddPrimaryKeySchema(const std::string& name, PrimaryKeyType type) {
        mPrimaryKeySchemas.emplace_back(name, type);
    }
    void AddPrimaryKeySchema(const std::string& name, PrimaryKeyType type,
                             PrimaryKeyOption option) {
        mPrimaryKeySchemas.emplace_back(name, type, option);
    }
    void AddPrimaryKeySchema(const PrimaryKeySchema& schema) {
        mPrimaryKeySchemas.push_back(schema);
    }
    void AddPrimaryKeySchemas(const std::list<PrimaryKeySchema>& schemas) {
        // Appends after the existing schemas rather than replacing them.
        mPrimaryKeySchemas.insert(mPrimaryKeySchemas.end(), schemas.begin(), schemas.end());
    }
    void AddDefinedColumnSchema(const std::string& name, DefinedColumnType type) {
        mDefinedColumnSchemas.emplace_back(name, type);
    }
    void AddDefinedColumnSchema(const DefinedColumnSchema& schema) {
        mDefinedColumnSchemas.push_back(schema);
    }
    void AddDefinedColumnSchemas(const std::list<DefinedColumnSchema>& schemas) {
        // Appends after the existing defined-column schemas, in the given order.
        mDefinedColumnSchemas.insert(mDefinedColumnSchemas.end(), schemas.begin(), schemas.end());
    }
    const std::list<PrimaryKeySchema>& GetPrimaryKeySchemas() const { return mPrimaryKeySchemas; }
    const std::list<DefinedColumnSchema>& GetDefinedColumnSchemas() const {
        return mDefinedColumnSchemas;
    }

  private:
    std::string mTableName;
    std::list<PrimaryKeySchema> mPrimaryKeySchemas;
    std::list<DefinedColumnSchema> mDefinedColumnSchemas;
};

// Five optional table settings, each with its own Has and Get pair.
class TableOptions {
  public:
    TableOptions() = default;
    // Each longer constructor delegates to the next shorter one and then sets one more field, so
    // the five-argument form sets all five, while this two-argument form leaves bloom filter type,
    // block size and deviation unset.
    TableOptions(int32_t timeToLive, int32_t maxVersions) {
        SetTimeToLive(timeToLive);
        SetMaxVersions(maxVersions);
    }
    TableOptions(int32_t timeToLive, int32_t maxVersions, BloomFilterType bloomFilterType)
        : TableOptions(timeToLive, maxVersions) {
        SetBloomFilterType(bloomFilterType);
    }
    TableOptions(int32_t timeToLive, int32_t maxVersions, BloomFilterType bloomFilterType,
                 int32_t blockSize)
        : TableOptions(timeToLive, maxVersions, bloomFilterType) {
        SetBlockSize(blockSize);
    }
    TableOptions(int32_t timeToLive, int32_t maxVersions, BloomFilterType bloomFilterType,
                 int32_t blockSize, int64_t deviationCellVersionInSec)
        : TableOptions(timeToLive, maxVersions, bloomFilterType, blockSize) {
        SetDeviationCellVersionInSec(deviationCellVersionInSec);
    }

    void SetTimeToLive(int32_t v) { mTimeToLive.SetValue(v); }
    bool HasTimeToLive() const { return mTimeToLive.HasValue(); }
    int32_t GetTimeToLive() const { return mTimeToLive.GetValue("TimeToLive is not set."); }
    void SetMaxVersions(int32_t v) { mMaxVersions.SetValue(v); }
    bool HasMaxVersions() const { return mMaxVersions.HasValue(); }
    int32_t GetMaxVersions() const { return mMaxVersions.GetValue("MaxVersions is not set."); }
    void SetBloomFilterType(BloomFilterType v) { mBloomFilterType.SetValue(v); }
    bool HasBloomFilterType() const { return mBloomFilterType.HasValue(); }
    BloomFilterType GetBloomFilterType() const {
        return mBloomFilterType.GetValue("BloomFilterType is not set.");
    }
    void SetBlockSize(int32_t v) { mBlockSize.SetValue(v); }
    bool HasBlockSize() const { return mBlockSize.HasValue(); }
    int32_t GetBlockSize() const { return mBlockSize.GetValue("BlockSize is not set."); }
    void SetDeviationCellVersionInSec(int64_t v) { mDeviation.SetValue(v); }
    bool HasDeviationCellVersionInSec() const { return mDeviation.HasValue(); }
    int64_t GetDeviationCellVersionInSec() const {
        return mDeviation.GetValue("DeviationCellVersionInSec is not set.");
    }

  private:
    OptionalValue<int32_t> mTimeToLive;
    OptionalValue<int32_t> mMaxVersions;
    OptionalValue<BloomFilterType> mBloomFilterType;
    OptionalValue<int32_t> mBlockSize;
    OptionalValue<int64_t> mDeviation;
};

// Read and write units, each optional; the two-argument constructor sets both.
class CapacityUnit {
  public:
    CapacityUnit() = default;
    CapacityUnit(int32_t read, int32_t write) {
        mRead.SetValue(read);
        mWrite.SetValue(write);
    }

    void SetReadCapacityUnit(int32_t v) { mRead.SetValue(v); }
    bool HasReadCapacityUnit() const { return mRead.HasValue(); }
    int32_t GetReadCapacityUnit() const { return mRead.GetValue("ReadCapacityUnit is not set."); }
    void SetWriteCapacityUnit(int32_t v) { mWrite.SetValue(v); }
    bool HasWriteCapacityUnit() const { return mWrite.HasValue(); }
    int32_t GetWriteCapacityUnit() const {
        return mWrite.GetValue("WriteCapacityUnit is not set.");
    }
    // True when at least one unit is set, e.g. after SetReadCapacityUnit(5) alone.
    bool HasSetValue() const { return mRead.HasValue() || mWrite.HasValue(); }

  private:
    OptionalValue<int32_t> mRead;
    OptionalValue<int32_t> mWrite;
};

class ReservedThroughput {
  public:
    ReservedThroughput() = default;
    // Forwards both numbers to CapacityUnit, so both units count as set.
    ReservedThroughput(int32_t read, int32_t write) : mCapacityUnit(read, write) {}
    explicit ReservedThroughput(const CapacityUnit& unit) : mCapacityUnit(unit) {}

    const CapacityUnit& GetCapacityUnit() const { return mCapacityUnit; }
    void SetCapacityUnit(const CapacityUnit& unit) { mCapacityUnit = unit; }

  private:
    CapacityUnit mCapacityUnit;
};

class ConsumedCapacity {
  public:
    ConsumedCapacity() = default;
    // Wraps one CapacityUnit; a default-constructed one has neither unit set.
    explicit ConsumedCapacity(const CapacityUnit& unit) : mCapacityUnit(unit) {}

    const CapacityUnit& GetCapacityUnit() const { return mCapacityUnit; }
    void SetCapacityUnit(const CapacityUnit& unit) { mCapacityUnit = unit; }

  private:
    CapacityUnit mCapacityUnit;
};

class ReservedThroughputDetails {
  public:
    ReservedThroughputDetails() = default;
    // Pairs the unit with two times, both 0 when default-constructed.
    ReservedThroughputDetails(const CapacityUnit& unit, int64_t lastIncrease, int64_t lastDecrease)
        : mCapacityUnit(unit), mLastIncreaseTime(lastIncrease), mLastDecreaseTime(lastDecrease) {}

    const CapacityUnit& GetCapacityUnit() const { return mCapacityUnit; }
    void SetCapacityUnit(const CapacityUnit& unit) { mCapacityUnit = unit; }
    int64_t GetLastIncreaseTime() const { return mLastIncreaseTime; }
    void SetLastIncreaseTime(int64_t t) { mLastIncreaseTime = t; }
    int64_t GetLastDecreaseTime() const { return mLastDecreaseTime; }
    void SetLastDecreaseTime(int64_t t) { mLastDecreaseTime = t; }

  private:
    CapacityUnit mCapacityUnit;
    int64_t mLastIncreaseTime = 0;
    int64_t mLastDecreaseTime = 0;
};

class PartitionRange {
  public:
    // There is no default constructor, so both the begin and end key values must be given.
    PartitionRange(const PrimaryKeyValue& begin, const PrimaryKeyValue& end)
        : mBegin(begin), mEnd(end) {}

    const PrimaryKeyValue& GetBegin() const { return mBegin; }
    void SetBegin(const PrimaryKeyValue& v) { mBegin = v; }
    const PrimaryKeyValue& GetEnd() const { return mEnd; }
    void SetEnd(const PrimaryKeyValue& v) { mEnd = v; }

  private:
    PrimaryKeyValue mBegin;
    PrimaryKeyValue mEnd;
};

// The half-open version range [min, max).
class TimeRange {
  public:
    TimeRange() = default;
    // The constructor stores both stamps as given; with the defaults 0 and 0 the range is empty
    // and WithinTimeRange is false for every t.
    TimeRange(int64_t minStamp, int64_t maxStamp) : mMinStamp(minStamp), mMaxStamp(maxStamp) {}

    int64_t GetMinStamp() const { return mMinStamp; }
    void SetMinStamp(int64_t v) { mMinStamp = v; }
    int64_t GetMaxStamp() const { return mMaxStamp; }
    void SetMaxStamp(int64_t v) { mMaxStamp = v; }
    // For [10, 20), both 10 and 19 are inside but 20 is not, because the max stamp is exclusive.
    bool WithinTimeRange(int64_t t) const { return mMinStamp <= t && t < mMaxStamp; }

  private:
    int64_t mMinStamp = 0;
    int64_t mMaxStamp = 0;
};

// An aggregation kind plus an optional column. The default kind is COUNT_ROW_FUNC with no column,
// and HasColumnName tells whether one was given.
class AggFunction {
  public:
    AggFunction() = default;
    explicit AggFunction(AggFunctionType type) : mType(type) {}
    AggFunction(AggFunctionType type, const std::string& columnName) : mType(type) {
        mColumnName.SetValue(columnName);
    }

    void SetAggFunctionType(AggFunctionType type) { mType = type; }
    AggFunctionType GetAggFunctionType() const { return mType; }
    bool HasColumnName() const { return mColumnName.HasValue(); }
    void SetColumnName(const std::string& name) { mColumnName.SetValue(name); }
    const std::string& GetColumnName() const {
        return mColumnName.GetValue("ColumnName is not set.");
    }

  private:
    AggFunctionType mType = COUNT_ROW_FUNC;
    OptionalValue<std::string> mColumnName;
};

// A group-by kind, by default GROUP_BY_COLUMN_NAME, with an optional list of names. GetColumnNames
// calls GetValue with no message, so check HasColumnNames first.
class GroupByFunction {
  public:
    GroupByFunction() = default;
    explicit GroupByFunction(GroupByFunctionType type) : mType(type) {}
    GroupByFunction(GroupByFunctionType type, const std::list<std::string>& names) : mType(type) {
        mColumnNames.SetValue(names);
    }

    void SetGroupByFunctionType(GroupByFunctionType type) { mType = type; }
    GroupByFunctionType GetGroupByFunctionType() const { return mType; }
    bool HasColumnNames() const { return mColumnNames.HasValue(); }
    void SetColumnNames(const std::list<std::string>& names) { mColumnNames.SetValue(names); }
    const std::list<std::string>& GetColumnNames() const { return mColumnNames.GetValue(); }

  private:
    GroupByFunctionType mType = GROUP_BY_COLUMN_NAME;
    OptionalValue<std::list<std::string>> mColumnNames;
};

// An optional aggregation list and an optional group-by, both unset by default; the getters call
// GetValue with no message.
class ScanOperation {
  public:
    bool HasAggFunctions() const { return mAggFunctions.HasValue(); }
    void SetAggFunctions(const std::list<AggFunction>& fns) { mAggFunctions.SetValue(fns); }
    // Replaces any earlier list with a one-element list, so after SetAggFunctions({a, b}) then
    // SetAggFunction(c) only c remains.
    void SetAggFunction(const AggFunction& fn) { mAggFunctions.SetValue({fn}); }
    const std::list<AggFunction>& GetAggFunctions() const { return mAggFunctions.GetValue(); }
    bool HasGroupByFunction() const { return mGroupBy.HasValue(); }
    void SetGroupByFunction(const GroupByFunction& fn) { mGroupBy.SetValue(fn); }
    const GroupByFunction& GetGroupByFunction() const { return mGroupBy.GetValue(); }

  private:
    OptionalValue<std::list<AggFunction>> mAggFunctions;
    OptionalValue<GroupByFunction> mGroupBy;
};

}  // namespace torrimo::cellvane
