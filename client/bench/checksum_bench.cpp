// Throughput of each checksum on 1 MiB buffers, one core. Bytes per second are reported by the
// benchmark library as GB/s-style rates.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "client/bulk_crc.h"
#include "client/crc64.h"

namespace {

// One MiB; run reports kSize bytes for each iteration.
constexpr size_t kSize = 1 << 20;

// Built once on first use from a generator with the fixed seed 1, so every run and every checksum
// see the same bytes. run fetches it before its timed loop, so building it is not timed.
const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kSize);
        std::mt19937 gen(1);
        for (auto& b : d) {
            b = static_cast<uint8_t>(gen());
        }
        return d;
    }();
    return data;
}

template <typename F>
void run(benchmark::State& state, F f) {
    const auto& d = buffer();
    for (auto _ : state) {
        // DoNotOptimize keeps each result alive, so the call cannot be dropped as unused.
        benchmark::DoNotOptimize(f(d.data(), d.size()));
    }
    // For example, 1000 iterations give 1048576000 bytes, which the library turns into a rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_Crc32c(benchmark::State& state) {
    run(state, [](const uint8_t* p, size_t n) { return crc32c(p, n); });
}
BENCHMARK(BM_Crc32c);

void BM_Crc32cPortable(benchmark::State& state) {
    // The portable routine takes its starting value from the caller; here it is ~0u.
    run(state, [](const uint8_t* p, size_t n) { return crc_detail::crc32cPortable(~0u, p, n); });
}
BENCHMARK(BM_Crc32cPortable);

void BM_Crc32Zlib(benchmark::State& state) {
    run(state, [](const uint8_t* p, size_t n) { return crc32Zlib(p, n); });
}
BENCHMARK(BM_Crc32Zlib);

void BM_Crc32ZlibPortable(benchmark::State& state) {
    run(state, [](const uint8_t* p, size_t n) { return crc_detail::crc32ZlibPortable(~0u, p, n); });
}
BENCHMARK(BM_Crc32ZlibPortable);

void BM_Crc64Portable(benchmark::State& state) {
    run(state, [](const uint8_t* p, size_t n) { return CRC64::CalcCRC(0, p, n, true); });
}
BENCHMARK(BM_Crc64Portable);

void BM_Crc64(benchmark::State& state) {
    run(state, [](const uint8_t* p, size_t n) { return CRC64::CalcCRC(0, p, n); });
}
BENCHMARK(BM_Crc64);

// Chunk sums of 512-byte chunks, as the block-mode data path computes them.
void BM_ChunkSums(benchmark::State& state) {
    const int32_t type = static_cast<int32_t>(state.range(0));
    // One sum per 512-byte chunk: 1048576 / 512 = 2048 entries, allocated once outside the timed
    // loop.
    std::vector<uint32_t> sums(kSize / 512);
    run(state, [&](const uint8_t* p, size_t n) {
        return bulk_crc(p, n, sums.data(), type, 512, nullptr);
    });
}
BENCHMARK(BM_ChunkSums)->Arg(kChecksumTypeCrc32c)->Arg(kChecksumTypeCrc32Zlib);

void BM_Crc64Combine(benchmark::State& state) {
    uint64_t crc = 1;
    for (auto _ : state) {
        // Each result feeds the next call. No bytes are set, so only the time per call is
        // reported.
        crc = CRC64::CombineCRC(crc, 0x1234, kSize);
        benchmark::DoNotOptimize(crc);
    }
}
BENCHMARK(BM_Crc64Combine);

}  // namespace

BENCHMARK_MAIN();
