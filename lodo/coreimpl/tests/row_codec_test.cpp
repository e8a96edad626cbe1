// Row encoding: the writer against vectors from a second encoder (testing/lodo_rows), the
// reader on those vectors and on damaged ones, and the capacity limits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "lodo/coreimpl/lodo_helper.h"
#include "lodo/coreimpl/plain_buffer_builder.h"
#include "lodo/coreimpl/plain_buffer_crc8.h"
#include "lodo/coreimpl/plain_buffer_stream.h"
#include "lodo_test_util.h"

namespace torrimo::cellvane {
namespace {

using test::ClientError;
using test::Hex;
using test::Unhex;
using test::Vector;

// Key adds each column in list order, and that is the order the encoder writes them.
PrimaryKey Key(std::initializer_list<std::pair<std::string, PrimaryKeyValue>> columns) {
    PrimaryKey key;
    for (const auto& [name, value] : columns) key.AddPrimaryKeyColumn(name, value);
    return key;
}

// Pk1 is the one-column key "pk" = 1 that most vectors and tests below are built on.
PrimaryKey Pk1() { return Key({{"pk", PrimaryKeyValue(1)}}); }

// Each call builds a fresh input stream and coded reader, so every decode starts at byte 0 of the
// given bytes. The coded stream holds the address of the local input stream, so both locals must
// outlive the ReadRow call, which they do.
std::shared_ptr<Row> ReadRow(const std::string& bytes) {
    PlainBufferInputStream input(bytes);
    PlainBufferCodedInputStream coded(&input);
    return coded.ReadRow();
}

// ReadRows is like ReadRow but decodes every row in the buffer. The tolerance test shows it
// returns an empty list for a bare header, or a header plus one byte.
std::list<std::shared_ptr<Row>> ReadRows(const std::string& bytes) {
    PlainBufferInputStream input(bytes);
    PlainBufferCodedInputStream coded(&input);
    return coded.ReadRows();
}

// FirstCellOfUpdate works on byte offsets. keyPart is the key encoding minus its last 2 bytes, the
// row checksum tag and value. The cut starts one byte later, past TAG_ROW_DATA. It then drops the
// row's own 2-byte checksum at the end. Example for Pk1: key_pk_int1 is 31 bytes, so keyPart is 29
// and the cell starts at offset 30. The result is one cell only when the change holds a single
// cell.
std::string FirstCellOfUpdate(const RowUpdateChange& change) {
    // After the key part (without its row checksum) comes TAG_ROW_DATA, then the cell.
    size_t keyPart = PlainBufferBuilder::SerializePrimaryKey(change.GetPrimaryKey()).size() - 2;
    std::string row = PlainBufferBuilder::SerializeForRow(change);
    return row.substr(keyPart + 1, row.size() - keyPart - 1 - 2);
}

// A WriterCase pairs the name of a vector from the second encoder with the writer call that must
// reproduce it byte for byte. The call is a lambda, so each encoding is built only inside the
// comparison loop.
struct WriterCase {
    const char* vector;
    std::function<std::string()> write;
};

// The first case checks the CRC-8 routine alone on the usual check string "123456789", before any
// row vector depends on it. The rest cover empty keys and names, embedded NUL and 0xFF bytes,
// negative numbers, -0.0, InfMin, InfMax, AutoIncrement and each kind of update cell.
TEST(RowCodecTest, WriterMatchesIndependentVectors) {
    const WriterCase cases[] = {
        {"crc_check_123456789",
         [] { return std::string(1, char(PlainBufferCrc8::CrcString(0, "123456789"))); }},
        {"key_pk_int1", [] { return PlainBufferBuilder::SerializePrimaryKey(Pk1()); }},
        {"delete_pk_int1",
         [] { return PlainBufferBuilder::SerializeForRow(RowDeleteChange("t", Pk1())); }},
        {"put_pk_int1_c_true",
         [] {
             RowPutChange change("t", Pk1());
             change.AddColumn("c", ColumnValue(true));
             return PlainBufferBuilder::SerializeForRow(change);
         }},
        {"key_empty", [] { return PlainBufferBuilder::SerializePrimaryKey(PrimaryKey()); }},
        {"delete_key_empty",
         [] { return PlainBufferBuilder::SerializeForRow(RowDeleteChange("t")); }},
        {"put_key_empty_no_columns",
         [] { return PlainBufferBuilder::SerializeForRow(RowPutChange("t")); }},
        {"key_empty_name_empty_string",
         [] {
             return PlainBufferBuilder::SerializePrimaryKey(
                 Key({{"", PrimaryKeyValue(std::string())}}));
         }},
        {"key_blob_with_nul",
         [] {
             return PlainBufferBuilder::SerializePrimaryKey(
                 Key({{"id", PrimaryKeyValue(Blob(std::string("\0a\0\xff", 4)))}}));
         }},
        {"key_negative_int_and_string",
         [] {
             return PlainBufferBuilder::SerializePrimaryKey(
                 Key({{"k", PrimaryKeyValue(-1)}, {"s", PrimaryKeyValue(std::string("x\0y", 3))}}));
         }},
        {"key_inf_min",
         [] {
             return PlainBufferBuilder::SerializePrimaryKey(Key({{"pk", InfMin()}}));
         }},
        {"key_inf_max",
         [] {
             return PlainBufferBuilder::SerializePrimaryKey(Key({{"pk", InfMax()}}));
         }},
        {"key_two_columns_inf",
         [] {
             return PlainBufferBuilder::SerializePrimaryKey(
                 Key({{"a", InfMin()}, {"b", InfMax()}}));
         }},
        {"key_auto_increment",
         [] {
             return PlainBufferBuilder::SerializePrimaryKey(Key({{"pk", AutoIncrement()}}));
         }},
        {"put_blob_with_nul",
         [] {
             RowPutChange change("t",
                                 Key({{"id", PrimaryKeyValue(Blob(std::string("\0a\0\xff", 4)))}}));
             change.AddColumn("v", ColumnValue(Blob(std::string("\0\0\1\0", 4))));
             return PlainBufferBuilder::SerializeForRow(change);
         }},
        {"put_negative_values",
         [] {
             RowPutChange change("t", Pk1());
             change.AddColumn("i", ColumnValue(int64_t{-123456789}));
             // The third argument is the cell timestamp. -5 pins how a negative timestamp is
             // written, and the reader test reads it back as -5.
             change.AddColumn("d", ColumnValue(-1.5), -5);
             return PlainBufferBuilder::SerializeForRow(change);
         }},
        {"put_double_negative_zero",
         [] {
             RowPutChange change("t", Pk1());
             change.AddColumn("d", ColumnValue(-0.0));
             return PlainBufferBuilder::SerializeForRow(change);
         }},
        {"put_bool_false_string",
         [] {
             RowPutChange change("t", Pk1());
             change.AddColumn("b", ColumnValue(false));
             // This timestamp is larger than 2^32, so a writer that kept only 32 bits would not
             // match the vector.
             change.AddColumn("s", ColumnValue("hello"), 1234567890123);
             return PlainBufferBuilder::SerializeForRow(change);
         }},
        {"update_all_kinds",
         [] {
             // The update holds one cell of each kind the builder offers: PutColumn, DeleteColumn
             // with timestamp 9, DeleteColumns, and increment by 5. The writer must match this
             // vector even though the reader refuses it, as a later test shows.
             RowUpdateChange change("t", Pk1());
             change.PutColumn("p", ColumnValue(7));
             change.DeleteColumn("o", 9);
             change.DeleteColumns("a");
             change.increment("n", 5);
             return PlainBufferBuilder::SerializeForRow(change);
         }},
        {"cell_delete_column_c_ts1",
         [] {
             RowUpdateChange change("t", Pk1());
             change.DeleteColumn("c", 1);
             // Only the delete cell is cut out, so the comparison is against a vector that holds
             // that cell alone, not a whole row.
             return FirstCellOfUpdate(change);
         }},
        {"single_int1", [] { return PlainBufferBuilder::SerializeColumnValue(ColumnValue(1)); }},
        {"single_bool_true",
         [] { return PlainBufferBuilder::SerializeColumnValue(ColumnValue(true)); }},
        {"single_double_negative_zero",
         [] { return PlainBufferBuilder::SerializeColumnValue(ColumnValue(-0.0)); }},
        {"single_string_nul",
         [] {
             return PlainBufferBuilder::SerializeColumnValue(ColumnValue(std::string("a\0b", 3)));
         }},
        {"single_blob_empty",
         [] { return PlainBufferBuilder::SerializePrimaryKeyValue(PrimaryKeyValue(Blob())); }},
        {"single_inf_min",
         [] { return PlainBufferBuilder::SerializePrimaryKeyValue(PrimaryKeyValue(InfMin())); }},
        {"single_inf_max",
         [] { return PlainBufferBuilder::SerializePrimaryKeyValue(PrimaryKeyValue(InfMax())); }},
    };
    // Comparing hex strings gives readable diffs. Streaming the vector name shows which case
    // failed.
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(c.write()), Hex(Vector(c.vector))) << c.vector;
    }
}

TEST(RowCodecTest, ComputedSizesMatchWhatIsWritten) {
    // ComputePrimaryKeySize leaves out 6 bytes that the full key encoding adds. With them, Pk1
    // comes to the 31 bytes of key_pk_int1.
    EXPECT_EQ(PlainBufferBuilder::ComputePrimaryKeySize(Pk1()) + 6, 31);
    RowPutChange put("t", Pk1());
    put.AddColumn("c", ColumnValue(true));
    // ComputeRowSize gives the whole encoded size. A put with one boolean comes to 48 bytes. A
    // delete of Pk1 comes to 32, one more than the bare key.
    EXPECT_EQ(PlainBufferBuilder::ComputeRowSize(put), 48);
    EXPECT_EQ(PlainBufferBuilder::ComputeRowSize(RowDeleteChange("t", Pk1())), 32);
    // InfMin, InfMax and the placeholder count one byte more than they take.
    PrimaryKey inf = Key({{"pk", InfMin()}});
    // For the one-column InfMin key the estimate is one byte high. Callers can over-reserve by
    // that byte, but here it does not fall short.
    EXPECT_EQ(PlainBufferBuilder::ComputePrimaryKeySize(inf) + 6,
              int64_t(PlainBufferBuilder::SerializePrimaryKey(inf).size()) + 1);
    RowUpdateChange update("t", Pk1());
    update.PutColumn("p", ColumnValue(7));
    update.DeleteColumn("o", 9);
    update.DeleteColumns("a");
    update.increment("n", 5);
    // For the mixed update the estimate equals the output size exactly, so every update cell kind
    // is counted as it is written.
    EXPECT_EQ(PlainBufferBuilder::ComputeRowSize(update),
              int64_t(PlainBufferBuilder::SerializeForRow(update).size()));
}

// The expected messages are compared exactly. Changing any message text in the builder or the
// streams breaks these checks.
TEST(RowCodecTest, WriterRefusals) {
    RowPutChange noValue("t", Pk1());
    // A put column built from a name alone has no value. It is refused when the row is serialized,
    // not when the column is added.
    noValue.AddColumn(Column("c"));
    EXPECT_EQ(ClientError([&] { PlainBufferBuilder::SerializeForRow(noValue); }),
              "ColumnValue is not set.");
    RowPutChange nullValue("t", Pk1());
    // The writer refuses a Null value in a put. The message names its type only as
    // UNKNOWN_TYPE(5). The reader still accepts Null columns, as rows_three shows.
    nullValue.AddColumn("c", ColumnValue(column_value_details::Null()));
    EXPECT_EQ(ClientError([&] { PlainBufferBuilder::SerializeForRow(nullValue); }),
              "Unsupported column type: UNKNOWN_TYPE(5)");
    EXPECT_EQ(ClientError([] { PlainBufferBuilder::SerializeColumnValue(ColumnValue()); }),
              "Column value is not set.");
    // Both coded-stream constructors reject a null stream at once. Their messages are worded
    // differently, so each is pinned on its own.
    EXPECT_EQ(ClientError([] { PlainBufferCodedOutputStream(nullptr); }),
              "The PlainBufferOutputStream is null.");
    EXPECT_EQ(ClientError([] { PlainBufferCodedInputStream(nullptr); }),
              "Bug: PlainBufferInputStream is null.");
    // An update column without a value is written without a value element.
    RowUpdateChange update("t", Pk1());
    // An update's PutColumn with no value serializes, unlike the put at the top of this test.
    update.PutColumn(Column("c"));
    EXPECT_NO_THROW(PlainBufferBuilder::SerializeForRow(update));
}

TEST(RowCodecTest, CapacityLimitIs64MiB) {
    // 67108864 is 2^26, or 64 MiB. That capacity is accepted and one byte more is not. Zero is
    // refused too, so the valid range is 1 to 2^26.
    EXPECT_NO_THROW(PlainBufferOutputStream(67108864));
    EXPECT_EQ(ClientError([] { PlainBufferOutputStream(67108865); }),
              "The capacity of output stream is out of range.");
    EXPECT_EQ(ClientError([] { PlainBufferOutputStream(0); }),
              "The capacity of output stream is out of range.");
    // Capacity is a hard bound, not a starting size. A 2-byte stream takes two raw bytes and
    // throws on the third instead of growing.
    PlainBufferOutputStream small(2);
    small.WriteRawByte(1);
    small.WriteRawByte(2);
    EXPECT_EQ(ClientError([&] { small.WriteRawByte(3); }), "The buffer is full.");

    // A key whose encoding is exactly 64 MiB is written; one byte more is refused.
    const int64_t overhead =
        PlainBufferBuilder::ComputePrimaryKeySize(Key({{"k", PrimaryKeyValue(std::string())}})) + 6;
    std::string value(static_cast<size_t>(67108864 - overhead), 'v');
    EXPECT_EQ(PlainBufferBuilder::SerializePrimaryKey(Key({{"k", PrimaryKeyValue(value)}})).size(),
              67108864u);
    value.push_back('v');
    EXPECT_EQ(ClientError([&] {
                  PlainBufferBuilder::SerializePrimaryKey(Key({{"k", PrimaryKeyValue(value)}}));
              }),
              "The capacity of output stream is out of range.");
}

TEST(RowCodecTest, ReaderDecodesTheVectors) {
    // A bare key vector decodes to a row with a primary key and no attribute columns.
    auto key = ReadRow(Vector("key_pk_int1"));
    ASSERT_EQ(key->GetPrimaryKey().GetPrimaryKeyColumnsSize(), 1u);
    EXPECT_EQ(key->GetPrimaryKey().GetColumn(0).GetName(), "pk");
    EXPECT_EQ(key->GetPrimaryKey().GetColumn(0).GetValue().AsInteger(), 1);
    EXPECT_TRUE(key->GetColumns().empty());

    auto deleted = ReadRow(Vector("delete_pk_int1"));  // the marker leaves no trace
    EXPECT_EQ(deleted->GetPrimaryKey().GetColumn(0).GetValue().AsInteger(), 1);
    EXPECT_TRUE(deleted->GetColumns().empty());

    auto put = ReadRow(Vector("put_bool_false_string"));
    ASSERT_EQ(put->GetColumns().size(), 2u);
    // A column written without a timestamp reads back with HasTimestamp false, not with timestamp
    // 0.
    EXPECT_FALSE(put->GetColumns().front().GetValue().AsBoolean());
    EXPECT_FALSE(put->GetColumns().front().HasTimestamp());
    EXPECT_EQ(put->GetColumns().back().GetValue().AsString(), "hello");
    EXPECT_EQ(put->GetColumns().back().GetTimestamp(), 1234567890123);

    auto negative = ReadRow(Vector("put_negative_values"));
    EXPECT_EQ(negative->GetColumns().front().GetValue().AsInteger(), -123456789);
    EXPECT_EQ(negative->GetColumns().back().GetValue().AsDouble(), -1.5);
    EXPECT_EQ(negative->GetColumns().back().GetTimestamp(), -5);

    auto zero = ReadRow(Vector("put_double_negative_zero"));
    // The sign bit is checked directly because -0.0 == 0.0 is true, so an equality check would
    // also pass for +0.0.
    EXPECT_TRUE(std::signbit(zero->GetColumns().front().GetValue().AsDouble()));

    // NUL and 0xFF bytes survive in both the key blob and the attribute blob. That only works if
    // stored lengths bound them, not terminators.
    auto blob = ReadRow(Vector("put_blob_with_nul"));
    EXPECT_EQ(blob->GetPrimaryKey().GetColumn(0).GetValue().AsBinary().GetValue(),
              std::string("\0a\0\xff", 4));
    EXPECT_EQ(blob->GetColumns().front().GetValue().AsBinary().GetValue(),
              std::string("\0\0\1\0", 4));

    // rows_three holds three rows. The last has key 3 and a Null attribute, so the reader accepts
    // a type the writer refuses.
    auto rows = ReadRows(Vector("rows_three"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.back()->GetPrimaryKey().GetColumn(0).GetValue().AsInteger(), 3);
    EXPECT_EQ(rows.back()->GetColumns().front().GetValue().GetType(), kColumnTypeNull);
    // ReadRow takes the first row and ignores the rest.
    EXPECT_EQ(ReadRow(Vector("rows_three"))->GetColumns().front().GetValue().AsInteger(), 10);

    // An empty key reads back as zero key columns, not as an error.
    EXPECT_TRUE(ReadRow(Vector("key_empty"))->GetPrimaryKey().GetPrimaryKeyColumns().empty());
}

TEST(RowCodecTest, DeleteColumnCellIsWrittenAsTheServiceWritesItButRefusedWhenRead) {
    // The writer folds the timestamp before the operation code, the reader in wire order.
    EXPECT_EQ(Hex(Vector("cell_delete_column_c_ts1")).substr(38), "AD");
    EXPECT_EQ(Hex(Vector("cell_delete_column_c_ts1_read_checksum")), "45");
    RowUpdateChange change("t", Pk1());
    change.DeleteColumn("c", 1);
    // The failure is the cell-level message "Checksum mismatch.". The row-level failure reads
    // "Checksum is mismatch.". Any update that contains a DeleteColumn cell hits this, including
    // update_all_kinds.
    EXPECT_EQ(ClientError([&] { ReadRow(PlainBufferBuilder::SerializeForRow(change)); }),
              "Checksum mismatch.");
    EXPECT_EQ(ClientError([] { ReadRow(Vector("update_all_kinds")); }), "Checksum mismatch.");
    // Cells with only one of the two read back.
    RowUpdateChange single("t", Pk1());
    single.DeleteColumns("a");
    single.increment("n", 5);
    // The DeleteColumns cell reads back as a column without a value. The increment cell reads back
    // as a plain integer 5.
    auto row = ReadRow(PlainBufferBuilder::SerializeForRow(single));
    ASSERT_EQ(row->GetColumns().size(), 2u);
    EXPECT_FALSE(row->GetColumns().front().HasValue());
    EXPECT_EQ(row->GetColumns().back().GetValue().AsInteger(), 5);
}

// With overwrites bytes of a copy, starting at offset at. If the replacement runs past the end,
// the rest is appended and the string grows. An at beyond the size makes std::string::replace
// throw std::out_of_range.
std::string With(std::string bytes, size_t at, const std::string& replacement) {
    bytes.replace(at, replacement.size(), replacement);
    return bytes;
}

// The key row "pk" = 1 without its row checksum, then `rest`.
std::string KeyPart(const std::string& rest) {
    // KeyPart drops the last two bytes, the row checksum tag and value, so a hand-written data
    // part can follow the key.
    std::string key = Vector("key_pk_int1");
    return key.substr(0, key.size() - 2) + rest;
}

// Each case names a fault, gives damaged bytes and the exact message expected. Offsets index
// key_pk_int1 (31 bytes) or put_pk_int1_c_true. A 30-byte cut keeps the checksum tag and hits EOF.
// A 29-byte cut drops the tag as well, and the reader reports the missing tag as UNKNOWN_TAG(0)
// rather than EOF. Tag and type bytes with the top bit set print as signed values: 0x80 as -128,
// 0xFF as -1.
TEST(RowCodecTest, MalformedRowsFailWithTheirMessage) {
    const std::string key = Vector("key_pk_int1");
    const std::string put = Vector("put_pk_int1_c_true");
    struct Case {
        const char* fault;
        std::string bytes;
        std::string message;
    };
    // Lengths are four bytes, least significant first, as the top-bit cases show. Lengths that are
    // huge, negative when signed, or one past the remaining bytes all end in the EOF message of
    // the string or bytes reader. InfMin is written by the writer but refused when read.
    const Case cases[] = {
        {"empty", "", "Read raw byte encountered EOF."},
        {"cut after the checksum tag", key.substr(0, 30), "Read raw byte encountered EOF."},
        {"cut before the checksum tag", key.substr(0, 29),
         "Expect TAG_ROW_CHECKSUM but it was UNKNOWN_TAG(0)"},
        {"cut inside the name", key.substr(0, 8), "Read raw byte encountered EOF."},
        {"row checksum flipped", With(key, 30, "\xA8"), "Checksum is mismatch."},
        {"cell checksum flipped", With(key, 28, "\x4D"), "Checksum mismatch."},
        {"bad header", With(key, 0, "\x76"), "Invalid header from plain buffer."},
        {"unknown row tag", With(key, 4, "\x0B"),
         "Expect TAG_ROW_PK or TAG_ROW_DATA but it was UNKNOWN_TAG(11)"},
        {"row tag with top bit", With(key, 4, "\x80"),
         "Expect TAG_ROW_PK or TAG_ROW_DATA but it was UNKNOWN_TAG(-128)"},
        {"cell without name", With(key, 6, "\x05"),
         "Expect TAG_CELL_NAME but it was TAG_CELL_VALUE"},
        {"key cell without value", With(key, 13, "\x07"),
         "Expect TAG_CELL_VALUE E but it was TAG_CELL_TIMESTAMP"},
        {"key cell without checksum", With(key, 27, "\x09"),
         "Expect TAG_CELL_CHECKSUM but it was TAG_ROW_CHECKSUM"},
        {"attribute part without cell tag", With(put, 30, "\x04"),
         "Expect TAG_ROW_CHECKSUM but it was TAG_CELL_NAME"},
        {"double key value", With(key, 18, "\x01"), "Unsupported primary key type: VT_DOUBLE"},
        {"unknown key type", With(key, 18, "\x0B"),
         "Unsupported primary key type: UNKNOWN_TYPE(11)"},
        {"key type with top bit", With(key, 18, "\xFF"),
         "Unsupported primary key type: UNKNOWN_TYPE(-1)"},
        {"inf min key read back", Vector("key_inf_min"),
         "Unsupported primary key type: VT_INF_MIN"},
        {"unknown attribute type", With(put, 42, "\x0B"),
         "Unsupported column type: UNKNOWN_TYPE(11)"},
        {"name length top bit", With(key, 7, std::string("\x00\x00\x00\x80", 4)),
         "Read UTF string encountered EOF."},
        {"name length all ones", With(key, 7, "\xFF\xFF\xFF\xFF"),
         "Read UTF string encountered EOF."},
        {"name length one too many", With(key, 7, std::string("\x15\x00\x00\x00", 4)),
         "Read UTF string encountered EOF."},
        {"string length top bit",
         With(Vector("key_negative_int_and_string"), 41, std::string("\x00\x00\x00\x80", 4)),
         "Read UTF string encountered EOF."},
        {"blob length top bit",
         With(Vector("key_blob_with_nul"), 19, std::string("\x00\x00\x00\x80", 4)),
         "Read bytes encountered EOF."},
        {"value, timestamp, then operation code",
         KeyPart(Unhex("02030401000000630509000000000100000000000000070100000000000000"
                       "06030A000900")),
         "Expect TAG_CELL_CHECKSUM but it was TAG_CELL_TYPE"},
        {"header and two stray bytes (rows)", Unhex("750000000505"), "<rows>"},
    };
    // "<rows>" is a marker, not an expected text. Those cases are decoded with ReadRows and
    // checked against the fixed message here.
    for (const auto& c : cases) {
        if (c.message == "<rows>") {
            EXPECT_EQ(ClientError([&] { ReadRows(c.bytes); }),
                      "Expect TAG_ROW_PK or TAG_ROW_DATA but it was TAG_CELL_VALUE")
                << c.fault;
            continue;
        }
        EXPECT_EQ(ClientError([&] { ReadRow(c.bytes); }), c.message) << c.fault;
    }
}

TEST(RowCodecTest, ReaderToleratesWhatTheFormatAllows) {
    // A boolean byte 2 reads as true and folds 1, so the cell checksum of true still matches.
    auto boolTwo = ReadRow(With(Vector("put_pk_int1_c_true"), 43, "\x02"));
    EXPECT_TRUE(boolTwo->GetColumns().front().GetValue().AsBoolean());
    // The value prefix is never relied on.
    auto prefix = ReadRow(With(Vector("key_pk_int1"), 14, std::string("\x63\x00\x00\x00", 4)));
    EXPECT_EQ(prefix->GetPrimaryKey().GetColumn(0).GetValue().AsInteger(), 1);
    // Header only, and header plus one byte, are empty lists.
    EXPECT_TRUE(ReadRows(Unhex("75000000")).empty());
    EXPECT_TRUE(ReadRows(Unhex("7500000001")).empty());

    // A row without key part, and a cell with only a name.
    uint8_t cell = PlainBufferCrc8::CrcString(0, "c");
    uint8_t row = PlainBufferCrc8::CrcInt8(PlainBufferCrc8::CrcInt8(0, cell), 0);
    std::string noKey = Unhex("75000000020304010000006300") + std::string(1, char(cell)) + "\x09" +
                        std::string(1, char(row));
    // The byte at offset 12 is patched only after the string has been assembled.
    noKey[12] = '\x0A';
    auto onlyData = ReadRow(noKey);
    EXPECT_TRUE(onlyData->GetPrimaryKey().GetPrimaryKeyColumns().empty());
    ASSERT_EQ(onlyData->GetColumns().size(), 1u);
    // A cell with only a name reads back as a column without a value, and the row has an empty
    // primary key.
    EXPECT_FALSE(onlyData->GetColumns().front().HasValue());
}

// Every cut, and changes of every byte to tags, types and edge values, of the vectors decodes to
// rows or fails with LODOClientException; nothing else escapes and nothing is read past the end
// (under ASan).
TEST(RowCodecTest, MutatedBuffersGiveRowsOrClientExceptions) {
    // decodeBoth runs both entry points on the same bytes and swallows only LODOClientException.
    // Any other exception escapes and fails the test.
    auto decodeBoth = [](const std::string& bytes) {
        for (int mode = 0; mode < 2; ++mode) {
            try {
                if (mode == 0) {
                    ReadRow(bytes);
                } else {
                    ReadRows(bytes);
                }
            } catch (const LODOClientException&) {
            }
        }
    };
    size_t decoded = 0;
    for (const auto& [name, bytes] : test::RowVectors()) {
        // Vectors shorter than 4 bytes are skipped; this includes the CRC check byte and the
        // shortest single values.
        if (bytes.size() < 4) continue;
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            decodeBoth(bytes.substr(0, cut));
            // Every prefix missing at least two bytes must make ReadRow throw. A prefix missing
            // only the last byte just has to decode or throw cleanly. rows_three is exempt because
            // ReadRow stops after its first row, so cuts in later rows can still succeed.
            if (cut + 1 < bytes.size() && name != "rows_three") {
                EXPECT_THROW(ReadRow(bytes.substr(0, cut)), LODOClientException)
                    << name << " cut at " << cut;
            }
        }
        for (size_t at = 0; at < bytes.size(); ++at) {
            std::string mutated = bytes;
            const int original = static_cast<uint8_t>(bytes[at]);
            // Each offset gets 16 values: low tag and type codes, 0x7F, 0x80 and 0xFF, plus
            // original+1 and original+0x80. mutated is rebuilt for each offset, so each try
            // differs from the vector in at most that one byte. A value equal to the original
            // leaves the vector unchanged.
            for (int value : {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                              0x7F, 0x80, 0xFF, (original + 1) & 0xFF, (original + 0x80) & 0xFF}) {
                mutated[at] = static_cast<char>(value);
                decodeBoth(mutated);
                ++decoded;
            }
        }
    }
    // decoded counts single-byte mutations, 16 per byte of each vector kept. The lower bound fails
    // the test if RowVectors yields too few or too short vectors.
    EXPECT_GT(decoded, 5000u);
}

}  // namespace
}  // namespace torrimo::cellvane
