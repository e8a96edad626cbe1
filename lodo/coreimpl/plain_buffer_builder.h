// PlainBufferBuilder: sizes and writes keys, single values and row changes in the row
// encoding. Each entry point sizes its output exactly, writes it into one output stream of that
// capacity and returns the bytes. Sizes are counted in 64 bits, so an encoding past 64 MiB is
// refused by the stream's capacity check instead of wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "lodo/coreimpl/lodo_row_request.h"
#include "lodo/coreimpl/lodo_value.h"

namespace torrimo::cellvane {

class PlainBufferBuilder {
  public:
    static int64_t ComputePrimaryKeyValueSize(const PrimaryKeyValue& value);
    static int64_t ComputeVariantValueSize(const PrimaryKeyValue& value);
    static int64_t ComputePrimaryKeyColumnSize(const PrimaryKeyColumn& column);
    static int64_t ComputePrimaryKeySize(const PrimaryKey& key);
    static int64_t ComputeColumnValueSize(const ColumnValue& value);
    static int64_t ComputeVariantValueSize(const ColumnValue& value);
    static int64_t ComputeColumnSize(const Column& column);
    static int64_t ComputeColumnSize(const Column& column, RowUpdateChange::UpdateType type);
    static int64_t ComputeRowSize(const RowPutChange& change);
    static int64_t ComputeRowSize(const RowUpdateChange& change);
    static int64_t ComputeRowSize(const RowDeleteChange& change);

    // A row buffer holding only the key part.
    static std::string SerializePrimaryKey(const PrimaryKey& key);
    // The single-value encodings: type byte and payload.
    static std::string SerializePrimaryKeyValue(const PrimaryKeyValue& value);
    static std::string SerializeColumnValue(const ColumnValue& value);
    static std::string SerializeForRow(const RowPutChange& change);
    static std::string SerializeForRow(const RowUpdateChange& change);
    static std::string SerializeForRow(const RowDeleteChange& change);
};

}  // namespace torrimo::cellvane
