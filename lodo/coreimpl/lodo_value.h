// Values of the table-service model: primary-key values, columns and keys, attribute values,
// columns and rows. Plain copyable value classes; typed reads refuse a value of another kind
// with LODOClientException. Rows from the service are shared through shared pointers.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lodo/coreimpl/lodo_enums.h"
#include "lodo/coreimpl/optional_value.h"

namespace torrimo::cellvane {

// Tag types that select a constructor or a SetValue overload.
class InfMin {};
class InfMax {};
class AutoIncrement {};
namespace column_value_details {
class Null {};
}  // namespace column_value_details

class Blob {
  public:
    Blob() = default;
    Blob(const char* data, uint64_t size) : mBytes(data, size) {}
    explicit Blob(const std::string& bytes) : mBytes(bytes) {}

    const std::string& GetValue() const { return mBytes; }
    const char* Data() const { return mBytes.data(); }
    uint64_t Size() const { return mBytes.size(); }

  private:
    std::string mBytes;
};

// The value of one primary-key column, or InfMin, InfMax or the auto-increment placeholder.
class PrimaryKeyValue {
  public:
    PrimaryKeyValue(int32_t value) { SetValue(value); }
    PrimaryKeyValue(int64_t value) { SetValue(value); }
    PrimaryKeyValue(const std::string& value) { SetValue(value); }
    PrimaryKeyValue(const char* value) { SetValue(value); }
    PrimaryKeyValue(const Blob& value) { SetValue(value); }
    PrimaryKeyValue(const InfMin& value) { SetValue(value); }
    PrimaryKeyValue(const InfMax& value) { SetValue(value); }
    PrimaryKeyValue(const AutoIncrement& value) { SetValue(value); }

    void SetValue(int32_t value) { SetValue(static_cast<int64_t>(value)); }
    void SetValue(int64_t value);
    void SetValue(const std::string& value);
    void SetValue(const char* value);
    void SetValue(const Blob& value);
    void SetValue(const InfMin&);
    void SetValue(const InfMax&);
    void SetValue(const AutoIncrement&);

    bool IsInfMin() const { return mInfMin; }
    bool IsInfMax() const { return mInfMax; }
    bool IsPlaceholderForAutoIncrement() const { return mAutoIncrement; }

    PrimaryKeyType GetType() const;
    int64_t AsInteger() const;
    const std::string& AsString() const;
    const Blob& AsBinary() const;

  private:
    void ClearFlags() { mInfMin = mInfMax = mAutoIncrement = false; }
    void CheckTyped() const;

    PrimaryKeyType mType = PKT_INTEGER;
    std::string mStringValue;
    int64_t mIntValue = 0;
    Blob mBinaryValue;
    bool mInfMin = false;
    bool mInfMax = false;
    bool mAutoIncrement = false;
};

class PrimaryKeyColumn {
  public:
    PrimaryKeyColumn(const std::string& name, const PrimaryKeyValue& value)
        : mName(name), mValue(value) {}

    const std::string& GetName() const { return mName; }
    void SetName(const std::string& name) { mName = name; }
    const PrimaryKeyValue& GetValue() const { return mValue; }
    void SetValue(const PrimaryKeyValue& value) { mValue = value; }

  private:
    std::string mName;
    PrimaryKeyValue mValue;
};

// The key columns of a row in the order added; the model neither sorts nor checks them.
class PrimaryKey {
  public:
    void AddPrimaryKeyColumn(const std::string& name, const PrimaryKeyValue& value) {
        mColumns.emplace_back(name, value);
    }
    void AddPrimaryKeyColumn(const PrimaryKeyColumn& column) { mColumns.push_back(column); }
    uint64_t GetPrimaryKeyColumnsSize() const { return mColumns.size(); }
    const std::list<PrimaryKeyColumn>& GetPrimaryKeyColumns() const { return mColumns; }
    // Throws "out of range of PrimaryKey" for a position at or past the end.
    const PrimaryKeyColumn& GetColumn(uint64_t index) const;
    PrimaryKeyColumn& GetColumn(uint64_t index);

  private:
    std::list<PrimaryKeyColumn> mColumns;
};

// The value of one attribute column. A default-built value is unset; the null value (type 5)
// is what the reader produces for a null cell and cannot be written.
class ColumnValue {
  public:
    ColumnValue() = default;
    ColumnValue(int32_t value) { SetValue(value); }
    ColumnValue(int64_t value) { SetValue(value); }
    ColumnValue(bool value) { SetValue(value); }
    ColumnValue(double value) { SetValue(value); }
    ColumnValue(const std::string& value) { SetValue(value); }
    ColumnValue(const char* value) { SetValue(value); }
    ColumnValue(const Blob& value) { SetValue(value); }
    ColumnValue(const column_value_details::Null&) : mIsSet(true), mType(kColumnTypeNull) {}

    void SetValue(int32_t value) { SetValue(static_cast<int64_t>(value)); }
    void SetValue(int64_t value);
    void SetValue(bool value);
    void SetValue(double value);
    void SetValue(const std::string& value);
    void SetValue(const char* value);
    void SetValue(const Blob& value);

    // The type number, 0 to 4 or 5 for the null value.
    ColumnType GetType() const;
    int64_t AsInteger() const;
    const std::string& AsString() const;
    const Blob& AsBinary() const;
    bool AsBoolean() const;
    double AsDouble() const;

  private:
    void Check(int32_t type, const char* message) const;

    bool mIsSet = false;
    int32_t mType = CT_STRING;
    std::string mStringValue;
    int64_t mIntValue = 0;
    bool mBoolValue = false;
    double mDoubleValue = 0;
    Blob mBinaryValue;
};

class Column {
  public:
    explicit Column(const std::string& name) : mName(name) {}
    Column(const std::string& name, const ColumnValue& value) : mName(name) {
        mValue.SetValue(value);
    }
    Column(const std::string& name, const ColumnValue& value, int64_t timestamp) : mName(name) {
        mValue.SetValue(value);
        mTimestamp.SetValue(timestamp);
    }

    const std::string& GetName() const { return mName; }
    void SetName(const std::string& name) { mName = name; }
    bool HasValue() const { return mValue.HasValue(); }
    void SetValue(const ColumnValue& value) { mValue.SetValue(value); }
    const ColumnValue& GetValue() const { return mValue.GetValue("ColumnValue is not set."); }
    bool HasTimestamp() const { return mTimestamp.HasValue(); }
    void SetTimestamp(int64_t timestamp) { mTimestamp.SetValue(timestamp); }
    int64_t GetTimestamp() const { return mTimestamp.GetValue("Timestamp is not set."); }

  private:
    std::string mName;
    OptionalValue<ColumnValue> mValue;
    OptionalValue<int64_t> mTimestamp;
};

class Row {
  public:
    Row() = default;
    Row(const PrimaryKey& primaryKey, const std::list<Column>& columns)
        : mPrimaryKey(primaryKey), mColumns(columns) {}

    const PrimaryKey& GetPrimaryKey() const { return mPrimaryKey; }
    void SetPrimaryKey(const PrimaryKey& primaryKey) { mPrimaryKey = primaryKey; }
    void AddPrimaryKeyColumn(const std::string& name, const PrimaryKeyValue& value) {
        mPrimaryKey.AddPrimaryKeyColumn(name, value);
    }
    void AddPrimaryKeyColumn(const PrimaryKeyColumn& column) {
        mPrimaryKey.AddPrimaryKeyColumn(column);
    }
    const std::list<Column>& GetColumns() const { return mColumns; }
    void SetColumns(const std::list<Column>& columns) { mColumns = columns; }
    void AddColumn(const Column& column) { mColumns.push_back(column); }
    void AddColumn(const std::string& name, const ColumnValue& value) {
        mColumns.emplace_back(name, value);
    }

  private:
    PrimaryKey mPrimaryKey;
    std::list<Column> mColumns;
};

class PrimaryKeySchema;

namespace impl {

// Appends the text form of a value to `out` (log and debug output; nothing parses it back).
template <typename T>
struct ToStringImpl;

template <>
struct ToStringImpl<double> {
    void operator()(std::string* out, double value) const;
};
template <>
struct ToStringImpl<PrimaryKeyValue> {
    void operator()(std::string* out, const PrimaryKeyValue& value) const;
};
template <>
struct ToStringImpl<ColumnValue> {
    void operator()(std::string* out, const ColumnValue& value) const;
};
template <>
struct ToStringImpl<PrimaryKey> {
    void operator()(std::string* out, const PrimaryKey& value) const;
};
template <>
struct ToStringImpl<PrimaryKeySchema> {
    void operator()(std::string* out, const PrimaryKeySchema& value) const;
};

}  // namespace impl

}  // namespace torrimo::cellvane
