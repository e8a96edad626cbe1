/*
 * Encodes rows into a fixed-capacity buffer: the output stream checks each append against its
 * capacity, and the coded stream writes the header, tags, cells and row parts through it. Each
 * cell starts a fresh checksum that folds its name, value, timestamp and operation code, then
 * writes that byte and folds it into the caller's row checksum. The caller writes the row checksum
 * last with WriteRowChecksum. Values are written in two forms: inside a cell with a tag, a length
 * prefix and checksum folding, or as a bare type byte and payload for the single-value encoding.
 */
#include <cstring>

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_helper.h"
#include "lodo/coreimpl/plain_buffer_crc8.h"
#include "lodo/coreimpl/plain_buffer_stream.h"

namespace torrimo::cellvane {

// Copies the IEEE bit pattern unchanged; for example, 1.0 gives 0x3FF0000000000000.
int64_t DoubleToRawBits(double value) {
    int64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

PlainBufferOutputStream::PlainBufferOutputStream(int64_t capacity) : mCapacity(capacity) {
    // Capacity runs from 1 byte to 64 MiB, and reserving it up front means appends within it do
    // not reallocate.
    if (capacity < 1 || capacity > kPlainBufferMaxCapacity) {
        throw LODOClientException("The capacity of output stream is out of range.");
    }
    mBuffer.reserve(static_cast<size_t>(capacity));
}

void PlainBufferOutputStream::WriteRawByte(uint8_t value) {
    // A full buffer throws before any byte is written, so the buffer never grows past its
    // capacity.
    if (static_cast<int64_t>(mBuffer.size()) >= mCapacity) {
        throw LODOClientException("The buffer is full.");
    }
    mBuffer.push_back(static_cast<char>(value));
}

void PlainBufferOutputStream::WriteBytes(const std::string& bytes) {
    // Sizes are summed in 64 bits. Example: with 8 bytes held and a capacity of 10, a 4-byte
    // append gives 12, so it throws and nothing is appended.
    if (static_cast<int64_t>(mBuffer.size()) + static_cast<int64_t>(bytes.size()) > mCapacity) {
        throw LODOClientException("The buffer is full.");
    }
    mBuffer.append(bytes);
}

void PlainBufferOutputStream::WriteRawLittleEndian32(int32_t value) {
    auto v = static_cast<uint32_t>(value);
    // The integer is built in a temporary and appended at once, so a full buffer refuses the whole
    // integer rather than part of it; for example, 0x75 becomes 75 00 00 00.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    WriteBytes(bytes);
}

void PlainBufferOutputStream::WriteRawLittleEndian64(int64_t value) {
    auto v = static_cast<uint64_t>(value);
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    WriteBytes(bytes);
}

PlainBufferCodedOutputStream::PlainBufferCodedOutputStream(PlainBufferOutputStream* output)
    : mOutput(output) {
    if (output == nullptr) {
        throw LODOClientException("The PlainBufferOutputStream is null.");
    }
}

void PlainBufferCodedOutputStream::WriteHeader() {
    mOutput->WriteRawLittleEndian32(kPlainBufferHeader);
}

void PlainBufferCodedOutputStream::WriteTag(uint8_t tag) { mOutput->WriteRawByte(tag); }

void PlainBufferCodedOutputStream::WriteCellName(const std::string& name, uint8_t* cellChecksum) {
    WriteTag(TAG_CELL_NAME);
    // The name goes out as tag, 32-bit length and bytes; only the bytes enter the cell checksum,
    // matching the reader.
    mOutput->WriteRawLittleEndian32(static_cast<int32_t>(name.size()));
    mOutput->WriteBytes(name);
    *cellChecksum = PlainBufferCrc8::CrcString(*cellChecksum, name);
}

namespace {

// Writes type, 32-bit length and bytes, folding the same into the checksum when one is given.
void WriteLengthPrefixed(PlainBufferOutputStream* out, uint8_t type, const std::string& bytes,
                         uint8_t* checksum) {
    // The checksum covers the type, length and bytes but not the element's outer length prefix.
    out->WriteRawByte(type);
    out->WriteRawLittleEndian32(static_cast<int32_t>(bytes.size()));
    out->WriteBytes(bytes);
    if (checksum != nullptr) {
        *checksum = PlainBufferCrc8::CrcInt8(*checksum, type);
        *checksum = PlainBufferCrc8::CrcInt32(*checksum, static_cast<uint32_t>(bytes.size()));
        *checksum = PlainBufferCrc8::CrcString(*checksum, bytes);
    }
}

void WriteFixed64(PlainBufferOutputStream* out, uint8_t type, int64_t value, uint8_t* checksum) {
    out->WriteRawByte(type);
    out->WriteRawLittleEndian64(value);
    if (checksum != nullptr) {
        *checksum = PlainBufferCrc8::CrcInt8(*checksum, type);
        *checksum = PlainBufferCrc8::CrcInt64(*checksum, static_cast<uint64_t>(value));
    }
}

void WriteTypeOnly(PlainBufferOutputStream* out, uint8_t type, uint8_t* checksum) {
    out->WriteRawByte(type);
    if (checksum != nullptr) {
        *checksum = PlainBufferCrc8::CrcInt8(*checksum, type);
    }
}

// The value element of a key cell, or with a null checksum the single-value encoding.
void WriteKeyValue(PlainBufferOutputStream* out, const PrimaryKeyValue& value, bool prefixed,
                   uint8_t* checksum) {
    // The prefix counts the type byte plus the payload: a 3-byte string gives 1 + 4 + 3 = 8, and
    // an integer gives 1 + 8 = 9.
    auto prefix = [&](int64_t n) {
        if (prefixed) out->WriteRawLittleEndian32(static_cast<int32_t>(n));
    };
    // Infinite bounds and the auto-increment placeholder are checked before the type switch and
    // are encoded as a type byte alone, with prefix 1.
    if (value.IsInfMin() || value.IsInfMax() || value.IsPlaceholderForAutoIncrement()) {
        uint8_t type = value.IsInfMin()   ? VT_INF_MIN
                       : value.IsInfMax() ? VT_INF_MAX
                                          : VT_AUTO_INCREMENT;
        prefix(1);
        WriteTypeOnly(out, type, checksum);
        return;
    }
    switch (value.GetType()) {
        case PKT_STRING:
            prefix(static_cast<int64_t>(value.AsString().size()) + 5);
            WriteLengthPrefixed(out, VT_STRING, value.AsString(), checksum);
            return;
        case PKT_BINARY:
            prefix(static_cast<int64_t>(value.AsBinary().Size()) + 5);
            WriteLengthPrefixed(out, VT_BLOB, value.AsBinary().GetValue(), checksum);
            return;
        case PKT_INTEGER:
            prefix(9);
            WriteFixed64(out, VT_INTEGER, value.AsInteger(), checksum);
            return;
    }
    // Key types not handled by the switch fall through to this throw.
    throw LODOClientException("Unsupported primary key type: " +
                              LODOHelper::PrimaryKeyTypeToString(value.GetType()));
}

void WriteAttributeValue(PlainBufferOutputStream* out, const ColumnValue& value, bool prefixed,
                         uint8_t* checksum) {
    auto prefix = [&](int64_t n) {
        if (prefixed) out->WriteRawLittleEndian32(static_cast<int32_t>(n));
    };
    // Switching on the integer value lets any type outside the cases reach the throw below.
    switch (static_cast<int32_t>(value.GetType())) {
        case CT_STRING:
            prefix(static_cast<int64_t>(value.AsString().size()) + 5);
            WriteLengthPrefixed(out, VT_STRING, value.AsString(), checksum);
            return;
        case CT_INTEGER:
            prefix(9);
            WriteFixed64(out, VT_INTEGER, value.AsInteger(), checksum);
            return;
        case CT_BINARY:
            prefix(static_cast<int64_t>(value.AsBinary().Size()) + 5);
            WriteLengthPrefixed(out, VT_BLOB, value.AsBinary().GetValue(), checksum);
            return;
        case CT_BOOLEAN: {
            // A boolean is the type byte plus one byte holding 1 or 0, so its prefix is 2.
            prefix(2);
            uint8_t b = value.AsBoolean() ? 1 : 0;
            out->WriteRawByte(VT_BOOLEAN);
            out->WriteRawByte(b);
            if (checksum != nullptr) {
                *checksum = PlainBufferCrc8::CrcInt8(*checksum, VT_BOOLEAN);
                *checksum = PlainBufferCrc8::CrcInt8(*checksum, b);
            }
            return;
        }
        case CT_DOUBLE:
            prefix(9);
            // Doubles go out as their raw 64-bit pattern, so the reader gets back the same bits.
            WriteFixed64(out, VT_DOUBLE, DoubleToRawBits(value.AsDouble()), checksum);
            return;
    }
    throw LODOClientException("Unsupported column type: " +
                              LODOHelper::ColumnTypeToString(value.GetType()));
}

}  // namespace

void PlainBufferCodedOutputStream::WritePrimaryKeyValue(const PrimaryKeyValue& value,
                                                        uint8_t* cellChecksum) {
    WriteTag(TAG_CELL_VALUE);
    WriteKeyValue(mOutput, value, true, cellChecksum);
}

void PlainBufferCodedOutputStream::WritePrimaryKeyValue(const PrimaryKeyValue& value) {
    // With no prefix and no checksum, this writes only the type byte and payload, as the
    // single-value encoding needs.
    WriteKeyValue(mOutput, value, false, nullptr);
}

void PlainBufferCodedOutputStream::WriteColumnValue(const ColumnValue& value,
                                                    uint8_t* cellChecksum) {
    WriteTag(TAG_CELL_VALUE);
    WriteAttributeValue(mOutput, value, true, cellChecksum);
}

void PlainBufferCodedOutputStream::WriteColumnValue(const ColumnValue& value) {
    WriteAttributeValue(mOutput, value, false, nullptr);
}

void PlainBufferCodedOutputStream::WritePrimaryKeyColumn(const PrimaryKeyColumn& column,
                                                         uint8_t* rowChecksum) {
    WriteTag(TAG_CELL);
    // Each cell's checksum starts at 0; the finished byte is written and then folded into the row
    // checksum.
    uint8_t cell = 0;
    WriteCellName(column.GetName(), &cell);
    WritePrimaryKeyValue(column.GetValue(), &cell);
    WriteCellChecksum(cell, rowChecksum);
}

void PlainBufferCodedOutputStream::WriteTimestamp(const Column& column, uint8_t* cellChecksum) {
    // Without a timestamp nothing is written and the checksum is left unchanged.
    if (column.HasTimestamp()) {
        WriteTag(TAG_CELL_TIMESTAMP);
        mOutput->WriteRawLittleEndian64(column.GetTimestamp());
        *cellChecksum =
            PlainBufferCrc8::CrcInt64(*cellChecksum, static_cast<uint64_t>(column.GetTimestamp()));
    }
}

void PlainBufferCodedOutputStream::WriteCellChecksum(uint8_t cellChecksum, uint8_t* rowChecksum) {
    WriteTag(TAG_CELL_CHECKSUM);
    mOutput->WriteRawByte(cellChecksum);
    *rowChecksum = PlainBufferCrc8::CrcInt8(*rowChecksum, cellChecksum);
}

void PlainBufferCodedOutputStream::WritePrimaryKey(const PrimaryKey& key, uint8_t* rowChecksum) {
    // TAG_ROW_PK is written even for a key with no columns.
    WriteTag(TAG_ROW_PK);
    for (const auto& column : key.GetPrimaryKeyColumns()) {
        WritePrimaryKeyColumn(column, rowChecksum);
    }
}

void PlainBufferCodedOutputStream::WriteColumn(const Column& column, uint8_t* rowChecksum) {
    WriteTag(TAG_CELL);
    uint8_t cell = 0;
    WriteCellName(column.GetName(), &cell);
    WriteColumnValue(column.GetValue(), &cell);
    WriteTimestamp(column, &cell);
    WriteCellChecksum(cell, rowChecksum);
}

void PlainBufferCodedOutputStream::WriteColumn(const Column& column,
                                               RowUpdateChange::UpdateType type,
                                               uint8_t* rowChecksum) {
    WriteTag(TAG_CELL);
    uint8_t cell = 0;
    WriteCellName(column.GetName(), &cell);
    // The value is optional here, so delete cells can carry only a name.
    if (column.HasValue()) {
        WriteColumnValue(column.GetValue(), &cell);
    }
    // -1 means no operation code; any update type not listed below writes no type element.
    int op = -1;
    switch (type) {
        case RowUpdateChange::UT_DELETE:
            op = OP_DELETE_ONE_VERSION;
            break;
        case RowUpdateChange::UT_DELETE_ALL:
            op = OP_DELETE_ALL_VERSIONS;
            break;
        case RowUpdateChange::UT_INCREMENT:
            op = OP_INCREMENT;
            break;
        default:
            break;
    }
    if (op >= 0) {
        WriteTag(TAG_CELL_TYPE);
        mOutput->WriteRawByte(static_cast<uint8_t>(op));
    }
    WriteTimestamp(column, &cell);
    // The service's writer folds the timestamp before the operation code.
    if (op >= 0) {
        cell = PlainBufferCrc8::CrcInt8(cell, static_cast<uint8_t>(op));
    }
    WriteCellChecksum(cell, rowChecksum);
}

void PlainBufferCodedOutputStream::WriteColumns(const std::list<Column>& columns,
                                                uint8_t* rowChecksum) {
    // An empty list writes no TAG_ROW_DATA at all, which leaves a row of key cells only.
    if (columns.empty()) {
        return;
    }
    WriteTag(TAG_ROW_DATA);
    for (const auto& column : columns) {
        WriteColumn(column, rowChecksum);
    }
}

void PlainBufferCodedOutputStream::WriteColumns(const std::list<Column>& columns,
                                                const std::list<RowUpdateChange::UpdateType>& types,
                                                uint8_t* rowChecksum) {
    // Columns and update types are paired by position, so their counts must match; the check comes
    // before any byte is written.
    if (columns.size() != types.size()) {
        throw LODOClientException("Bug: the size of columns is not equal to that of update types.");
    }
    if (columns.empty()) {
        return;
    }
    WriteTag(TAG_ROW_DATA);
    auto type = types.begin();
    for (const auto& column : columns) {
        WriteColumn(column, *type++, rowChecksum);
    }
}

void PlainBufferCodedOutputStream::WriteDeleteMarker(uint8_t* rowChecksum) {
    // The marker is a lone tag, and the row checksum folds 1 for it.
    WriteTag(TAG_DELETE_ROW_MARKER);
    *rowChecksum = PlainBufferCrc8::CrcInt8(*rowChecksum, 1);
}

void PlainBufferCodedOutputStream::WriteRowChecksum(uint8_t checksum) {
    // The row checksum byte is written but is not folded into anything.
    WriteTag(TAG_ROW_CHECKSUM);
    mOutput->WriteRawByte(checksum);
}

}  // namespace torrimo::cellvane
