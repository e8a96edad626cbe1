/*
 * Computes the byte sizes of primary-key values, attribute values, columns, keys and row changes,
 * and serializes them into a plain-buffer stream sized by those numbers. Each Serialize method
 * computes its size first, creates a PlainBufferOutputStream with that capacity, and writes
 * through a PlainBufferCodedOutputStream over it. Row serialization writes the header, then the
 * key, then a body chosen by the change kind, and ends with the row checksum, which the key and
 * body share through one byte. The size functions build on each other: value sizes feed column
 * sizes, which feed key and row sizes.
 */
#include "lodo/coreimpl/plain_buffer_builder.h"

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_helper.h"
#include "lodo/coreimpl/plain_buffer_crc8.h"
#include "lodo/coreimpl/plain_buffer_stream.h"

namespace torrimo::cellvane {

int64_t PlainBufferBuilder::ComputePrimaryKeyValueSize(const PrimaryKeyValue& value) {
    // The marker flags are tested before GetType because GetType throws for an InfMin, InfMax or
    // auto-increment value.
    if (value.IsInfMin() || value.IsInfMax() || value.IsPlaceholderForAutoIncrement()) {
        return 7;  // one more than written
    }
    switch (value.GetType()) {
        case PKT_INTEGER:
            return 14;
        case PKT_STRING:
            // A string costs its length plus 10 bytes, so "abc" gives 13; binary values are
            // counted the same way.
            return static_cast<int64_t>(value.AsString().size()) + 10;
        case PKT_BINARY:
            return static_cast<int64_t>(value.AsBinary().Size()) + 10;
    }
    throw LODOClientException("Unsupported primary key type: " +
                              LODOHelper::PrimaryKeyTypeToString(value.GetType()));
}

int64_t PlainBufferBuilder::ComputeVariantValueSize(const PrimaryKeyValue& value) {
    // The variant size is the value size less 5, giving 9 for an integer and 8 for "abc"; it sets
    // the stream capacity in SerializePrimaryKeyValue.
    return ComputePrimaryKeyValueSize(value) - 5;
}

int64_t PlainBufferBuilder::ComputePrimaryKeyColumnSize(const PrimaryKeyColumn& column) {
    // The name length plus the value size plus 8: a column "id" holding an integer takes 2 + 14 +
    // 8 = 24 bytes.
    return static_cast<int64_t>(column.GetName().size()) +
           ComputePrimaryKeyValueSize(column.GetValue()) + 8;
}

int64_t PlainBufferBuilder::ComputePrimaryKeySize(const PrimaryKey& key) {
    // Starts at 1, so an empty key is 1 byte and a key with the single integer column "id" is 25.
    int64_t size = 1;
    for (const auto& column : key.GetPrimaryKeyColumns()) {
        size += ComputePrimaryKeyColumnSize(column);
    }
    return size;
}

int64_t PlainBufferBuilder::ComputeColumnValueSize(const ColumnValue& value) {
    // GetType throws for an unset value, and the null value falls through to the throw below, so
    // neither can be sized.
    switch (static_cast<int32_t>(value.GetType())) {
        case CT_INTEGER:
        case CT_DOUBLE:
            return 14;
        case CT_STRING:
            return static_cast<int64_t>(value.AsString().size()) + 10;
        case CT_BINARY:
            return static_cast<int64_t>(value.AsBinary().Size()) + 10;
        case CT_BOOLEAN:
            return 7;
    }
    throw LODOClientException("Unsupported column type: " +
                              LODOHelper::ColumnTypeToString(value.GetType()));
}

int64_t PlainBufferBuilder::ComputeVariantValueSize(const ColumnValue& value) {
    return ComputeColumnValueSize(value) - 5;
}

int64_t PlainBufferBuilder::ComputeColumnSize(const Column& column) {
    // Name length plus 6, the value size if present, 9 for a timestamp, and 2 more: column "c"
    // with a boolean and a timestamp takes 1 + 6 + 7 + 9 + 2 = 25, and one with neither takes its
    // name length plus 8.
    int64_t size = static_cast<int64_t>(column.GetName().size()) + 6;
    if (column.HasValue()) {
        size += ComputeColumnValueSize(column.GetValue());
    }
    if (column.HasTimestamp()) {
        size += 9;
    }
    return size + 2;
}

int64_t PlainBufferBuilder::ComputeColumnSize(const Column& column,
                                              RowUpdateChange::UpdateType type) {
    int64_t size = ComputeColumnSize(column);
    // Delete, delete-all and increment columns each take 2 more bytes than a put column with the
    // same content.
    if (type == RowUpdateChange::UT_DELETE || type == RowUpdateChange::UT_DELETE_ALL ||
        type == RowUpdateChange::UT_INCREMENT) {
        size += 2;
    }
    return size;
}

int64_t PlainBufferBuilder::ComputeRowSize(const RowPutChange& change) {
    int64_t keySize = ComputePrimaryKeySize(change.GetPrimaryKey());
    // A change with no columns costs key + 6; with columns it costs key + 5 + columns + 2, so one
    // 25-byte column after a 25-byte key gives 57.
    if (change.GetColumns().empty()) {
        return keySize + 6;
    }
    int64_t size = keySize + 5;
    for (const auto& column : change.GetColumns()) {
        size += ComputeColumnSize(column);
    }
    return size + 2;
}

int64_t PlainBufferBuilder::ComputeRowSize(const RowUpdateChange& change) {
    int64_t keySize = ComputePrimaryKeySize(change.GetPrimaryKey());
    if (change.GetColumns().empty()) {
        return keySize + 6;
    }
    int64_t size = keySize + 5;
    // Columns and update types advance together and the loop ends at the shorter list, so a column
    // with no matching type adds nothing to the size.
    auto type = change.GetUpdateTypes().begin();
    for (auto column = change.GetColumns().begin();
         column != change.GetColumns().end() && type != change.GetUpdateTypes().end();
         ++column, ++type) {
        size += ComputeColumnSize(*column, *type);
    }
    return size + 2;
}

int64_t PlainBufferBuilder::ComputeRowSize(const RowDeleteChange& change) {
    // A delete carries only the key, so its size is the key size plus 7.
    return ComputePrimaryKeySize(change.GetPrimaryKey()) + 7;
}

std::string PlainBufferBuilder::SerializePrimaryKeyValue(const PrimaryKeyValue& value) {
    PlainBufferOutputStream output(ComputeVariantValueSize(value));
    PlainBufferCodedOutputStream coded(&output);
    coded.WritePrimaryKeyValue(value);
    return output.GetBuffer();
}

std::string PlainBufferBuilder::SerializeColumnValue(const ColumnValue& value) {
    PlainBufferOutputStream output(ComputeVariantValueSize(value));
    PlainBufferCodedOutputStream coded(&output);
    coded.WriteColumnValue(value);
    return output.GetBuffer();
}

namespace {

// Header, key, what `body` writes, and the row checksum, in one stream of `capacity` bytes.
template <typename Body>
std::string SerializeRow(int64_t capacity, const PrimaryKey& key, Body&& body) {
    PlainBufferOutputStream output(capacity);
    PlainBufferCodedOutputStream coded(&output);
    // rowChecksum is passed by pointer to the key writer and to body, so both can update it before
    // WriteRowChecksum writes it last.
    uint8_t rowChecksum = 0;
    coded.WriteHeader();
    coded.WritePrimaryKey(key, &rowChecksum);
    body(coded, &rowChecksum);
    coded.WriteRowChecksum(rowChecksum);
    return output.GetBuffer();
}

}  // namespace

std::string PlainBufferBuilder::SerializePrimaryKey(const PrimaryKey& key) {
    // The capacity key + 6 matches a put with no columns; the body writes nothing and only folds a
    // zero byte into the row checksum with CrcInt8.
    return SerializeRow(ComputePrimaryKeySize(key) + 6, key,
                        [](PlainBufferCodedOutputStream&, uint8_t* row) {
                            *row = PlainBufferCrc8::CrcInt8(*row, 0);
                        });
}

std::string PlainBufferBuilder::SerializeForRow(const RowPutChange& change) {
    return SerializeRow(ComputeRowSize(change), change.GetPrimaryKey(),
                        [&](PlainBufferCodedOutputStream& coded, uint8_t* row) {
                            // The zero byte is folded into the checksum after the columns, the
                            // same step the key-only form takes.
                            coded.WriteColumns(change.GetColumns(), row);
                            *row = PlainBufferCrc8::CrcInt8(*row, 0);
                        });
}

std::string PlainBufferBuilder::SerializeForRow(const RowUpdateChange& change) {
    return SerializeRow(ComputeRowSize(change), change.GetPrimaryKey(),
                        [&](PlainBufferCodedOutputStream& coded, uint8_t* row) {
                            // Columns are written with their update types, the same pairing
                            // ComputeRowSize used to size the stream.
                            coded.WriteColumns(change.GetColumns(), change.GetUpdateTypes(), row);
                            *row = PlainBufferCrc8::CrcInt8(*row, 0);
                        });
}

std::string PlainBufferBuilder::SerializeForRow(const RowDeleteChange& change) {
    // The delete body hands the checksum to WriteDeleteMarker instead of folding a zero byte
    // itself.
    return SerializeRow(
        ComputeRowSize(change), change.GetPrimaryKey(),
        [](PlainBufferCodedOutputStream& coded, uint8_t* row) { coded.WriteDeleteMarker(row); });
}

}  // namespace torrimo::cellvane
