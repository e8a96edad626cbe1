// Sequential write and read of one 256 MiB file through Hdfs::OutputStream and Hdfs::InputStream
// against the local WebHDFS server, beside a plain single-stream curl OPEN of the same file in
// the same run (the server's own ceiling). Not part of the test suite:
//   scripts/build.sh -DKESTRUN_BENCHMARKS=ON && build/hdfs/hdfs_webhdfs_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "hdfs/file_system.h"
#include "hdfs/input_stream.h"
#include "hdfs/output_stream.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace {

constexpr int64_t kFileBytes = 256LL << 20;
constexpr int64_t kIoBytes = 8 << 20;  // bytes per append and per read call

struct Peer {
    hdfs_test::WebHdfsServer server;
    std::unique_ptr<Hdfs::FileSystem> fs;
    Peer() {
        Hdfs::Config conf;
        conf.set("hadoop.user.name", "bench");
        fs = std::make_unique<Hdfs::FileSystem>(conf);
        fs->connect(("hdfs://" + server.address()).c_str());
    }
};

Peer& TheServer() {
    static Peer peer;
    return peer;
}

std::vector<char> Data() {
    std::vector<char> out(kIoBytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + i / 4096);
    return out;
}

void BM_OutputStreamWrite(benchmark::State& state) {
    Peer& peer = TheServer();
    const auto data = Data();
    for (auto _ : state) {
        Hdfs::OutputStream out;
        out.open(*peer.fs, "/bench/file", Hdfs::Create | Hdfs::Overwrite, 0644, true);
        for (int64_t done = 0; done < kFileBytes; done += kIoBytes) out.append(data.data(), kIoBytes);
        out.close();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_OutputStreamWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_InputStreamRead(benchmark::State& state) {
    Peer& peer = TheServer();
    std::vector<char> buf(kIoBytes);
    for (auto _ : state) {
        Hdfs::InputStream in;
        in.open(*peer.fs, "/bench/file");
        for (int64_t done = 0; done < kFileBytes; done += kIoBytes) in.readFully(buf.data(), kIoBytes);
        in.close();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_InputStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t Discard(char*, size_t size, size_t n, void* total) {
    *static_cast<int64_t*>(total) += static_cast<int64_t>(size * n);
    return size * n;
}

// One OPEN of the whole file, following the redirect, into nothing.
void BM_CurlSingleStreamOpen(benchmark::State& state) {
    Peer& peer = TheServer();
    const std::string url = "http://" + peer.server.address() +
                            "/webhdfs/v1/bench/file?op=OPEN&user.name=bench";
    for (auto _ : state) {
        int64_t total = 0;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
        CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK || total != kFileBytes) state.SkipWithError("curl OPEN failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CurlSingleStreamOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
