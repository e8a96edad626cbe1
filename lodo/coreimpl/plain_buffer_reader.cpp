/*
 * Decodes the row encoding from a private copy of the bytes. The input stream does bounded raw
 * reads of bytes, little-endian integers and length-counted runs, and the coded stream on top of
 * it walks the tags to build rows. Each coded read leaves the stream's last tag set to the tag
 * that follows the element it consumed, so the next method decides what comes next by checking
 * that tag instead of reading ahead. Cell checksums are rebuilt from the decoded parts and
 * compared with the stored byte, and each cell checksum is then folded into a row checksum that is
 * checked at the row's end.
 */
#include <cstring>

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_helper.h"
#include "lodo/coreimpl/plain_buffer_crc8.h"
#include "lodo/coreimpl/plain_buffer_stream.h"

namespace torrimo::cellvane {

// Throws instead of reading once the position has reached the end, so a truncated buffer fails
// rather than reading past it.
uint8_t PlainBufferInputStream::ReadRawByte() {
    if (IsAtEnd()) {
        throw LODOClientException("Read raw byte encountered EOF.");
    }
    return static_cast<uint8_t>(mBytes[mPosition++]);
}

namespace {

// Reads `width` bytes least significant first; the caller has checked that they are there.
uint64_t LittleEndian(const std::string& bytes, uint64_t* position, int width) {
    // Example: bytes 01 02 00 00 with width 4 give 0x0201, which is 513, and the position advances
    // by 4.
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[(*position)++])) << (8 * i);
    }
    return v;
}

}  // namespace

int32_t PlainBufferInputStream::ReadRawLittleEndian32() {
    // The length check comes first, so on a short buffer no byte is consumed before the throw.
    if (Remaining() < 4) {
        throw LODOClientException("Read raw byte encountered EOF.");
    }
    // Goes through uint32 so that a value with the top bit set comes back as a negative int32 with
    // its bits unchanged.
    return static_cast<int32_t>(static_cast<uint32_t>(LittleEndian(mBytes, &mPosition, 4)));
}

int64_t PlainBufferInputStream::ReadRawLittleEndian64() {
    if (Remaining() < 8) {
        throw LODOClientException("Read raw byte encountered EOF.");
    }
    return static_cast<int64_t>(LittleEndian(mBytes, &mPosition, 8));
}

std::string PlainBufferInputStream::ReadRun(int32_t length, const char* message) {
    // Widened with its sign and compared unsigned: a length with the top bit set never fits.
    auto count = static_cast<uint64_t>(static_cast<int64_t>(length));
    // Example: a wire length of -1 widens to 2^64-1, which exceeds any remaining count and throws;
    // a length of 3 with 2 bytes left also throws.
    if (count > Remaining()) {
        throw LODOClientException(message);
    }
    std::string out = mBytes.substr(mPosition, count);
    mPosition += count;
    return out;
}

// String and byte reads share one bounded copy; only the error text differs, and the string's text
// encoding is not checked.
std::string PlainBufferInputStream::ReadUTFString(int32_t length) {
    return ReadRun(length, "Read UTF string encountered EOF.");
}

std::string PlainBufferInputStream::ReadBytes(int32_t length) {
    return ReadRun(length, "Read bytes encountered EOF.");
}

PlainBufferCodedInputStream::PlainBufferCodedInputStream(PlainBufferInputStream* input)
    : mInput(input) {
    // The input is borrowed and must outlive this reader; a null pointer is refused here at
    // construction.
    if (input == nullptr) {
        throw LODOClientException("Bug: PlainBufferInputStream is null.");
    }
}

int32_t PlainBufferCodedInputStream::ReadTag() {
    // At the end of input the last tag becomes 0, which no tag uses, so the tag loops stop and any
    // expected-tag check reports a failure.
    if (mInput->IsAtEnd()) {
        mInput->SetLastTag(0);
        return 0;
    }
    // Sign-extended through int8_t: bytes from 0x80 up become negative and match no tag, since the
    // tags run from 1 to 10.
    int32_t tag = static_cast<int8_t>(mInput->ReadRawByte());
    mInput->SetLastTag(tag);
    return tag;
}

int32_t PlainBufferCodedInputStream::ReadHeader() { return mInput->ReadRawLittleEndian32(); }

void PlainBufferCodedInputStream::FailExpect(const char* expected) const {
    throw LODOClientException(std::string(expected) +
                              LODOHelper::TagTypeToString(mInput->GetLastTag()));
}

void PlainBufferCodedInputStream::ReadCheckedHeader() {
    // The header is four bytes, 0x75 little-endian (75 00 00 00); anything else is refused before
    // any tag is read.
    if (ReadHeader() != static_cast<int32_t>(kPlainBufferHeader)) {
        throw LODOClientException("Invalid header from plain buffer.");
    }
    // Primes the last tag with the row's first tag, which ReadRowWithoutHeader checks before it
    // reads anything.
    ReadTag();
}

std::shared_ptr<Row> PlainBufferCodedInputStream::ReadRow() {
    ReadCheckedHeader();
    return ReadRowWithoutHeader();
}

std::list<std::shared_ptr<Row>> PlainBufferCodedInputStream::ReadRows() {
    ReadCheckedHeader();
    std::list<std::shared_ptr<Row>> rows;
    // Each row ends by reading the tag after its checksum, so this loop stops exactly when that
    // read hit the end; otherwise that tag starts the next row.
    while (!mInput->IsAtEnd()) {
        rows.push_back(ReadRowWithoutHeader());
    }
    return rows;
}

std::shared_ptr<Row> PlainBufferCodedInputStream::ReadRowWithoutHeader() {
    auto row = std::make_shared<Row>();
    // One row checksum accumulates over the key and attribute cells, in the order they appear.
    uint8_t rowChecksum = 0;
    // A row may hold key cells, attribute cells or both, but it must open with one of the two
    // section tags.
    if (CheckLastTagWas(TAG_ROW_PK)) {
        ReadTag();
        while (CheckLastTagWas(TAG_CELL)) {
            row->AddPrimaryKeyColumn(ReadPrimaryKeyColumn(&rowChecksum));
        }
    } else if (!CheckLastTagWas(TAG_ROW_DATA)) {
        FailExpect("Expect TAG_ROW_PK or TAG_ROW_DATA but it was ");
    }
    if (CheckLastTagWas(TAG_ROW_DATA)) {
        ReadTag();
        while (CheckLastTagWas(TAG_CELL)) {
            row->AddColumn(ReadColumn(&rowChecksum));
        }
    }
    // The marker byte is folded whether or not the delete tag is present: 1 when it is, 0
    // otherwise.
    uint8_t marker = 0;
    if (CheckLastTagWas(TAG_DELETE_ROW_MARKER)) {
        ReadTag();
        marker = 1;
    }
    rowChecksum = PlainBufferCrc8::CrcInt8(rowChecksum, marker);
    if (!CheckLastTagWas(TAG_ROW_CHECKSUM)) {
        FailExpect("Expect TAG_ROW_CHECKSUM but it was ");
    }
    // The stored row checksum byte follows its tag directly and has no tag of its own.
    if (mInput->ReadRawByte() != rowChecksum) {
        throw LODOClientException("Checksum is mismatch.");
    }
    // Reads the next row's first tag, or sets the last tag to 0 at the end of input.
    ReadTag();
    return row;
}

std::string PlainBufferCodedInputStream::ReadCellName(uint8_t* cellChecksum) {
    if (!CheckLastTagWas(TAG_CELL)) {
        FailExpect("Expect TAG_CELL but it was ");
    }
    ReadTag();
    if (!CheckLastTagWas(TAG_CELL_NAME)) {
        FailExpect("Expect TAG_CELL_NAME but it was ");
    }
    // The name is read as a 32-bit length and then that many bytes; the checksum covers only the
    // name bytes, not the length.
    std::string name = mInput->ReadUTFString(mInput->ReadRawLittleEndian32());
    *cellChecksum = PlainBufferCrc8::CrcString(*cellChecksum, name);
    ReadTag();
    return name;
}

namespace {

// Reads the stored byte that follows TAG_CELL_CHECKSUM and compares it with the checksum rebuilt
// from the cell's parts.
void CheckCellChecksum(PlainBufferInputStream* input, uint8_t cell) {
    if (input->ReadRawByte() != cell) {
        throw LODOClientException("Checksum mismatch.");
    }
}

}  // namespace

PrimaryKeyColumn PlainBufferCodedInputStream::ReadPrimaryKeyColumn(uint8_t* rowChecksum) {
    // The cell checksum starts at 0 for each cell and covers its name and value; only the finished
    // byte is folded into the row checksum.
    uint8_t cell = 0;
    std::string name = ReadCellName(&cell);
    if (!CheckLastTagWas(TAG_CELL_VALUE)) {
        FailExpect("Expect TAG_CELL_VALUE E but it was ");
    }
    PrimaryKeyValue value = ReadPrimaryKeyValue(&cell);
    if (!CheckLastTagWas(TAG_CELL_CHECKSUM)) {
        FailExpect("Expect TAG_CELL_CHECKSUM but it was ");
    }
    CheckCellChecksum(mInput, cell);
    ReadTag();
    *rowChecksum = PlainBufferCrc8::CrcInt8(*rowChecksum, cell);
    return PrimaryKeyColumn(name, value);
}

Column PlainBufferCodedInputStream::ReadColumn(uint8_t* rowChecksum) {
    uint8_t cell = 0;
    Column column(ReadCellName(&cell));
    // The value, type and timestamp elements are each optional but must come in this order; a cell
    // with only a name still needs its checksum.
    if (CheckLastTagWas(TAG_CELL_VALUE)) {
        column.SetValue(ReadColumnValue(&cell));
    }
    if (CheckLastTagWas(TAG_CELL_TYPE)) {
        // The operation code byte is not kept on the column; it only enters the checksum.
        cell = PlainBufferCrc8::CrcInt8(cell, mInput->ReadRawByte());
        ReadTag();
    }
    if (CheckLastTagWas(TAG_CELL_TIMESTAMP)) {
        int64_t timestamp = mInput->ReadRawLittleEndian64();
        column.SetTimestamp(timestamp);
        cell = PlainBufferCrc8::CrcInt64(cell, static_cast<uint64_t>(timestamp));
        ReadTag();
    }
    if (!CheckLastTagWas(TAG_CELL_CHECKSUM)) {
        FailExpect("Expect TAG_CELL_CHECKSUM but it was ");
    }
    CheckCellChecksum(mInput, cell);
    ReadTag();
    *rowChecksum = PlainBufferCrc8::CrcInt8(*rowChecksum, cell);
    return column;
}

PrimaryKeyValue PlainBufferCodedInputStream::ReadPrimaryKeyValue(uint8_t* cellChecksum) {
    if (!CheckLastTagWas(TAG_CELL_VALUE)) {
        FailExpect("Expect TAG_CELL_VALUE but it was ");
    }
    // The length prefix is read only to skip it; each type then reads its own payload length.
    mInput->ReadRawLittleEndian32();  // the element's length prefix is not relied on
    uint8_t type = mInput->ReadRawByte();
    uint8_t& crc = *cellChecksum;
    switch (type) {
        case VT_STRING: {
            int32_t length = mInput->ReadRawLittleEndian32();
            std::string value = mInput->ReadUTFString(length);
            // The checksum covers the type, the length as four little-endian bytes and the string
            // bytes, in that order.
            crc = PlainBufferCrc8::CrcInt8(crc, VT_STRING);
            crc = PlainBufferCrc8::CrcInt32(crc, static_cast<uint32_t>(length));
            crc = PlainBufferCrc8::CrcString(crc, value);
            ReadTag();
            return PrimaryKeyValue(value);
        }
        case VT_BLOB: {
            int32_t length = mInput->ReadRawLittleEndian32();
            std::string value = mInput->ReadBytes(length);
            crc = PlainBufferCrc8::CrcInt8(crc, VT_BLOB);
            crc = PlainBufferCrc8::CrcInt32(crc, static_cast<uint32_t>(length));
            crc = PlainBufferCrc8::CrcString(crc, value);
            ReadTag();
            return PrimaryKeyValue(Blob(value));
        }
        case VT_INTEGER: {
            int64_t value = mInput->ReadRawLittleEndian64();
            crc = PlainBufferCrc8::CrcInt8(crc, VT_INTEGER);
            crc = PlainBufferCrc8::CrcInt64(crc, static_cast<uint64_t>(value));
            ReadTag();
            return PrimaryKeyValue(value);
        }
        // Only string, blob and integer keys are accepted; any other type byte, such as the
        // infinite bounds, throws.
        default:
            throw LODOClientException("Unsupported primary key type: " +
                                      LODOHelper::VariantTypeToString(static_cast<int8_t>(type)));
    }
}

ColumnValue PlainBufferCodedInputStream::ReadColumnValue(uint8_t* cellChecksum) {
    if (!CheckLastTagWas(TAG_CELL_VALUE)) {
        FailExpect("Expect TAG_CELL_VALUE but it was ");
    }
    mInput->ReadRawLittleEndian32();  // the element's length prefix is not relied on
    uint8_t type = mInput->ReadRawByte();
    uint8_t& crc = *cellChecksum;
    ColumnValue result;
    switch (type) {
        case VT_INTEGER: {
            int64_t value = mInput->ReadRawLittleEndian64();
            crc = PlainBufferCrc8::CrcInt8(crc, VT_INTEGER);
            crc = PlainBufferCrc8::CrcInt64(crc, static_cast<uint64_t>(value));
            result = ColumnValue(value);
            break;
        }
        case VT_DOUBLE: {
            // The 64 bits are reinterpreted as a double unchanged, and the checksum covers those
            // raw bits.
            int64_t bits = mInput->ReadRawLittleEndian64();
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            crc = PlainBufferCrc8::CrcInt8(crc, VT_DOUBLE);
            crc = PlainBufferCrc8::CrcInt64(crc, static_cast<uint64_t>(bits));
            result = ColumnValue(value);
            break;
        }
        case VT_BOOLEAN: {
            // Any nonzero byte reads as true, and the checksum folds the normalized 1 or 0, not
            // the byte that was read.
            bool value = mInput->ReadRawByte() != 0;
            crc = PlainBufferCrc8::CrcInt8(crc, VT_BOOLEAN);
            crc = PlainBufferCrc8::CrcInt8(crc, value ? 1 : 0);
            result = ColumnValue(value);
            break;
        }
        case VT_STRING:
        case VT_BLOB: {
            int32_t length = mInput->ReadRawLittleEndian32();
            std::string value =
                type == VT_STRING ? mInput->ReadUTFString(length) : mInput->ReadBytes(length);
            crc = PlainBufferCrc8::CrcInt8(crc, type);
            crc = PlainBufferCrc8::CrcInt32(crc, static_cast<uint32_t>(length));
            crc = PlainBufferCrc8::CrcString(crc, value);
            result = type == VT_STRING ? ColumnValue(value) : ColumnValue(Blob(value));
            break;
        }
        // A null value has a type byte and no payload.
        case VT_NULL:
            crc = PlainBufferCrc8::CrcInt8(crc, VT_NULL);
            result = ColumnValue(column_value_details::Null());
            break;
        default:
            throw LODOClientException("Unsupported column type: " +
                                      LODOHelper::VariantTypeToString(static_cast<int8_t>(type)));
    }
    // As in the key case, this leaves the tag after the value as the last tag.
    ReadTag();
    return result;
}

}  // namespace torrimo::cellvane
