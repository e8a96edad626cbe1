/*
 * Encodes and decodes the row format used by the fake table service: a four-byte little-endian
 * header word, then per row a primary-key section, an optional data section, an optional delete
 * marker and a row checksum byte. Each cell holds a name, a value and a CRC-8 over the name and
 * value; WriteFakeRows folds each cell CRC into the row CRC. Values are a type byte plus payload.
 * CompareFakeKeys orders keys by those types so the service can keep rows sorted and answer
 * ranges.
 */
#include "testing/lodo_service/fake_row_codec.h"

#include <cstring>

namespace kestrun::testing {

namespace {

constexpr uint32_t kHeader = 0x75;
enum : uint8_t {
    kRowPk = 1,
    kRowData = 2,
    kCell = 3,
    kCellName = 4,
    kCellValue = 5,
    kCellType = 6,
    kCellTimestamp = 7,
    kDeleteMarker = 8,
    kRowChecksum = 9,
    kCellChecksum = 10,
};
enum : uint8_t { kInteger = 0, kString = 3, kBlob = 7, kInfMin = 9, kInfMax = 10 };

// One CRC-8 step over eight shifts, xoring 0x07 whenever the top bit was set. Crc feeds each byte
// in by xoring it into the running value first.
uint8_t CrcTable(uint8_t i) {
    uint8_t crc = i;
    for (int b = 0; b < 8; ++b)
        crc =
            (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    return crc;
}

uint8_t Crc(uint8_t crc, const std::string& data) {
    for (unsigned char c : data) crc = CrcTable(crc ^ c);
    return crc;
}

// Little-endian 32-bit encoding: 5 becomes the bytes 05 00 00 00.
std::string U32(uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
}

// Cursor over a buffer it does not own. Any read past the end clears ok and returns 0 or empty, so
// callers can check ok once after several reads. Peek must only follow a true More.
struct Reader {
    const std::string& s;
    size_t pos = 0;
    bool ok = true;
    bool More() const { return pos < s.size(); }
    uint8_t Peek() const { return static_cast<uint8_t>(s[pos]); }
    uint8_t Byte() {
        if (pos >= s.size()) {
            ok = false;
            return 0;
        }
        return static_cast<uint8_t>(s[pos++]);
    }
    uint32_t Word() {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(Byte()) << (8 * i);
        return n;
    }
    // n is compared with the bytes left rather than adding it to pos, which avoids overflow since
    // pos never passes size.
    std::string Bytes(size_t n) {
        if (n > s.size() - pos) {
            ok = false;
            return "";
        }
        std::string out = s.substr(pos, n);
        pos += n;
        return out;
    }
};

// The name must come right after the cell tag. Value, type and timestamp may follow in any order
// until the checksum tag; type and timestamp are read and discarded, and any other tag fails.
bool ReadCell(Reader& r, FakeCell* cell) {
    if (r.Byte() != kCell || r.Byte() != kCellName) return false;
    cell->first = r.Bytes(r.Word());
    while (r.ok && r.More() && r.Peek() != kCellChecksum) {
        const uint8_t tag = r.Byte();
        if (tag == kCellValue) {
            cell->second = r.Bytes(r.Word());
        } else if (tag == kCellType) {
            r.Byte();
        } else if (tag == kCellTimestamp) {
            r.Bytes(8);
        } else {
            return false;
        }
    }
    // Both checksum bytes are consumed without comparison. If the input ran out, ok is false and
    // the cell fails.
    r.Byte();  // the checksum tag
    r.Byte();  // the checksum
    return r.ok;
}

// Writes only name and value, never type or timestamp, and returns the cell CRC through crc for
// the row checksum.
std::string CellBytes(const FakeCell& cell, uint8_t* crc) {
    std::string out;
    out.push_back(static_cast<char>(kCell));
    out.push_back(static_cast<char>(kCellName));
    out += U32(static_cast<uint32_t>(cell.first.size())) + cell.first;
    out.push_back(static_cast<char>(kCellValue));
    out += U32(static_cast<uint32_t>(cell.second.size())) + cell.second;
    *crc = Crc(Crc(0, cell.first), cell.second);
    out.push_back(static_cast<char>(kCellChecksum));
    out.push_back(static_cast<char>(*crc));
    return out;
}

}  // namespace

// A buffer holding only the header parses as zero rows. Row checksum bytes are read but not
// compared.
bool ParseFakeRows(const std::string& bytes, std::vector<FakeRow>* rows) {
    Reader r{bytes};
    if (r.Word() != kHeader) return false;
    while (r.ok && r.More()) {
        FakeRow row;
        if (r.Byte() != kRowPk) return false;
        while (r.ok && r.More() && r.Peek() == kCell) {
            FakeCell cell;
            if (!ReadCell(r, &cell)) return false;
            row.key.push_back(cell);
        }
        if (r.More() && r.Peek() == kRowData) {
            r.Byte();
            while (r.ok && r.More() && r.Peek() == kCell) {
                FakeCell cell;
                if (!ReadCell(r, &cell)) return false;
                row.cells.push_back(cell);
            }
        }
        if (r.More() && r.Peek() == kDeleteMarker) {
            r.Byte();
            row.deleteMarker = true;
        }
        // Each row must end with the checksum tag; a missing byte reads as 0 and fails here.
        if (r.Byte() != kRowChecksum) return false;
        r.Byte();
        rows->push_back(std::move(row));
    }
    return r.ok;
}

std::string WriteFakeRows(const std::vector<FakeRow>& rows) {
    std::string out = U32(kHeader);
    for (const FakeRow& row : rows) {
        uint8_t rowCrc = 0;
        uint8_t cellCrc = 0;
        out.push_back(static_cast<char>(kRowPk));
        for (const auto& cell : row.key) {
            out += CellBytes(cell, &cellCrc);
            rowCrc = CrcTable(rowCrc ^ cellCrc);
        }
        // The data tag is written only when the row has cells, matching the optional section the
        // parser accepts.
        if (!row.cells.empty()) {
            out.push_back(static_cast<char>(kRowData));
            for (const auto& cell : row.cells) {
                out += CellBytes(cell, &cellCrc);
                rowCrc = CrcTable(rowCrc ^ cellCrc);
            }
        }
        // The row CRC takes one final zero byte after the cells. deleteMarker is not written.
        rowCrc = CrcTable(rowCrc ^ 0);
        out.push_back(static_cast<char>(kRowChecksum));
        out.push_back(static_cast<char>(rowCrc));
    }
    return out;
}

// Skips the type byte and the four length bytes, so FakeBlobValue("ab") gives 7 bytes whose
// payload is "ab". The length field is not checked against the size.
std::string FakeValuePayload(const std::string& value) {
    if (value.size() < 5) return "";
    const uint8_t type = static_cast<uint8_t>(value[0]);
    if (type != kString && type != kBlob) return "";
    return value.substr(5);
}

std::string FakeBlobValue(const std::string& bytes) {
    return std::string(1, static_cast<char>(kBlob)) + U32(static_cast<uint32_t>(bytes.size())) +
           bytes;
}

int CompareFakeKeys(const std::vector<FakeCell>& a, const std::vector<FakeCell>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string& x = a[i].second;
        const std::string& y = b[i].second;
        const uint8_t tx = x.empty() ? 0 : static_cast<uint8_t>(x[0]);
        const uint8_t ty = y.empty() ? 0 : static_cast<uint8_t>(y[0]);
        // INF_MIN ranks 0, INF_MAX 2 and everything else 1, so [INF_MIN] against [integer 5]
        // returns -1. Two infinities of the same kind tie, and the next column decides.
        auto rank = [](uint8_t t) { return t == kInfMin ? 0 : (t == kInfMax ? 2 : 1); };
        if (rank(tx) != rank(ty)) return rank(tx) - rank(ty);
        if (rank(tx) != 1) continue;
        // Integers are nine bytes: the type byte, then eight bytes copied into an int64 in host
        // byte order.
        if (tx == kInteger && ty == kInteger && x.size() == 9 && y.size() == 9) {
            int64_t vx = 0;
            int64_t vy = 0;
            std::memcpy(&vx, x.data() + 1, 8);
            std::memcpy(&vy, y.data() + 1, 8);
            if (vx != vy) return vx < vy ? -1 : 1;
            continue;
        }
        // Strings, blobs and any other pairing compare by payload bytes.
        const int c = FakeValuePayload(x).compare(FakeValuePayload(y));
        if (c != 0) return c < 0 ? -1 : 1;
    }
    // When all shared columns are equal, the shorter key sorts first.
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

}  // namespace kestrun::testing
