// Parsing and formatting of backend URLs, as done on every backend request.
#include <benchmark/benchmark.h>

#include <string>

#include "common/kestrun_uri.h"
#include "common/kestrun_url.h"

namespace {

void BM_ParseUrl(benchmark::State& state) {
    const std::string text =
        "qor://AKID:secret@bucket1.endpoint.example.com:8080/dir/sub/object.bin";
    for (auto _ : state) {
        KestrunUrl url(text);
        benchmark::DoNotOptimize(url.getPort());
    }
}
BENCHMARK(BM_ParseUrl);

void BM_ParseAndFormatUrl(benchmark::State& state) {
    const std::string text = "qor://bucket1.endpoint.example.com/dir/sub/object.bin";
    for (auto _ : state) {
        KestrunUrl url(text);
        std::string back = url.toString();
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_ParseAndFormatUrl);

void BM_ParseProductPath(benchmark::State& state) {
    const std::string text = "vnf://ns1/warehouse/table/part-00001.parquet";
    for (auto _ : state) {
        KestrunUri uri(text);
        benchmark::DoNotOptimize(uri.isValid());
    }
}
BENCHMARK(BM_ParseProductPath);

}  // namespace

BENCHMARK_MAIN();
