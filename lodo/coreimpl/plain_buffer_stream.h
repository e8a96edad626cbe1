// Streams of the row encoding ("plain buffer"): the bounded output buffer and the coded writer
// of headers, tags, cells and rows, and the input buffer and the tag-driven reader that checks
// every cell and row checksum. All multi-byte integers are little-endian. Every failure throws
// LODOClientException; the reader never reads past the end of its bytes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "lodo/coreimpl/lodo_row_request.h"
#include "lodo/coreimpl/lodo_value.h"

namespace torrimo::cellvane {

// Tags, value types and cell operation codes of the row encoding.
enum PlainBufferTag : uint8_t {
    TAG_ROW_PK = 1,
    TAG_ROW_DATA = 2,
    TAG_CELL = 3,
    TAG_CELL_NAME = 4,
    TAG_CELL_VALUE = 5,
    TAG_CELL_TYPE = 6,
    TAG_CELL_TIMESTAMP = 7,
    TAG_DELETE_ROW_MARKER = 8,
    TAG_ROW_CHECKSUM = 9,
    TAG_CELL_CHECKSUM = 10
};

enum PlainBufferVariantType : uint8_t {
    VT_INTEGER = 0,
    VT_DOUBLE = 1,
    VT_BOOLEAN = 2,
    VT_STRING = 3,
    VT_NULL = 6,
    VT_BLOB = 7,
    VT_INF_MIN = 9,
    VT_INF_MAX = 10,
    VT_AUTO_INCREMENT = 11
};

enum PlainBufferCellOp : uint8_t {
    OP_DELETE_ALL_VERSIONS = 1,
    OP_DELETE_ONE_VERSION = 3,
    OP_INCREMENT = 4
};

inline constexpr uint32_t kPlainBufferHeader = 0x75;
// Largest capacity of an output stream: 64 MiB.
inline constexpr int64_t kPlainBufferMaxCapacity = 67108864;

int64_t DoubleToRawBits(double value);

// A byte buffer whose capacity is fixed at construction (1 byte to 64 MiB); appends are checked.
class PlainBufferOutputStream {
  public:
    explicit PlainBufferOutputStream(int64_t capacity);

    void WriteRawByte(uint8_t value);
    void WriteBytes(const std::string& bytes);
    void WriteRawLittleEndian32(int32_t value);
    void WriteRawLittleEndian64(int64_t value);
    const std::string& GetBuffer() const { return mBuffer; }

  private:
    std::string mBuffer;
    int64_t mCapacity;
};

// Writes the parts of the row encoding; the checksums are the caller's accumulators.
class PlainBufferCodedOutputStream {
  public:
    explicit PlainBufferCodedOutputStream(PlainBufferOutputStream* output);

    void WriteHeader();
    void WriteTag(uint8_t tag);
    void WriteCellName(const std::string& name, uint8_t* cellChecksum);
    void WritePrimaryKeyValue(const PrimaryKeyValue& value, uint8_t* cellChecksum);
    void WritePrimaryKeyColumn(const PrimaryKeyColumn& column, uint8_t* rowChecksum);
    void WritePrimaryKey(const PrimaryKey& key, uint8_t* rowChecksum);
    void WriteColumnValue(const ColumnValue& value, uint8_t* cellChecksum);
    void WriteColumn(const Column& column, uint8_t* rowChecksum);
    void WriteColumn(const Column& column, RowUpdateChange::UpdateType type, uint8_t* rowChecksum);
    void WriteColumns(const std::list<Column>& columns, uint8_t* rowChecksum);
    void WriteColumns(const std::list<Column>& columns,
                      const std::list<RowUpdateChange::UpdateType>& types, uint8_t* rowChecksum);
    void WriteDeleteMarker(uint8_t* rowChecksum);
    void WriteRowChecksum(uint8_t checksum);
    // Single-value encoding: the type byte and the payload, no tag, prefix or checksum.
    void WritePrimaryKeyValue(const PrimaryKeyValue& value);
    void WriteColumnValue(const ColumnValue& value);

  private:
    void WriteTimestamp(const Column& column, uint8_t* cellChecksum);
    // TAG_CELL_CHECKSUM and the byte, folded into the row checksum.
    void WriteCellChecksum(uint8_t cellChecksum, uint8_t* rowChecksum);

    PlainBufferOutputStream* mOutput;
};

// A private copy of encoded bytes with a read position and the last tag read.
class PlainBufferInputStream {
  public:
    explicit PlainBufferInputStream(const std::string& bytes) : mBytes(bytes) {}

    bool IsAtEnd() const { return mPosition >= mBytes.size(); }
    uint64_t Remaining() const { return mBytes.size() - mPosition; }
    uint8_t ReadRawByte();
    int32_t ReadRawLittleEndian32();
    int64_t ReadRawLittleEndian64();
    // `length` is a 32-bit length from the wire, refused when it is more than what remains.
    std::string ReadUTFString(int32_t length);
    std::string ReadBytes(int32_t length);
    int32_t GetLastTag() const { return mLastTag; }
    void SetLastTag(int32_t tag) { mLastTag = tag; }

  private:
    std::string ReadRun(int32_t length, const char* message);

    std::string mBytes;
    uint64_t mPosition = 0;
    int32_t mLastTag = 0;
};

// Decodes rows from an input stream that it does not own.
class PlainBufferCodedInputStream {
  public:
    explicit PlainBufferCodedInputStream(PlainBufferInputStream* input);

    int32_t ReadTag();
    int32_t GetLastTag() const { return mInput->GetLastTag(); }
    bool CheckLastTagWas(int32_t tag) const { return mInput->GetLastTag() == tag; }
    int32_t ReadHeader();
    std::shared_ptr<Row> ReadRow();
    std::list<std::shared_ptr<Row>> ReadRows();
    std::shared_ptr<Row> ReadRowWithoutHeader();
    PrimaryKeyColumn ReadPrimaryKeyColumn(uint8_t* rowChecksum);
    Column ReadColumn(uint8_t* rowChecksum);
    PrimaryKeyValue ReadPrimaryKeyValue(uint8_t* cellChecksum);
    ColumnValue ReadColumnValue(uint8_t* cellChecksum);

  private:
    void ReadCheckedHeader();
    std::string ReadCellName(uint8_t* cellChecksum);
    [[noreturn]] void FailExpect(const char* expected) const;

    PlainBufferInputStream* mInput;
};

}  // namespace torrimo::cellvane
