// The fake table service's own reader and writer of the checksummed row encoding: enough for
// keys, put rows with plain cells, delete markers and the rows it sends back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::testing {

// A cell: name and value as type byte plus payload.
using FakeCell = std::pair<std::string, std::string>;

struct FakeRow {
    std::vector<FakeCell> key;
    std::vector<FakeCell> cells;
    bool deleteMarker = false;
};

// Parses every row of a buffer (header, then rows); false when the bytes are malformed.
bool ParseFakeRows(const std::string& bytes, std::vector<FakeRow>* rows);
// Writes rows after one header, with cell and row checksums.
std::string WriteFakeRows(const std::vector<FakeRow>& rows);
// Orders two keys column by column: INF_MIN first, INF_MAX last, integers by value, strings
// and blobs by their bytes. Returns <0, 0 or >0.
int CompareFakeKeys(const std::vector<FakeCell>& a, const std::vector<FakeCell>& b);
// The value bytes of a cell as a binary value.
std::string FakeBlobValue(const std::string& bytes);
// The payload of a string or blob value (empty for other types).
std::string FakeValuePayload(const std::string& value);

}  // namespace kestrun::testing
