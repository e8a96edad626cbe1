// Row encoding throughput: writing and reading rows with 1 KiB blobs, and ReadRows over a
// range page of 5,000 such rows.
#include <benchmark/benchmark.h>

#include "lodo/coreimpl/plain_buffer_builder.h"
#include "lodo/coreimpl/plain_buffer_stream.h"

namespace torrimo::cellvane {
namespace {

// Builds a row with a 32-byte blob key, a sequence key and one 1 KiB value column stamped with id,
// so rows in a page differ only in seq and timestamp.
RowPutChange MakeChange(int64_t id) {
    PrimaryKey key;
    key.AddPrimaryKeyColumn("PK_FILE_IDENTIFIER", PrimaryKeyValue(Blob(std::string(32, 'k'))));
    key.AddPrimaryKeyColumn("seq", PrimaryKeyValue(id));
    RowPutChange change("bench", key);
    change.AddColumn("VALUE", ColumnValue(Blob(std::string(1024, 'v'))), id);
    return change;
}

void BM_EncodeRow(benchmark::State& state) {
    RowPutChange change = MakeChange(1);
    // Counts the bytes actually produced, so the reported throughput follows the real encoded
    // size.
    size_t bytes = 0;
    for (auto _ : state) {
        std::string row = PlainBufferBuilder::SerializeForRow(change);
        bytes += row.size();
        benchmark::DoNotOptimize(row);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeRow);

void BM_DecodeRow(benchmark::State& state) {
    // The row is serialized once outside the loop so only decoding is timed. The streams are
    // rebuilt each iteration because reading consumes them.
    std::string row = PlainBufferBuilder::SerializeForRow(MakeChange(1));
    for (auto _ : state) {
        PlainBufferInputStream input(row);
        PlainBufferCodedInputStream coded(&input);
        benchmark::DoNotOptimize(coded.ReadRow());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row.size()));
}
BENCHMARK(BM_DecodeRow);

void BM_ReadRows5000(benchmark::State& state) {
    // The page keeps one 4-byte header, and each row's own first 4 bytes are dropped so the rows
    // follow it back to back.
    std::string page(reinterpret_cast<const char*>("\x75\0\0\0"), 4);
    for (int64_t i = 0; i < 5000; ++i) {
        page += PlainBufferBuilder::SerializeForRow(MakeChange(i)).substr(4);
    }
    for (auto _ : state) {
        PlainBufferInputStream input(page);
        PlainBufferCodedInputStream coded(&input);
        auto rows = coded.ReadRows();
        // A wrong row count marks the run as failed instead of reporting timings for a bad decode.
        if (rows.size() != 5000) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ReadRows5000);

}  // namespace
}  // namespace torrimo::cellvane

BENCHMARK_MAIN();
