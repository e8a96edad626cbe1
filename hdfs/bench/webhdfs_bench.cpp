// Sequential write and read of one 256 MiB file through Hdfs::OutputStream and Hdfs::InputStream
// against the local WebHDFS server, beside a plain single-stream curl OPEN of the same file in
// the same run (the server's own ceiling), and a plain curl CREATE of the same size. Not part of
// the test suite:
//   scripts/build.sh -DKESTRUN_BENCHMARKS=ON && build/hdfs/hdfs_webhdfs_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hdfs/file_system.h"
#include "hdfs/input_stream.h"
#include "hdfs/output_stream.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace {

// One iteration moves 256 MiB in 32 calls of 8 MiB.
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

// Created on first use and shared by all benchmarks. The read and curl OPEN benchmarks read
// /bench/file, which the write benchmark registered before them creates.
Peer& TheServer() {
    static Peer peer;
    return peer;
}

std::vector<char> Data() {
    std::vector<char> out(kIoBytes);
    // The byte at i is i*131 + i/4096, truncated to char. Every append reuses this buffer, so the
    // file is 32 copies of it.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + i / 4096);
    return out;
}

void BM_OutputStreamWrite(benchmark::State& state) {
    Peer& peer = TheServer();
    const auto data = Data();
    for (auto _ : state) {
        Hdfs::OutputStream out;
        // Create|Overwrite lets each iteration replace the file left by the one before.
        out.open(*peer.fs, "/bench/file", Hdfs::Create | Hdfs::Overwrite, 0644, true);
        for (int64_t done = 0; done < kFileBytes; done += kIoBytes)
            out.append(data.data(), kIoBytes);
        out.close();
    }
    // Bytes per iteration times iterations, so the report shows throughput.
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_OutputStreamWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_InputStreamRead(benchmark::State& state) {
    Peer& peer = TheServer();
    std::vector<char> buf(kIoBytes);
    for (auto _ : state) {
        Hdfs::InputStream in;
        in.open(*peer.fs, "/bench/file");
        for (int64_t done = 0; done < kFileBytes; done += kIoBytes)
            in.readFully(buf.data(), kIoBytes);
        in.close();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_InputStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Counts the bytes and returns size*n; curl aborts a transfer whose write callback returns less.
size_t Discard(char*, size_t size, size_t n, void* total) {
    *static_cast<int64_t*>(total) += static_cast<int64_t>(size * n);
    return size * n;
}

// One OPEN of the whole file, following the redirect, into nothing.
void BM_CurlSingleStreamOpen(benchmark::State& state) {
    Peer& peer = TheServer();
    const std::string url =
        "http://" + peer.server.address() + "/webhdfs/v1/bench/file?op=OPEN&user.name=bench";
    for (auto _ : state) {
        int64_t total = 0;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // The OPEN is answered with a redirect to the data node, which curl follows here.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
        CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        // A short body also counts as a failure, not only a curl error.
        if (rc != CURLE_OK || total != kFileBytes) state.SkipWithError("curl OPEN failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CurlSingleStreamOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// curl calls this once per header line. The name is matched in either capitalisation, and the
// value is cut after "Location: " with the trailing CR/LF dropped. For "Location: ab\r\n" the last
// non-CRLF index is 11, so substr(10, 2) gives "ab".
size_t Location(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    if (line.rfind("Location: ", 0) == 0 || line.rfind("location: ", 0) == 0) {
        *static_cast<std::string*>(out) = line.substr(10, line.find_last_not_of("\r\n") - 9);
    }
    return size * n;
}

struct Body {
    const std::vector<char>* data;
    int64_t left;
};

// at is the offset inside the 8 MiB buffer, and take is capped at the buffer's end. After 8 MiB -
// 100 bytes, at is 8388508 and take is at most 100; the next call starts again at 0. Once left is
// 0 it returns 0, which ends the upload.
size_t ReadBody(char* out, size_t size, size_t n, void* arg) {
    auto* b = static_cast<Body*>(arg);
    size_t take = std::min<size_t>(size * n, static_cast<size_t>(b->left));
    size_t at = static_cast<size_t>((kFileBytes - b->left) % kIoBytes);
    take = std::min(take, static_cast<size_t>(kIoBytes) - at);
    std::memcpy(out, b->data->data() + at, take);
    b->left -= static_cast<int64_t>(take);
    return take;
}

// The server's ceiling for writes: one CREATE with a 256 MiB body of known length, sent by curl
// to the data node the name node redirects to.
void BM_CurlSingleStreamCreate(benchmark::State& state) {
    Peer& peer = TheServer();
    const auto data = Data();
    const std::string url = "http://" + peer.server.address() +
                            "/webhdfs/v1/bench/curl?op=CREATE&overwrite=true&user.name=bench";
    for (auto _ : state) {
        std::string target;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        // The first PUT goes to the name node only to capture the Location of the data node; its
        // body is discarded.
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Location);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &target);
        int64_t ignored = 0;
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
        // Its result is not checked here; a missing redirect shows up as an empty target below.
        curl_easy_perform(h);
        // Clears every option but keeps the handle's connections for the second PUT.
        curl_easy_reset(h);
        Body body{&data, kFileBytes};
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &body);
        // A known length makes curl send Content-Length instead of a chunked body.
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileBytes));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
        CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK || target.empty()) state.SkipWithError("curl CREATE failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CurlSingleStreamCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// Supplies main, which runs the benchmarks in registration order.
BENCHMARK_MAIN();
