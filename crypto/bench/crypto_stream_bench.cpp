// One-thread throughput of the crypto streams (AES-128, AES-256, SM4 in counter mode) over 16 KiB
// and 1 MiB buffers, and the cost of positioning a stream with init. Compare with
//   openssl speed -evp aes-128-ctr -bytes 16384   (and aes-256-ctr, sm4-ctr)
// on the same machine.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "crypto/crypto_stream.h"

namespace {

std::shared_ptr<CryptoCodec> codecOf(int64_t suite) {
    return CryptoCodec::forSuite(static_cast<uint8_t>(suite));
}

void BM_Encrypt(benchmark::State& state) {
    auto codec = codecOf(state.range(0));
    auto key = std::make_shared<std::string>(static_cast<size_t>(state.range(1)), '\x42');
    auto iv = std::make_shared<std::string>(16, '\x07');
    std::string data(static_cast<size_t>(state.range(2)), 'x');
    CryptoOutputStream stream(codec);
    stream.init(0, key, iv);
    for (auto _ : state) {
        if (stream.encrypt(reinterpret_cast<uint8_t*>(data.data()), data.size(), -1) != 0) {
            state.SkipWithError("encrypt failed");
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(2));
}

void BM_Decrypt(benchmark::State& state) {
    auto codec = codecOf(state.range(0));
    auto key = std::make_shared<std::string>(static_cast<size_t>(state.range(1)), '\x42');
    auto iv = std::make_shared<std::string>(16, '\x07');
    std::string data(static_cast<size_t>(state.range(2)), 'x');
    std::string out(data.size(), '\0');
    CryptoInputStream stream(codec);
    stream.init(0, key, iv);
    for (auto _ : state) {
        CryptoBuffer in{reinterpret_cast<uint8_t*>(data.data()), 0,
                        static_cast<int64_t>(data.size())};
        CryptoBuffer ow{reinterpret_cast<uint8_t*>(out.data()), 0,
                        static_cast<int64_t>(out.size())};
        if (stream.decrypt(&in, &ow, -1) != 0) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(2));
}

void BM_Init(benchmark::State& state) {
    auto codec = codecOf(state.range(0));
    auto key = std::make_shared<std::string>(static_cast<size_t>(state.range(1)), '\x42');
    auto iv = std::make_shared<std::string>(16, '\x07');
    CryptoInputStream stream(codec);
    uint64_t offset = 0;
    for (auto _ : state) {
        stream.init(offset, key, iv);
        offset += 4099;  // a new block and a new position within it each time
    }
}

// suite, key length, buffer size
void Sizes(benchmark::internal::Benchmark* b) {
    for (auto [suite, key] : {std::pair{0, 16}, {0, 32}, {1, 16}}) {
        for (int size : {16 << 10, 1 << 20}) b->Args({suite, key, size});
    }
}

}  // namespace

BENCHMARK(BM_Encrypt)->Apply(Sizes);
BENCHMARK(BM_Decrypt)->Apply(Sizes);
BENCHMARK(BM_Init)->Args({0, 16})->Args({0, 32})->Args({1, 16});
BENCHMARK_MAIN();
